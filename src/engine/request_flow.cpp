// The evaluation behind Dev::GetReportData.
#include "engine/request_flow.h"

namespace tallyweave::engine {

// Placeholder until the evaluation lands: every request yields zero.
Money GetReportData(ReportRequest& /*request*/) { return Money(); }

}  // namespace tallyweave::engine
