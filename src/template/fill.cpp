// Filling a template: the check, the ways of asking for the figures, and the arithmetic.
#include "template/fill.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tallyweave/hooks.h"
#include "template/check.h"
#include "template/terminal_text.h"

namespace tallyweave::templates {

// Builds defaults that hold only the months given. The bit in `given` is what makes a value count:
// without it Apply would leave the month alone, whatever `request` holds.
FillDefaults FillDefaults::Months(std::optional<int16_t> M1, std::optional<int16_t> M2) {
  FillDefaults defaults;
  if (M1) {
    defaults.request.M1 = *M1;
    defaults.given = static_cast<FieldSet>(defaults.given | FieldBit("M1"));
  }
  if (M2) {
    defaults.request.M2 = *M2;
    defaults.given = static_cast<FieldSet>(defaults.given | FieldBit("M2"));
  }
  return defaults;
}

// Settles each parameter in this order: what the call names, then what the fill gives, then the
// request's own default. With M1 and M2 given and a call that names M1=1, `wanted` holds only M2,
// so the call keeps its M1 and takes the fill's M2.
ReportRequest FillDefaults::Apply(const FigureCall& call) const {
  ReportRequest made = call.request;
  const FieldSet wanted = static_cast<FieldSet>(given & ~call.named);
  if (wanted == 0) return made;
  for (size_t field = 0; field < kRequestFieldCount; ++field) {
    if ((wanted >> field) & 1u) RequestFieldAt(field).copy(request, &made);
  }
  return made;
}

// The results are indexes into `values`, one per formula cell, which Template::FormulaLabel turns
// into labels; they are not request indexes.
std::vector<size_t> FilledTemplate::FailedCells() const {
  std::vector<size_t> cells;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].failed) cells.push_back(i);
  }
  return cells;
}

std::vector<std::string> FilledTemplate::Warnings() const {
  std::vector<std::string> all;
  for (const ReportAnswer& answer : answers) {
    all.insert(all.end(), answer.warnings.begin(), answer.warnings.end());
  }
  return all;
}

// Entry i belongs to request i of the table, an empty text meaning that the call names no books.
// FailGroupCalls relies on this order matching the answers.
std::vector<std::string> TemplateBooks(const Template& tmpl) {
  const RequestTable& table = tmpl.formulas().requests();
  std::vector<std::string> books;
  books.reserve(table.size());
  for (size_t i = 0; i < table.size(); ++i) books.push_back(table.Get(i).books);
  return books;
}

std::vector<std::string> FilledTemplate::FailedChecks() const {
  std::vector<std::string> failed;
  for (const CheckOutcome& check : checks) {
    if (!check.holds) failed.push_back(check.message);
  }
  return failed;
}

// Keeps the order of the request table. Requests, books and answers are all matched by this index,
// and it is also the handle that an Expression holds for its figure call, so leaving out or
// reordering an entry would give cells the wrong figures.
std::vector<ReportRequest> TemplateRequests(const Template& tmpl, const FillDefaults& defaults) {
  const RequestTable& table = tmpl.formulas().requests();
  std::vector<ReportRequest> requests;
  requests.reserve(table.size());
  for (size_t i = 0; i < table.size(); ++i) requests.push_back(defaults.Apply(table.Get(i)));
  return requests;
}

