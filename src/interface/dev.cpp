// Dev: the host's entry point (see tallyweave/dev.h).
#include "tallyweave/dev.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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

// The settings of the calling thread's context that an evaluation reads, to give a worker
// thread's own context the same ones.
struct ContextSettings {
  int16_t AccountYear = 0;
  std::string AccountBalance, AccountSubject, AccountCredence, AccountCredenceItem,
      AccountCredenceItemRela, AccountBalanceMix, DBConnectionString, SysConnectionString,
      likeAllChr, DateBrackets;

  static ContextSettings OfThisThread() {
    const std::shared_ptr<MyAppClone> app = modReportDataInterface::App();
    return {app->AccountYear(),       app->AccountBalance(),      app->AccountSubject(),
            app->AccountCredence(),   app->AccountCredenceItem(), app->AccountCredenceItemRela(),
            app->AccountBalanceMix(), app->DBConnectionString(),  app->SysConnectionString(),
            app->likeAllChr(),        app->DateBrackets()};
  }

  void ApplyToThisThread() const {
    const std::shared_ptr<MyAppClone> app = modReportDataInterface::App();
    app->AccountYear(AccountYear);
    app->AccountBalance(AccountBalance);
    app->AccountSubject(AccountSubject);
    app->AccountCredence(AccountCredence);
    app->AccountCredenceItem(AccountCredenceItem);
    app->AccountCredenceItemRela(AccountCredenceItemRela);
    app->AccountBalanceMix(AccountBalanceMix);
    app->DBConnectionString(DBConnectionString);
    app->SysConnectionString(SysConnectionString);
    app->likeAllChr(likeAllChr);
    app->DateBrackets(DateBrackets);
  }
};

// A report shared among the call's connection and its workers. The requests are taken in
// contiguous shares from a common counter, so that a slow share does not hold up the others and
// each share is a report of its own for the engine; every share's answers go to their own slots.
// The calling thread works on its own connection like the others and processes the host's events
// as its evaluations do; once no share is left it waits for the workers, processing events and
// reporting progress a few times a second. A share that no connection answered (a worker that
// could not join the snapshot or failed) is evaluated on the call's connection at the end.
class SharedReport {
 public:
  SharedReport(const std::vector<ReportRequest>& requests, size_t connections)
      : requests_(requests),
        answers_(requests.size()),
        answered_(requests.size(), 0),
        share_(std::clamp<size_t>(requests.size() / (connections * 4), 1, 256)) {}

  // Evaluates shares on `connection` until none is left; `after_share` runs after each.
  template <typename AfterShare>
  void Work(data::Connection& connection, AfterShare&& after_share) {
    for (;;) {
      const size_t begin = next_.fetch_add(share_);
      if (begin >= requests_.size()) return;
      const size_t end = std::min(begin + share_, requests_.size());
      const std::vector<ReportRequest> share(requests_.begin() + static_cast<ptrdiff_t>(begin),
                                             requests_.begin() + static_cast<ptrdiff_t>(end));
      std::vector<ReportAnswer> answers = engine::EvaluateReport(connection, share, {});
      for (size_t i = begin; i < end; ++i) {
        answers_[i] = std::move(answers[i - begin]);
        answered_[i] = 1;
      }
      done_ += end - begin;
      after_share();
    }
  }

  size_t done() const { return done_; }

  // The answers, the ones no worker gave evaluated on `connection` now.
  std::vector<ReportAnswer> Finish(data::Connection& connection) {
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (answered_[i] != 0) continue;
      answers_[i] = std::move(engine::EvaluateReport(connection, {requests_[i]}, {}).front());
    }
    return std::move(answers_);
  }

 private:
  const std::vector<ReportRequest>& requests_;
  std::vector<ReportAnswer> answers_;
  std::vector<char> answered_;  // per request, written by the thread that answered it
  const size_t share_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> done_{0};
};

// Runs the report on the call's connection (inside its snapshot, exported as `id`) and on the
// workers that join that snapshot, each on a thread of its own.
std::vector<ReportAnswer> EvaluateShared(Connection& connection, const std::string& id,
                                         const std::vector<ReportRequest>& requests,
                                         const ReportOptions& options) {
  SharedReport report(requests, options.workers.size() + 1);
  const ContextSettings settings = ContextSettings::OfThisThread();
  const std::function<int()> clock = ThreadHooks().current_month;
  std::mutex mutex;
  std::condition_variable changed;
  size_t running = 0;

  auto work = [&](Connection* worker) {
    try {
      PlatformHooks hooks;
      hooks.current_month = clock;
      const ScopedHooks scoped(std::move(hooks));
      settings.ApplyToThisThread();
      if (worker->BeginSnapshot(id)) {
        report.Work(data::ConnectionAccess::Driver(*worker), [&] { changed.notify_one(); });
        worker->EndSnapshot();
      }
    } catch (...) {
      // The shares it took and did not answer are answered at the end.
    }
    modReportDataInterface::Release();
    const std::lock_guard<std::mutex> lock(mutex);
    --running;
    changed.notify_one();
  };

  std::vector<std::thread> threads;
  for (Connection* worker : options.workers) {
    if (worker == nullptr || worker == &connection) continue;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ++running;
    }
    try {
      threads.emplace_back(work, worker);
    } catch (const std::system_error&) {  // no more threads: fewer share the work
      const std::lock_guard<std::mutex> lock(mutex);
      --running;
    }
  }
  const auto report_progress = [&] {
    if (options.progress) options.progress(report.done(), requests.size());
  };
  data::Connection& driver = data::ConnectionAccess::Driver(connection);
  try {
    report.Work(driver, report_progress);
  } catch (...) {
    // The threads are joined all the same; what is left is answered at the end.
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
      changed.wait_for(lock, std::chrono::milliseconds(200));
      lock.unlock();
      support::ProcessHostEvents();
      report_progress();
      lock.lock();
    }
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<ReportAnswer> answers = report.Finish(driver);
  report_progress();
  return answers;
}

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
    if (!options.workers.empty() && requests.size() > 1) {
      if (const std::optional<std::string> id = connection.ExportSnapshot()) {
        return watch.Check(EvaluateShared(connection, *id, requests, options));
      }
    }
    return watch.Check(engine::EvaluateReport(data::ConnectionAccess::Driver(connection), requests,
                                              options.progress));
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
