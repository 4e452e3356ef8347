// Dev: the host's entry point (see tallyweave/dev.h).
#include "tallyweave/dev.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "context/app_context.h"
#include "data/connection.h"
#include "engine/check.h"
#include "engine/lines.h"
#include "engine/report.h"
#include "engine/request_flow.h"
#include "engine/schema.h"
#include "engine/settings.h"
#include "engine/statement_pool.h"
#include "reporting/reporting.h"
#include "support/convert.h"
#include "support/errors.h"
#include "support/settings.h"
#include "tallyweave/hooks.h"

namespace tallyweave {
namespace {

// Runs one step of Create and ignores its failure, which leaves the setting it would have written
// as it was.
template <typename Step>
void RunCreateStep(Step&& step) {
  try {
    step();
  } catch (...) {
  }
}

// Stores the table name "D" + the context year + suffix through `set`.
void SetYearTable(void (MyAppClone::*set)(std::string), const char* suffix) {
  RunCreateStep([&] {
    const std::shared_ptr<MyAppClone> app = modReportDataInterface::App();
    ((*app).*set)(schema::YearTable(app->AccountYear(), suffix));
  });
}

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

// Watches a whole-report call for a failing connection, its own or a worker's: the counts of
// connection failures when the call began, against which Check tells whether any statement of
// the call failed so. Read only before the workers start and after they are done.
class LossWatch {
 public:
  LossWatch(const Connection& connection, const std::vector<Connection*>& workers,
            const std::vector<ReportRequest>& requests, CaughtError* error)
      : requests_(requests), error_(error) {
    watched_.emplace_back(&connection, connection.connection_failures());
    for (const Connection* worker : workers) {
      if (worker != nullptr) watched_.emplace_back(worker, worker->connection_failures());
    }
  }

  // The answers as they are, or, when a connection failed during the call, every one 0 and
  // failed with the one warning of the call's error (kept in `*error` too).
  std::vector<ReportAnswer> Check(std::vector<ReportAnswer> answers) const {
    for (const auto& [connection, failures] : watched_) {
      if (connection->connection_failures() == failures) continue;
      const CaughtError lost(error_number::kConnectionLost, "GetReport",
                             "the connection to the books was lost during the report, so none "
                             "of its figures stands: " +
                                 connection->connection_failure_cause().Description);
      if (error_ != nullptr) *error_ = lost;
      return FailedAnswers(requests_, support::WarningText(lost, "GetReport()"));
    }
    return answers;
  }

 private:
  std::vector<std::pair<const Connection*, uint64_t>> watched_;
  const std::vector<ReportRequest>& requests_;
  CaughtError* error_;
};

// The call's connection and the workers joined to its snapshot, as the engine's statement pool:
// each Run gives every worker a thread of its own for the tasks while the calling thread works on
// the call's connection; the tasks are taken from a common counter, so that a slow one holds up
// none of the others. A worker that no thread can be made for takes no task.
class WorkerPool final : public engine::StatementPool {
 public:
  WorkerPool(data::Connection& own, std::vector<data::Connection*> workers)
      : own_(own), workers_(std::move(workers)) {}

  size_t width() const override { return workers_.size() + 1; }

  void Run(const std::vector<engine::PoolTask>& tasks) override {
    std::atomic<size_t> next{0};
    const auto work = [&tasks, &next](data::Connection& connection) {
      for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
        try {
          tasks[i](connection);
        } catch (...) {  // a task catches its own failures; nothing else may end the thread
        }
      }
    };
    std::vector<std::thread> threads;
    for (data::Connection* worker : workers_) {
      try {
        threads.emplace_back(work, std::ref(*worker));
      } catch (const std::system_error&) {  // no more threads: fewer share the work
      }
    }
    work(own_);
    for (std::thread& thread : threads) thread.join();
  }

 private:
  data::Connection& own_;
  std::vector<data::Connection*> workers_;
};

// The workers that joined the call's snapshot, each ended again when the scope goes.
class JoinedWorkers {
 public:
  JoinedWorkers(Connection& connection, const std::string& id,
                const std::vector<Connection*>& workers) {
    for (Connection* worker : workers) {
      if (worker == nullptr || worker == &connection) continue;
      if (worker->BeginSnapshot(id)) joined_.push_back(worker);
    }
  }
  ~JoinedWorkers() {
    for (Connection* worker : joined_) worker->EndSnapshot();
  }
  JoinedWorkers(const JoinedWorkers&) = delete;
  JoinedWorkers& operator=(const JoinedWorkers&) = delete;

