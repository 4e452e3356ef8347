// The evaluation behind Dev::GetReportData: one request in, one figure out.
#ifndef TALLYWEAVE_ENGINE_REQUEST_FLOW_H_
#define TALLYWEAVE_ENGINE_REQUEST_FLOW_H_

#include "tallyweave/dev.h"
#include "tallyweave/money.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

class FigureRunner;

// Evaluates one request on the calling thread's application context. Writes back the trimmed
// Sid and the defaulted YY, M1 and M2. Never throws: errors end in the figure computed so far,
// with a warning for everything but a missing table.
[[nodiscard]] Money GetReportData(ReportRequest& request);

// The same on the driver connection `dCN` (null: no connection, which the evaluation reports);
// the request's own dCN is not read.
Money GetReportData(data::Connection* dCN, ReportRequest& request);

// The same on `driver`, with its figure statements summed by `runner`: the whole-report call's
// way in (engine/grouped_report.h).
Money GetReportData(ReportRequest& request, data::Connection& driver, FigureRunner& runner);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_REQUEST_FLOW_H_
