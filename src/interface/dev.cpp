// Dev: the host's entry point (see tallyweave/dev.h).
#include "tallyweave/dev.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "data/connection.h"
#include "engine/errors.h"
#include "engine/report.h"
#include "engine/request_flow.h"
#include "engine/schema.h"
#include "support/convert.h"
#include "support/reporting.h"
#include "support/settings.h"

namespace tallyweave {
namespace {

// Runs one step of Create; its failure leaves the setting it would have written as it was.
template <typename Step>
void Guarded(Step&& step) {
  try {
    step();
  } catch (...) {
  }
}

// Stores the table name "D" + the context year + suffix through `set`.
void SetYearTable(void (MyAppClone::*set)(std::string), const char* suffix) {
  Guarded([&] {
    const std::shared_ptr<MyAppClone> app = modReportDataInterface::App();
    ((*app).*set)(schema::YearTable(app->AccountYear(), suffix));
  });
}

// The snapshot of a whole-report call. A stand-in that holds none until the connection offers
// snapshot scopes.
class ReportSnapshot {
 public:
  explicit ReportSnapshot(Connection&) {}
  bool ok() const { return true; }
  const CaughtError& error() const { return error_; }

 private:
  CaughtError error_;
};

// The answers of a call that could not evaluate its requests: each 0 and failed with `warning`,
// its variables as the caller gave them.
std::vector<ReportAnswer> FailedAnswers(const std::vector<ReportRequest>& requests,
                                        const std::string& warning) {
  std::vector<ReportAnswer> answers(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    answers[i].Sid = requests[i].Sid;
    answers[i].YY = requests[i].YY;
    answers[i].M1 = requests[i].M1;
    answers[i].M2 = requests[i].M2;
    answers[i].warnings.push_back(warning);
    answers[i].failed = true;
  }
  return answers;
}

// Watches a whole-report call for a failing connection: the count of connection failures when
// the call began, against which Check tells whether any statement of the call failed so.
class LossWatch {
 public:
  LossWatch(const Connection& connection, const std::vector<ReportRequest>& requests,
            CaughtError* error)
      : connection_(connection),
        requests_(requests),
        error_(error),
        failures_(connection.connection_failures()) {}

  // The answers as they are, or, when the connection failed during the call, every one 0 and
  // failed with the one warning of the call's error (kept in `*error` too).
  std::vector<ReportAnswer> Check(std::vector<ReportAnswer> answers) const {
    if (connection_.connection_failures() == failures_) return answers;
    const CaughtError lost(error_number::kConnectionLost, "GetReport",
                           "the connection to the books was lost during the report, so none of "
                           "its figures stands: " +
                               connection_.connection_failure_cause().Description);
    if (error_ != nullptr) *error_ = lost;
    return FailedAnswers(requests_, support::WarningText(lost, "GetReport()"));
  }

 private:
  const Connection& connection_;
  const std::vector<ReportRequest>& requests_;
  CaughtError* error_;
  uint64_t failures_;
};

}  // namespace

Dev::~Dev() {
  try {
    modReportDataInterface::Release();
  } catch (...) {
  }
}

std::string Dev::AccessDBPassword() const {
  try {
    return support::AccessDBPasswordSetting();
  } catch (...) {
    return std::string();
  }
}

// Eleven independent steps, each reaching the context afresh. The cash-subject list belongs to
// the books the context names, so a Create that names other books or another year empties it and
// the next cash-flow figure reads the list of the books now named.
void Dev::Create(const Variant& iYear, const Variant& str_SysDB, const Variant& str_AccDB,
                 const std::string& likeAllChr, const std::string& DateBrackets) {
  int16_t year_before = 0;
  std::string books_before;
  bool known_before = false;
  Guarded([&] {
    const std::shared_ptr<MyAppClone> app = modReportDataInterface::App();
    year_before = app->AccountYear();
    books_before = app->DBConnectionString();
    known_before = true;
  });

  Guarded([&] { modReportDataInterface::App()->AccountYear(support::ToInt16(iYear)); });
  SetYearTable(&MyAppClone::AccountBalance, schema::kContextBalanceSuffix);
  SetYearTable(&MyAppClone::AccountSubject, schema::kContextSubjectSuffix);
  SetYearTable(&MyAppClone::AccountCredence, schema::kContextCredenceSuffix);
  SetYearTable(&MyAppClone::AccountCredenceItem, schema::kContextCredenceItemSuffix);
  SetYearTable(&MyAppClone::AccountCredenceItemRela, schema::kContextCredenceItemRelaSuffix);
  SetYearTable(&MyAppClone::AccountBalanceMix, schema::kContextBalanceMixSuffix);
  Guarded([&] { modReportDataInterface::App()->DBConnectionString(support::ToText(str_AccDB)); });
  Guarded([&] { modReportDataInterface::App()->SysConnectionString(support::ToText(str_SysDB)); });
  Guarded([&] { modReportDataInterface::App()->likeAllChr(likeAllChr); });
  Guarded([&] {
    if (AcceptsDateBrackets(DateBrackets)) {
      modReportDataInterface::App()->DateBrackets(DateBrackets);
    } else {
      support::ShowError(CaughtError(error_number::kInvalidArgument, "Create",
                                     "the date delimiter must be ' or #; the one set before is "
                                     "kept"),
                         "Create()");
    }
  });

  Guarded([&] {
    const std::shared_ptr<MyAppClone> app = modReportDataInterface::App();
    const bool changed = !known_before || app->AccountYear() != year_before ||
                         app->DBConnectionString() != books_before;
    if (changed) app->ClearCashSubjects();
  });
}

// The delimiter is pasted around each date as it stands, so any other text would become part
// of the statement; these two only make a date literal.
bool Dev::AcceptsDateBrackets(const std::string& DateBrackets) {
  return DateBrackets == "'" || DateBrackets == "#";
}

// The evaluation never lets an error reach the host. Its warnings are shown even when the call
// comes from the host's event callback during a GetReport, whose own warnings are kept.
Money Dev::GetReportData(ReportRequest& request) { return GetReportData(request, nullptr); }

Money Dev::GetReportData(ReportRequest& request, std::vector<std::string>* warnings) {
  try {
    const support::WarningCapture shown(warnings, true);
    return engine::GetReportData(request);
  } catch (...) {
    return Money();
  }
}

// The snapshot is held around the whole evaluation; nothing thrown leaves the call.
std::vector<ReportAnswer> Dev::GetReport(Connection& connection,
                                         const std::vector<ReportRequest>& requests,
                                         const ReportOptions& options, CaughtError* error) {
  if (error != nullptr) *error = CaughtError();
  try {
    const LossWatch watch(connection, requests, error);
    const ReportSnapshot snapshot(connection);
    if (!snapshot.ok()) {
      return watch.Check(
          FailedAnswers(requests, support::WarningText(snapshot.error(), "GetReport()")));
    }
    return watch.Check(engine::EvaluateReport(data::ConnectionAccess::Driver(connection), requests,
                                              options.progress));
  } catch (const std::exception& err) {
    try {
      return FailedAnswers(requests,
                           support::WarningText(engine::FromException(err), "GetReport()"));
    } catch (...) {
    }
  } catch (...) {
  }
  return {};
}

}  // namespace tallyweave
