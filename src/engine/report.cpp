// The whole-report evaluation (see report.h): each request evaluated on its own by the ordinary
// evaluation, its warnings kept for its answer.
#include "engine/report.h"

#include <utility>

#include "engine/request_flow.h"
#include "support/reporting.h"

namespace tallyweave::engine {

// Each request is a copy, so that the evaluation's write-backs land in it and not in the
// caller's list; they become the answer. The capture is per request, so each answer holds the
// warnings of its own evaluation only.
std::vector<ReportAnswer> EvaluateReport(data::Connection& connection,
                                         const std::vector<ReportRequest>& requests,
                                         const ReportProgress& progress) {
  std::vector<ReportAnswer> answers(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    ReportRequest request = requests[i];
    ReportAnswer& answer = answers[i];
    {
      const support::WarningCapture capture(&answer.warnings);
      answer.value = GetReportData(&connection, request);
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