  std::vector<data::Connection*> Drivers() const {
    std::vector<data::Connection*> drivers;
    for (Connection* worker : joined_) drivers.push_back(&data::ConnectionAccess::Driver(*worker));
    return drivers;
  }

 private:
  std::vector<Connection*> joined_;
};

// The settings of the thread's context and hooks that an evaluation reads, as texts to compare:
// the year and its tables, the connection strings, the wildcard and the date delimiter, the
// cash-subject list, and the month of the clock hook.
std::vector<std::string> ContextKey() {
  const std::shared_ptr<MyAppClone> app = modReportDataInterface::App();
  return {std::to_string(app->AccountYear()),
          app->AccountBalance(),
          app->AccountSubject(),
          app->AccountCredence(),
          app->AccountCredenceItem(),
          app->AccountCredenceItemRela(),
          app->AccountBalanceMix(),
          app->DBConnectionString(),
          app->SysConnectionString(),
          app->likeAllChr(),
          app->DateBrackets(),
          app->Finance() ? app->Finance()->gstrChashFluxSbjs : std::string(),
          std::to_string(support::CurrentMonth())};
}

// Whether two requests ask for the same figure: every field but the connection.
bool SameRequest(const ReportRequest& a, const ReportRequest& b) {
  return a.Sid == b.Sid && a.rdt == b.rdt && a.M1 == b.M1 && a.M2 == b.M2 && a.YY == b.YY &&
         a.Project == b.Project && a.Department == b.Department && a.Goods == b.Goods &&
         a.Company == b.Company && a.ForeignCur == b.ForeignCur && a.isQuantity == b.isQuantity &&
         a.isIgnoreACL == b.isIgnoreACL && a.Dx1 == b.Dx1 && a.Dx2 == b.Dx2 &&
         a.isFCur2RMB == b.isFCur2RMB;
}

}  // namespace

// The answers of a Dev's last whole reports, each with what a later call must match to be given
// them again: the connection (its identity, which no other connection can have while it is
// remembered here), the state token of the snapshot, the context's settings and the requests.
class ReportMemory {
 public:
  static constexpr size_t kMostReports = 4;

  const std::vector<ReportAnswer>* Find(const data::Connection& connection,
                                        const std::string& token,
                                        const std::vector<std::string>& context,
                                        const std::vector<ReportRequest>& requests) const {
    for (const Remembered& report : reports_) {
      if (Matches(report, connection, requests) && report.token == token &&
          report.context == context) {
        return &report.answers;
      }
    }
    return nullptr;
  }

  // Keeps the answers of an evaluation, in place of those of the same requests on the same
  // connection, the oldest let go beyond kMostReports.
  void Keep(const data::Connection& connection, std::string token, std::vector<std::string> context,
            const std::vector<ReportRequest>& requests, const std::vector<ReportAnswer>& answers) {
    for (auto at = reports_.begin(); at != reports_.end(); ++at) {
      if (Matches(*at, connection, requests)) {
        reports_.erase(at);
        break;
      }
    }
    Remembered report{connection.identity(), std::move(token), std::move(context), requests,
                      answers};
    for (ReportRequest& request : report.requests) request.dCN = nullptr;
    reports_.push_front(std::move(report));
    if (reports_.size() > kMostReports) reports_.pop_back();
  }

 private:
  struct Remembered {
    std::weak_ptr<const void> connection;
    std::string token;
    std::vector<std::string> context;
    std::vector<ReportRequest> requests;
    std::vector<ReportAnswer> answers;
  };

  static bool Matches(const Remembered& report, const data::Connection& connection,
                      const std::vector<ReportRequest>& requests) {
    const std::weak_ptr<const void> identity = connection.identity();
    if (report.connection.owner_before(identity) || identity.owner_before(report.connection)) {
      return false;
    }
    if (report.requests.size() != requests.size()) return false;
    for (size_t i = 0; i < requests.size(); ++i) {
      if (!SameRequest(report.requests[i], requests[i])) return false;
    }
    return true;
  }

  std::deque<Remembered> reports_;
};