namespace {

// The answers of a per-cell fill: each request with GetReportData, on one connection or on
// several threads.
bool FetchPerCell(const FillOptions& options, Dev& dev, Connection& connection,
                  const std::vector<ReportRequest>& requests, FilledTemplate* filled,
                  Answers* answers) {
  // With several jobs the threads open connections of their own from options.books, and `dev` and
  // `connection` stay unused.
  if (options.jobs > 1) {
    std::string error;
    if (!FetchFiguresParallel(requests, options.books, options.jobs, options.warning,
                              options.progress, &error, answers)) {
      filled->outcome = FilledTemplate::Outcome::kBooksUnopened;
      filled->message = std::move(error);
      return false;
    }
    return true;
  }
  *answers = FetchFigures(requests, dev, connection, options.progress);
  return true;
}

// The figure calls of one book's fill that name Books: a group's, which one book does not have.
void FailGroupCalls(const std::vector<std::string>& books, std::vector<ReportAnswer>& answers,
                    const std::function<void(const std::string&)>& warning) {
  for (size_t i = 0; i < books.size() && i < answers.size(); ++i) {
    if (books[i].empty()) continue;
    // The figure was fetched without regard to Books, so it is the whole book's. It is replaced by
    // zero and marked failed, lest it pass for the figure of the books named.
    answers[i].value = Money();
    answers[i].failed = true;
    answers[i].warnings.push_back(
        fmt::format("{} Books=\"{}\" names books of a group, and these are one book's",
                    error_number::kInvalidArgument, books[i]));
    if (warning) warning(answers[i].warnings.back());
  }
}

// The books that failed the figures that formula cell `cell` asks for itself (its one figure
// call, or the calls of its arithmetic), in the order they come.
std::vector<std::string> FailedBooksOf(const Template& tmpl, const FilledTemplate& filled,
                                       size_t cell) {
  std::vector<std::string> books;
  // FillTemplate does not set failed_books, so for the fill of a single book the search ends here.
  if (filled.failed_books.empty()) return books;
  std::vector<uint32_t> requests;
  // A formula that is one figure call has a request of its own; arithmetic has an expression that
  // may hold several handles. Cells that the arithmetic merely refers to are not followed, so
  // their books do not show up here.
  if (const std::optional<size_t> request = tmpl.formulas().request(cell)) {
    requests.push_back(static_cast<uint32_t>(*request));
  } else if (const Expression* expression = tmpl.formulas().expression(cell)) {
    requests = expression->FigureHandles();
  }
  for (const uint32_t request : requests) {
    if (request >= filled.failed_books.size()) continue;
    for (const std::string& book : filled.failed_books[request]) {
      // A book is listed once, where it first comes: calls that failed in A and B and then in B
      // and C give A, B, C.
      if (std::find(books.begin(), books.end(), book) == books.end()) books.push_back(book);
    }
  }
  return books;
}

}  // namespace

// The check, then the figures, then the arithmetic: each step stops the fill when it cannot be
// done, with what was found so far.
FilledTemplate FillFrom(const Template& tmpl, const FigureSource& source,
                        const FillOptions& options) {
  FilledTemplate filled;
  filled.requests = TemplateRequests(tmpl, options.defaults);
  filled.books = TemplateBooks(tmpl);
  if (options.check) {
    std::string error;
    // No result means that the check could not be carried out, which ends the fill; an empty list
    // means that it ran and found nothing.
    std::optional<std::vector<std::string>> findings = source.check(filled, &error);
    if (!findings) {
      filled.outcome = FilledTemplate::Outcome::kCannotCheck;
      filled.message = std::move(error);
      return filled;
    }
    filled.findings = std::move(*findings);
  }
  // Called before the strict test, so the caller sees the findings even when they make the fill
  // stop. It is called with an empty list when no check was asked for.
  if (options.checked) options.checked(filled.findings);
  // Strictness acts on findings alone, so without options.check it refuses nothing.
  if (options.strict && !filled.findings.empty()) {
    filled.outcome = FilledTemplate::Outcome::kRefused;
    return filled;
  }

  Answers answers;
  // On false the source has already put the outcome and its message into `filled`; nothing is
  // added here.
  if (!source.fetch(&filled, &answers)) return filled;
  filled.answers = std::move(answers.answers);
  filled.figures_lost = answers.figures_lost;
  filled.connection_failure = answers.connection_failure;

  // The formulas read the answers from `filled`, which must have received them before this call.
  FormulaValues values = EvaluateFormulas(tmpl.formulas(), tmpl.sheets(), filled.answers);
  filled.values = std::move(values.values);
  for (const EvaluationError& e : values.errors) {
    filled.errors.push_back(
        fmt::format("{}:{}: {}", tmpl.name(), tmpl.CellLabel(e.cell), e.message));
  }
  // One formula that cannot be computed is enough to fail the fill. The values and all the error
  // messages are still returned, but the template's checks are not evaluated on them.
  if (!filled.errors.empty()) {
    filled.outcome = FilledTemplate::Outcome::kCannotCompute;
    return filled;
  }
  filled.checks = EvaluateChecks(tmpl, filled.answers);
  return filled;
}

