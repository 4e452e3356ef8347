// A whole-report call asked again when the connection to the books was lost under it.
#ifndef TALLYWEAVE_TEMPLATE_REPORT_RETRY_H_
#define TALLYWEAVE_TEMPLATE_REPORT_RETRY_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tallyweave/caught_error.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"

namespace tallyweave::templates {

// How a whole report is asked again after a lost connection: how many more times, the pause
// before each, how a fresh connection is opened (nullptr, with the reason, when it cannot be),
// and where the command says that it tries again.
struct ReportRetry {
  int retries = 1;
  std::chrono::milliseconds pause{1000};
  std::function<std::unique_ptr<Connection>(CaughtError* error)> open;
  std::function<void(const std::string& message)> say;
};

// Dev::GetReport on `connection`; when the call fails as a whole because the connection was
// lost (error_number::kConnectionLost), it is asked again, up to `retry.retries` times, each
// after the pause and on a fresh connection, so on a fresh snapshot; the options' workers are
// asked again as they are (a worker of the library's own opens its lost session again as it
// joins, and one that cannot join leaves its share to the call's connection). A fresh connection
// that cannot be opened counts as a failed attempt (kConnectionLost, naming why it could not).
// Gives the answers of the last attempt; `*error` (required) is the error that failed it, Number 0
// when it answered.
std::vector<ReportAnswer> GetReportRetrying(Dev& dev, Connection& connection,
                                            const std::vector<ReportRequest>& requests,
                                            const ReportOptions& options, const ReportRetry& retry,
                                            CaughtError* error);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_REPORT_RETRY_H_
