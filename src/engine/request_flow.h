// The evaluation behind Dev::GetReportData: one request in, one figure out.
#ifndef TALLYWEAVE_ENGINE_REQUEST_FLOW_H_
#define TALLYWEAVE_ENGINE_REQUEST_FLOW_H_

#include "tallyweave/dev.h"
#include "tallyweave/money.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

// Evaluates one request on the calling thread's application context. Writes back the trimmed
// Sid and the defaulted YY, M1 and M2. Never throws: errors end in the figure computed so far,
// with a warning for everything but a missing table.
[[nodiscard]] Money GetReportData(ReportRequest& request);

// The same on the driver connection `dCN` (null: no connection, which the evaluation reports);
// the request's own dCN is not read.
Money GetReportData(data::Connection* dCN, ReportRequest& request);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_REQUEST_FLOW_H_