FilledTemplate FillTemplate(const Template& tmpl, Dev& dev, Connection& connection,
                            const FillOptions& options) {
  // The two functions capture the arguments by reference. That holds because FillFrom calls them
  // before it returns and `source` does not outlive this call.
  FigureSource source;
  source.check = [&](const FilledTemplate& filled, std::string* error) {
    return CheckTemplate(tmpl, filled.requests, dev, connection, error);
  };
  source.fetch = [&](FilledTemplate* filled, Answers* answers) {
    if (options.asking == FillOptions::Asking::kPerCell) {
      if (!FetchPerCell(options, dev, connection, filled->requests, filled, answers)) return false;
    } else {
      CaughtError lost;
      *answers = FetchReport(filled->requests, dev, connection, options.warning, options.progress,
                             options.workers, options.retry, &lost);
      // Number is zero when the report call succeeded. Otherwise the failed answers are moved into
      // `filled` here, since FillFrom returns on false before it takes them over.
      if (lost.Number != 0) {
        filled->outcome = FilledTemplate::Outcome::kConnectionLost;
        filled->message = lost.Description;
        filled->answers = std::move(answers->answers);
        return false;
      }
    }
    // Runs after either way of asking, because it overwrites the answers and needs them in place.
    FailGroupCalls(filled->books, answers->answers, options.warning);
    return true;
  };
  return FillFrom(tmpl, source, options);
}

// Finds the months that the fill settled on for calls that left them open. M1 and M2 are looked
// for separately and may come from different calls: if call 0 names M1=1 and was answered with
// M2=5, and call 1 names neither and was answered with M1=4, the result is M1 4 and M2 5.
FillMonths UsedMonths(const Template& tmpl, const FilledTemplate& filled) {
  FillMonths months;
  const RequestTable& table = tmpl.formulas().requests();
  // A fill that stopped early may have fewer answers than the table has requests, or none.
  const size_t count = std::min(table.size(), filled.answers.size());
  for (size_t i = 0; i < count && !(months.M1 && months.M2); ++i) {
    const FigureCall call = table.Get(i);
    const ReportAnswer& answer = filled.answers[i];
    const auto take = [&](const char* field, int16_t month, std::optional<int16_t>& into) {
      // Takes the first fitting month in table order. A month that the call names says nothing
      // about the default, and a value outside 1 to 12 is no month.
      if (!into && !call.Names(field) && month >= 1 && month <= 12) into = month;
    };
    take("M1", answer.M1, months.M1);
    take("M2", answer.M2, months.M2);
  }
  return months;
}

// Months 3 and 3 give "month 3", 1 and 3 give "months 1-3"; when only one is known it is named by
// its parameter, such as "M1 4", and when neither is, the text is empty.
std::string FillMonths::Describe() const {
  if (M1 && M2) {
    return *M1 == *M2 ? fmt::format("month {}", *M1) : fmt::format("months {}-{}", *M1, *M2);
  }
  if (M1) return fmt::format("M1 {}", *M1);
  if (M2) return fmt::format("M2 {}", *M2);
  return {};
}

// A group's failed cell names the books that failed it: "C7 (华东子公司)".
std::string DescribeFailed(const Template& tmpl, const FilledTemplate& filled, size_t listed) {
  const std::vector<size_t> failed = filled.FailedCells();
  if (failed.empty()) return {};
  std::vector<std::string> cells;
  // Labels and books are worked out only for the cells that will be shown.
  for (size_t i = 0; i < failed.size() && i < listed; ++i) {
    std::string label = tmpl.FormulaLabel(failed[i]);
    const std::vector<std::string> books = FailedBooksOf(tmpl, filled, failed[i]);
    if (!books.empty()) label += fmt::format(" ({})", fmt::join(books, ", "));
    cells.push_back(std::move(label));
  }
  cells.resize(failed.size());  // the ones not listed are only counted
  return DescribeFailedFigures(cells, tmpl.name(), listed);
}

// The count covers all of `cells`, the names only the first `listed`: five cells with `listed` 3
// give "5 figures failed: a.csv: B2, B3, B4 and 2 more". Entries past `listed` are never read, so
// DescribeFailed may leave them empty.
std::string DescribeFailedFigures(const std::vector<std::string>& cells,
                                  const std::string& file_name, size_t listed) {
  std::string text =
      fmt::format("{} figure{} failed: {}:", cells.size(), cells.size() == 1 ? "" : "s", file_name);
  for (size_t i = 0; i < cells.size() && i < listed; ++i) text += (i ? ", " : "") + cells[i];
  if (cells.size() > listed) text += fmt::format(" and {} more", cells.size() - listed);
  return text;
}

