// The evaluation behind Dev::GetReportData: one request in, one figure out.
#ifndef TALLYWEAVE_ENGINE_REQUEST_FLOW_H_
#define TALLYWEAVE_ENGINE_REQUEST_FLOW_H_

#include "tallyweave/dev.h"
#include "tallyweave/money.h"

namespace tallyweave::engine {

// Evaluates one request on the calling thread's application context. Writes back the trimmed
// Sid and the defaulted YY, M1 and M2. Never throws: errors end in the figure computed so far,
// with a warning for everything but a missing table.
[[nodiscard]] Money GetReportData(ReportRequest& request);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_REQUEST_FLOW_H_
