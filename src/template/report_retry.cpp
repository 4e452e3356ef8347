// A whole-report call asked again when the connection to the books was lost under it.
#include "template/report_retry.h"

#include <fmt/format.h>

#include <thread>

namespace tallyweave::templates {

// Each attempt after the first runs on a connection of its own, opened after the pause: the
// lost one may still be lost, and a fresh one reads the books as they are now.
std::vector<ReportAnswer> GetReportRetrying(Dev& dev, Connection& connection,
                                            const std::vector<ReportRequest>& requests,
                                            const ReportOptions& options, const ReportRetry& retry,
                                            CaughtError* error) {
  std::vector<ReportAnswer> answers = dev.GetReport(connection, requests, options, error);
  for (int attempt = 1;
       error->Number == error_number::kConnectionLost && attempt <= retry.retries && retry.open;
       ++attempt) {
    if (retry.say) {
      retry.say(fmt::format("{}; asking for the whole report again in {} ms ({} of {})",
                            error->Description, retry.pause.count(), attempt, retry.retries));
    }
    std::this_thread::sleep_for(retry.pause);
    CaughtError open_error;
    const std::unique_ptr<Connection> fresh = retry.open(&open_error);
    if (fresh == nullptr) {
      *error = CaughtError(error_number::kConnectionLost, "tallyweave",
                           "the connection to the books was lost, and it could not be opened "
                           "again: " +
                               open_error.Description);
      continue;
    }
    answers = dev.GetReport(*fresh, requests, options, error);
  }
  return answers;
}

}  // namespace tallyweave::templates