// Watches the message box while each figure is asked for: a warning shown in the meantime marks
// the figure failed, and goes on to the message box that was there before.
Answers FetchFigures(const std::vector<ReportRequest>& requests, Dev& dev, Connection& connection,
                     const std::function<void(size_t, size_t)>& progress) {
  // Points at the warnings of the figure being asked for and is null between figures, so that a
  // message shown by the progress callback, for instance, is not charged to a figure.
  std::vector<std::string>* current = nullptr;
  // Starts from the thread's present hooks, so everything but the message box stays as the caller
  // set it. The lambda keeps its own copy of the former message box, since the member is
  // overwritten by this very assignment.
  PlatformHooks hooks = ThreadHooks();
  hooks.message_box = [&current, shown = hooks.message_box](const std::string& message) {
    if (current != nullptr) current->push_back(message);
    if (shown) {
      shown(message);
    } else {
      WriteWarning(std::cerr, message, false);
    }
  };
  const ScopedHooks scoped(std::move(hooks));
  const size_t total = requests.size();
  Answers results;
  results.answers.resize(total);
  for (size_t i = 0; i < total; ++i) {
    ReportAnswer& answer = results.answers[i];
    current = &answer.warnings;
    // The connection's failure count is compared before and after the call, so a figure lost with
    // the connection is marked failed even if no message was shown for it.
    const uint64_t failures = connection.connection_failures();
    // Works on a copy: the connection is put into it, and Sid, YY, M1 and M2 are read back from it
    // after the call, so the answer carries the values as GetReportData left them. UsedMonths
    // depends on that.
    ReportRequest request = requests[i];
    request.dCN = &connection;
    answer.value = dev.GetReportData(request);
    current = nullptr;
    answer.Sid = std::move(request.Sid);
    answer.YY = request.YY;
    answer.M1 = request.M1;
    answer.M2 = request.M2;
    answer.failed = !answer.warnings.empty();
    if (connection.connection_failures() != failures) {
      answer.failed = true;
      // Only the first loss records its cause; later ones are just counted.
      if (results.figures_lost++ == 0) {
        results.connection_failure = connection.connection_failure_cause();
      }
    }
    if (progress) progress(i + 1, total);
  }
  return results;
}

// Asks for all the figures in one report call, retried as `retry` says. The result has one answer
// per request in either case: after an error of the whole call each is zero and failed, and
// `*error`, when given, carries the reason.
Answers FetchReport(const std::vector<ReportRequest>& requests, Dev& dev, Connection& connection,
                    const std::function<void(const std::string&)>& warning,
                    const std::function<void(size_t, size_t)>& progress,
                    const std::vector<Connection*>& workers, const ReportRetry& retry,
                    CaughtError* error) {
  ReportOptions options;
  options.progress = progress;
  options.workers = workers;
  CaughtError call_error;
  Answers results;
  results.answers = GetReportRetrying(dev, connection, requests, options, retry, &call_error);
  if (error != nullptr) *error = call_error;
  // Callers index the answers by request, so there must be as many as requests even if the call
  // returned fewer.
  results.answers.resize(requests.size());
  if (call_error.Number != 0) {  // no figure stands; the call's error says why
    for (ReportAnswer& answer : results.answers) {
      answer.value = Money();
      answer.failed = true;
    }
    return results;
  }
  // Warnings go out after the whole report, in request order, and not while the figures are being
  // read. After a failed call none are passed on from here.
  if (warning) {
    for (const ReportAnswer& answer : results.answers) {
      for (const std::string& message : answer.warnings) warning(message);
    }
  }
  return results;
}