Dev::Dev() = default;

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
  RunCreateStep([&] {
    const std::shared_ptr<MyAppClone> app = modReportDataInterface::App();
    year_before = app->AccountYear();
    books_before = app->DBConnectionString();
    known_before = true;
  });

  RunCreateStep([&] { modReportDataInterface::App()->AccountYear(support::ToInt16(iYear)); });
  SetYearTable(&MyAppClone::AccountBalance, schema::kContextBalanceSuffix);
  SetYearTable(&MyAppClone::AccountSubject, schema::kContextSubjectSuffix);
  SetYearTable(&MyAppClone::AccountCredence, schema::kContextCredenceSuffix);
  SetYearTable(&MyAppClone::AccountCredenceItem, schema::kContextCredenceItemSuffix);
  SetYearTable(&MyAppClone::AccountCredenceItemRela, schema::kContextCredenceItemRelaSuffix);
  SetYearTable(&MyAppClone::AccountBalanceMix, schema::kContextBalanceMixSuffix);
  RunCreateStep(
      [&] { modReportDataInterface::App()->DBConnectionString(support::ToText(str_AccDB)); });
  RunCreateStep(
      [&] { modReportDataInterface::App()->SysConnectionString(support::ToText(str_SysDB)); });
  RunCreateStep([&] { modReportDataInterface::App()->likeAllChr(likeAllChr); });
  RunCreateStep([&] {
    if (AcceptsDateBrackets(DateBrackets)) {
      modReportDataInterface::App()->DateBrackets(DateBrackets);
    } else {
      support::ShowError(CaughtError(error_number::kInvalidArgument, "Create",
                                     "the date delimiter must be ' or #; the one set before is "
                                     "kept"),
                         "Create()");
    }
  });

  RunCreateStep([&] {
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
    const LossWatch watch(connection, options.workers, requests, error);
    const SnapshotScope snapshot(connection);
    if (!snapshot.ok()) {
      return watch.Check(
          FailedAnswers(requests, support::WarningText(snapshot.error(), "GetReport()")));
    }
    data::Connection& driver = data::ConnectionAccess::Driver(connection);
    // The books unchanged since a remembered evaluation of the same requests with the same
    // settings: its answers, after the event turn an evaluation would give the host (which may
    // change the settings: then the books are read).
    const std::optional<std::string> token = reuse_reports_ ? driver.StateToken() : std::nullopt;
    const std::vector<std::string> context = token ? ContextKey() : std::vector<std::string>();
    if (token && memory_) {
      if (const std::vector<ReportAnswer>* known =
              memory_->Find(driver, *token, context, requests)) {
        std::vector<ReportAnswer> answers = *known;
        support::ProcessHostEvents();
        if (ContextKey() == context) {
          if (options.progress) options.progress(requests.size(), requests.size());
          return answers;
        }
      }
    }
    std::vector<ReportAnswer> answers;
    if (!options.workers.empty() && requests.size() > 1) {
      if (const std::optional<std::string> id = connection.ExportSnapshot()) {
        const JoinedWorkers joined(connection, *id, options.workers);
        WorkerPool pool(driver, joined.Drivers());
        answers = watch.Check(engine::EvaluateReport(driver, requests, options.progress, &pool));
      }
    }
    if (answers.empty()) {
      answers = watch.Check(engine::EvaluateReport(driver, requests, options.progress));
    }
    // Remembered where every answer stands and the settings stayed as they were throughout.
    const bool stands = std::none_of(answers.begin(), answers.end(),
                                     [](const ReportAnswer& answer) { return answer.failed; });
    if (token && stands && (error == nullptr || error->Number == 0) && ContextKey() == context) {
      if (!memory_) memory_ = std::make_unique<ReportMemory>();
      memory_->Keep(driver, *token, context, requests, answers);
    }
    return answers;
  } catch (const std::exception& err) {
    try {
      return FailedAnswers(requests,
                           support::WarningText(support::ToCaughtError(err), "GetReport()"));
    } catch (...) {
    }
  } catch (...) {
  }
  return {};
}

std::optional<std::vector<RequestFinding>> Dev::CheckRequests(
    Connection& connection, const std::vector<ReportRequest>& requests, CaughtError* error) {
  try {
    return engine::CheckRequests(data::ConnectionAccess::Driver(connection), requests,
                                 engine::ThreadAccountYear());
  } catch (const std::exception& err) {
    if (error != nullptr) *error = support::ToCaughtError(err);
  } catch (...) {
  }
  return std::nullopt;
}

// The walk never lets an error reach the host either.
Money Dev::GetLines(ReportRequest& request, const ReportLineVisitor& visitor,
                    std::vector<std::string>* warnings, bool* stopped) {
  if (stopped != nullptr) *stopped = false;
  try {
    if (warnings == nullptr) return engine::VisitLines(request, visitor, stopped);
    const support::WarningCapture shown(warnings, true);
    return engine::VisitLines(request, visitor, stopped);
  } catch (...) {
    return Money();
  }
}

}  // namespace tallyweave
