// The whole-report evaluation (see report.h): each request evaluated by the ordinary evaluation,
// its figure statements answered from grouped statements where that gives the same figure
// (engine/grouped_report.h), its warnings kept for its answer.
#include "engine/report.h"

#include <utility>

#include "engine/grouped_report.h"
#include "reporting/reporting.h"

namespace tallyweave::engine {

// Each request is a copy, so that the evaluation's write-backs land in it and not in the
// caller's list; they become the answer. The capture is per request, so each answer holds the
// warnings of its own evaluation only.
std::vector<ReportAnswer> EvaluateReport(data::Connection& connection,
                                         const std::vector<ReportRequest>& requests,
                                         const ReportProgress& progress, StatementPool* pool) {
  std::vector<ReportAnswer> answers(requests.size());
  GroupedReport grouped(connection, pool);
  grouped.Prepare(requests);
  for (size_t i = 0; i < requests.size(); ++i) {
    ReportRequest request = requests[i];
    ReportAnswer& answer = answers[i];
    {
      const support::WarningCapture capture(&answer.warnings);
      answer.value = grouped.Evaluate(request);
    }
    answer.Sid = std::move(request.Sid);
    answer.YY = request.YY;
    answer.M1 = request.M1;
    answer.M2 = request.M2;
    answer.failed = !answer.warnings.empty();
    if (progress) progress(i + 1, requests.size());
  }
  return answers;
}

}  // namespace tallyweave::engine