// Each thread is a host of its own: its own connection, Dev and context, since the library's
// objects belong to the thread that made them. Requests are taken from a shared counter, so a
// slow one does not hold up a share of the others; every request's answer goes to its own slot,
// which no other thread touches.
bool FetchFiguresParallel(const std::vector<ReportRequest>& requests, const FillBooks& books,
                          size_t jobs, const std::function<void(const std::string&)>& warning,
                          const std::function<void(size_t, size_t)>& progress, std::string* error,
                          Answers* results) {
  const size_t total = requests.size();
  // Every slot exists before the first thread starts and the vector is not resized afterwards, so
  // the threads can hold references to their slots without a lock.
  results->answers.assign(total, ReportAnswer());
  results->connection_failure = CaughtError();
  results->figures_lost = 0;
  // No more threads than requests: 8 jobs for 3 requests become 3. The lower bound keeps one job
  // even for no requests, so books that cannot be opened are still reported.
  jobs = std::max<size_t>(1, std::min(jobs, total));
  // Copied before any thread starts: the calling thread installs hooks of its own for its share.
  const std::function<int()> clock = ThreadHooks().current_month;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed_open{false};
  size_t done = 0;
  std::mutex mutex;  // guards `done`, `*error` and the progress calls

  auto work = [&] {
    size_t current = 0;
    PlatformHooks own;
    // Hands the caller's month clock to the worker, whose fresh hooks would otherwise lack it; all
    // shares of one fill then go by the same clock.
    own.current_month = clock;
    own.message_box = [results, &current](const std::string& message) {
      results->answers[current].warnings.push_back(message);
    };
    ScopedHooks scoped(std::move(own));
    // The threads share the page cache one connection would have, so that memory does not grow
    // with their number; the figures do not depend on it.
    ConnectionOptions options;
    // Capped before the cast, as a job count beyond INT_MAX would not fit the option's type.
    options.page_cache_sharers = static_cast<int>(std::min<size_t>(jobs, INT_MAX));
    CaughtError open_error;
    std::unique_ptr<Connection> connection =
        Connection::Open(books.connection_string, options, &open_error);
    if (connection == nullptr) {
      const std::lock_guard<std::mutex> lock(mutex);
      // Only the first thread that fails to open the books writes the message; the exchange tells
      // the later ones that it is there. The connection string passes through
      // RedactConnectionString before it goes into the text.
      if (!failed_open.exchange(true)) {
        *error =
            fmt::format("cannot open the books {}: {}",
                        RedactConnectionString(books.connection_string), open_error.Description);
      }
      return;
    }
    Dev dev;
    dev.Create(Variant(int32_t{books.year}), Variant(books.connection_string),
               Variant(books.connection_string), books.like, books.brackets);
    // Once a thread has failed to open the books the others stop before their next request; one
    // already being answered is finished first.
    while (!failed_open) {
      // The increment is atomic, so no two threads draw the same index. Each thread that runs to
      // the end draws one index past the last request: with 5 requests and 2 threads the counter
      // ends at 7.
      current = next++;
      if (current >= total) break;
      ReportAnswer& answer = results->answers[current];
      const uint64_t failures = connection->connection_failures();
      ReportRequest request = requests[current];
      request.dCN = connection.get();
      answer.value = dev.GetReportData(request);
      answer.Sid = std::move(request.Sid);
      answer.YY = request.YY;
      answer.M1 = request.M1;
      answer.M2 = request.M2;
      // Read before the lock is taken, since the connection belongs to this thread alone.
      const bool lost = connection->connection_failures() != failures;
      // Held through the progress call, so that calls come one at a time with `done` rising by
      // one. The callback runs on whichever thread finished the figure, and a slow one holds up
      // the other threads.
      const std::lock_guard<std::mutex> lock(mutex);
      if (lost) {
        answer.failed = true;
        if (results->figures_lost++ == 0) {
          // The cause kept is that of the loss recorded first in time, which need not be the first
          // in request order.
          results->connection_failure = connection->connection_failure_cause();
        }
      }
      ++done;
      if (progress) progress(done, total);
    }
  };
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread takes a share itself below: 4 jobs start 3 threads.
  // Should none start, the calling thread does all the work.
  for (size_t i = 1; i < jobs; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {  // no more threads to be had: fewer do the work
      break;
    }
  }
  work();
  // After the joins no other thread touches the answers or the error, so the rest reads them
  // without the lock.
  for (std::thread& thread : threads) thread.join();
  // One failed opening fails the whole call, even though other threads may have filled some of the
  // slots.
  if (failed_open) return false;
  // Warnings are passed on only now, from the calling thread and in request order, so their order
  // does not depend on how the threads ran and the callback is not called from several threads at
  // once.
  for (ReportAnswer& answer : results->answers) {
    if (answer.warnings.empty()) continue;
    answer.failed = true;
    if (warning) {
      for (const std::string& message : answer.warnings) warning(message);
    }
  }
  return true;
}

}  // namespace tallyweave::templates
