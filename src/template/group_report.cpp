// A group's books read together.
#include "template/group_report.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "support/exact_decimal.h"
#include "tallyweave/hooks.h"
#include "template/report_retry.h"

namespace tallyweave::templates {
namespace {

// Every parameter of a request in one text, for telling equal requests apart.
std::string RequestKey(const ReportRequest& r) {
  std::string key;
  for (const std::string* text :
       {&r.Sid, &r.Project, &r.Department, &r.Goods, &r.Company, &r.ForeignCur, &r.Dx1, &r.Dx2}) {
    key += fmt::format("{}:{}|", text->size(), *text);
  }
  key += fmt::format("{}|{}|{}|{}|{}{}{}", static_cast<int32_t>(r.rdt), r.M1, r.M2, r.YY,
                     r.isQuantity ? 1 : 0, r.isIgnoreACL ? 1 : 0, r.isFCur2RMB ? 1 : 0);
  return key;
}

// The terms of a Books text on `group`: every book when it is empty; nothing, with the reason,
// for a text that does not read or names a book that is not the group's.
std::optional<std::vector<BookTerm>> TermsOf(const Group& group, std::string_view books,
                                             std::string* reason) {
  if (books.empty()) {
    std::vector<BookTerm> all;
    for (size_t i = 0; i < group.size(); ++i) all.push_back({group.book(i).name, false});
    return all;
  }
  std::string error;
  std::optional<std::vector<BookTerm>> terms = ParseBooks(books, &error);
  if (!terms) {
    *reason = error;
    return std::nullopt;
  }
  for (const BookTerm& term : *terms) {
    if (!group.Find(term.name)) {
      *reason = fmt::format("Books=\"{}\": the group has no book \"{}\" (its books: {})", books,
                            term.name, group.Names());
      return std::nullopt;
    }
  }
  return terms;
}

// "华东子公司: <text>": a book's message as the group gives it.
std::string Named(const std::string& book, std::string_view text) {
  return fmt::format("{}: {}", book, text);
}

// The error of a report that failed as a whole, given to every answer.
void FailAll(std::vector<ReportAnswer>& answers, const std::vector<ReportRequest>& requests,
             const CaughtError& error) {
  answers.assign(requests.size(), ReportAnswer());
  for (size_t i = 0; i < requests.size(); ++i) {
    answers[i].Sid = requests[i].Sid;
    answers[i].YY = requests[i].YY;
    answers[i].M1 = requests[i].M1;
    answers[i].M2 = requests[i].M2;
    answers[i].failed = true;
    answers[i].warnings = {fmt::format("{} {}", error.Number, error.Description)};
  }
}

// Turns the sign of a decimal text ("12.5000" and "-12.5000"); a zero keeps none.
std::string Negated(const std::string& text) {
  if (text.empty()) return text;
  if (text.front() == '-') return text.substr(1);
  if (text.find_first_not_of("0.+") == std::string::npos) return text;
  return "-" + (text.front() == '+' ? text.substr(1) : text);
}

}  // namespace

std::string RefusedBooks(const Group& group, std::string_view books) {
  std::string reason;
  return TermsOf(group, books, &reason) ? std::string() : reason;
}

GroupSnapshot::GroupSnapshot(Group& group) : group_(group) {
  std::vector<size_t> all(group.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<char> began(group.size(), 0);  // not vector<bool>: the books set theirs at once
  std::vector<std::string> failed(group.size());
  const std::vector<std::string> unopened =
      group.RunEach(all, [&](size_t book, Dev&, Connection& connection) {
        CaughtError error;
        began[book] = connection.BeginSnapshot(&error);
        if (!began[book]) failed[book] = Named(group.book(book).name, error.Description);
      });
  for (size_t book = 0; book < all.size(); ++book) {
    if (began[book]) held_.push_back(book);
    const std::string& why = unopened[book].empty() ? failed[book] : unopened[book];
    if (error_.empty()) error_ = why;
  }
}

GroupSnapshot::~GroupSnapshot() {
  try {
    group_.RunEach(held_, [](size_t, Dev&, Connection& connection) { connection.EndSnapshot(); });
  } catch (...) {  // nothing leaves a destructor
  }
}

std::vector<size_t> GroupPlan::BooksAsked() const {
  std::vector<size_t> books;
  for (size_t book = 0; book < asked.size(); ++book) {
    if (!asked[book].empty()) books.push_back(book);
  }
  return books;
}

GroupPlan PlanGroupRequests(const Group& group, const std::vector<ReportRequest>& requests,
                            const std::vector<std::string>& books) {
  GroupPlan plan;
  plan.asked.resize(group.size());
  plan.terms.resize(requests.size());
  plan.refused.resize(requests.size());
  std::vector<std::unordered_map<std::string, size_t>> seen(group.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string_view text = i < books.size() ? std::string_view(books[i]) : "";
    const std::optional<std::vector<BookTerm>> terms = TermsOf(group, text, &plan.refused[i]);
    if (!terms) continue;
    ReportRequest request = requests[i];
    request.dCN = nullptr;
    const std::string key = RequestKey(request);
    for (const BookTerm& term : *terms) {
      const size_t book = *group.Find(term.name);
      const auto [at, added] = seen[book].emplace(key, plan.asked[book].size());
      if (added) plan.asked[book].push_back(request);
      plan.terms[i].push_back({book, at->second, term.subtract});
    }
  }
  return plan;
}

// Each book asked for its requests on its own thread; the answers combined by request once every
// book has answered, so that one lost book fails the whole report.
std::vector<ReportAnswer> GetGroupReport(Group& group, const std::vector<ReportRequest>& requests,
                                         const std::vector<std::string>& books,
                                         const GroupReportOptions& options, CaughtError* error,
                                         std::vector<std::vector<std::string>>* failed_books) {
  *error = CaughtError();
  if (failed_books != nullptr) failed_books->assign(requests.size(), {});
  const GroupPlan plan = PlanGroupRequests(group, requests, books);
  const std::vector<size_t> asked = plan.BooksAsked();
  std::vector<std::vector<ReportAnswer>> book_answers(group.size());
  std::vector<CaughtError> lost(group.size());
  std::mutex mutex;  // guards the progress count and the calls of `say` and `progress`
  size_t total = 0;
  for (const size_t book : asked) total += plan.asked[book].size();
  std::vector<size_t> done(group.size(), 0);
  size_t done_total = 0;

  const std::vector<std::string> unopened =
      group.RunEach(asked, [&](size_t book, Dev& dev, Connection& connection) {
        ReportOptions report;
        if (options.progress) {
          report.progress = [&, book](size_t now, size_t) {
            const std::lock_guard<std::mutex> lock(mutex);
            done_total += now - std::min(now, done[book]);
            done[book] = std::max(done[book], now);
            options.progress(done_total, total);
          };
        }
        ReportRetry retry;
        retry.retries = options.retries;
        retry.pause = options.pause;
        retry.open = [&group, book](CaughtError* e) { return group.OpenFresh(book, e); };
        const std::string& name = group.book(book).name;
        if (options.say) {
          retry.say = [&, name](const std::string& message) {
            const std::lock_guard<std::mutex> lock(mutex);
            options.say(Named(name, message));
          };
        }
        book_answers[book] =
            GetReportRetrying(dev, connection, plan.asked[book], report, retry, &lost[book]);
      });
  for (size_t i = 0; i < asked.size(); ++i) {
    if (!unopened[i].empty()) {
      *error = CaughtError(error_number::kCannotOpen, "tallyweave", unopened[i]);
      break;
    }
    if (lost[asked[i]].Number != 0) {
      const CaughtError& cause = lost[asked[i]];
      *error = CaughtError(cause.Number, cause.Source,
                           Named(group.book(asked[i]).name, cause.Description));
      break;
    }
  }
  std::vector<ReportAnswer> answers;
  if (error->Number != 0) {
    FailAll(answers, requests, *error);
    return answers;
  }

  answers.resize(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    ReportAnswer& answer = answers[i];
    if (!plan.refused[i].empty()) {
      answer.Sid = requests[i].Sid;
      answer.YY = requests[i].YY;
      answer.M1 = requests[i].M1;
      answer.M2 = requests[i].M2;
      answer.failed = true;
      answer.warnings = {fmt::format("{} {}", error_number::kInvalidArgument, plan.refused[i])};
      continue;
    }
    std::optional<Money> sum = Money();
    for (size_t t = 0; t < plan.terms[i].size(); ++t) {
      const GroupPlan::Term& term = plan.terms[i][t];
      const ReportAnswer& part = book_answers[term.book][term.asked];
      if (t == 0) {
        answer.Sid = part.Sid;
        answer.YY = part.YY;
        answer.M1 = part.M1;
        answer.M2 = part.M2;
      }
      if (sum) sum = term.subtract ? sum->TrySubtract(part.value) : sum->TryAdd(part.value);
      for (const std::string& warning : part.warnings) {
        answer.warnings.push_back(Named(group.book(term.book).name, warning));
      }
      answer.failed = answer.failed || part.failed;
      if (part.failed && failed_books != nullptr) {
        std::vector<std::string>& names = (*failed_books)[i];
        const std::string& name = group.book(term.book).name;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
    }
    if (sum) {
      answer.value = *sum;
    } else {
      answer.failed = true;
      answer.warnings.push_back(
          fmt::format("{} the books' figures add up to more than a money value holds",
                      error_number::kOverflow));
    }
  }
  return answers;
}

std::optional<std::vector<RequestFinding>> CheckGroupRequests(
    Group& group, const std::vector<ReportRequest>& requests, const std::vector<std::string>& books,
    std::string* error) {
  const GroupPlan plan = PlanGroupRequests(group, requests, books);
  const std::vector<size_t> asked = plan.BooksAsked();
  std::vector<std::optional<std::vector<RequestFinding>>> found(group.size());
  std::vector<CaughtError> failures(group.size());
  const std::vector<std::string> unopened =
      group.RunEach(asked, [&](size_t book, Dev& dev, Connection& connection) {
        found[book] = dev.CheckRequests(connection, plan.asked[book], &failures[book]);
      });
  for (size_t i = 0; i < asked.size(); ++i) {
    if (!unopened[i].empty()) {
      *error = unopened[i];
      return std::nullopt;
    }
    if (!found[asked[i]]) {
      *error = Named(group.book(asked[i]).name, failures[asked[i]].Description);
      return std::nullopt;
    }
  }
  // The book requests' findings, by book and asked index, go to every group request that asks it.
  std::vector<std::map<size_t, std::vector<const RequestFinding*>>> by_asked(group.size());
  for (const size_t book : asked) {
    for (const RequestFinding& finding : *found[book]) {
      by_asked[book][finding.request].push_back(&finding);
    }
  }
  std::vector<RequestFinding> findings;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!plan.refused[i].empty()) {
      findings.push_back(
          {i, "Books", i < books.size() ? books[i] : "", plan.refused[i] + ": the figure fails"});
      continue;
    }
    for (const GroupPlan::Term& term : plan.terms[i]) {
      const auto at = by_asked[term.book].find(term.asked);
      if (at == by_asked[term.book].end()) continue;
      for (const RequestFinding* finding : at->second) {
        RequestFinding named = *finding;
        named.request = i;
        named.message = Named(group.book(term.book).name, finding->message);
        findings.push_back(std::move(named));
      }
    }
  }
  return findings;
}

const std::vector<std::string>& GroupYearsWithoutTables::Year(int16_t year) {
  auto found = known_.find(year);
  if (found != known_.end()) return found->second;
  std::vector<size_t> all(group_.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<std::string> notes(group_.size());
  ReportRequest probe;
  probe.rdt = ReportDataType::期末;
  probe.M1 = 1;
  probe.M2 = 1;
  probe.YY = year;
  group_.RunEach(all, [&](size_t book, Dev& dev, Connection& connection) {
    if (const auto findings = dev.CheckRequests(connection, {probe})) {
      for (const RequestFinding& finding : *findings) {
        if (finding.field == "YY") notes[book] = Named(group_.book(book).name, finding.message);
      }
    }
  });
  return known_.emplace(year, std::move(notes)).first->second;
}

std::vector<std::string> GroupYearsWithoutTables::Of(const ReportAnswer& answer,
                                                     std::string_view books) {
  std::vector<std::string> said;
  if (answer.failed || answer.YY < 0) return said;
  std::string reason;
  const std::optional<std::vector<BookTerm>> terms = TermsOf(group_, books, &reason);
  if (!terms) return said;
  const std::vector<std::string>& notes = Year(answer.YY);
  for (const BookTerm& term : *terms) {
    const std::string& note = notes[*group_.Find(term.name)];
    if (!note.empty() && std::find(said.begin(), said.end(), note) == said.end()) {
      said.push_back(note);
    }
  }
  return said;
}

std::vector<std::string> GroupYearsWithoutTables::Of(const std::vector<ReportAnswer>& answers,
                                                     const std::vector<std::string>& books) {
  std::vector<std::string> said;
  for (size_t i = 0; i < answers.size(); ++i) {
    for (std::string& note : Of(answers[i], i < books.size() ? books[i] : "")) {
      if (std::find(said.begin(), said.end(), note) == said.end()) said.push_back(std::move(note));
    }
  }
  return said;
}

namespace {

// Names a line with its book and, for a subtracted book, negates its contribution and turns the
// sign of its part.
void NameLine(ReportLine& line, const std::string& book, bool subtract) {
  line.book = book;
  if (subtract) {
    line.amount = Money::FromUnits(-line.amount.units());
    line.exact_amount = Negated(line.exact_amount);
    if (!line.part.empty() && (line.part.front() == '+' || line.part.front() == '-')) {
      line.part.front() = line.part.front() == '+' ? '-' : '+';
    }
  }
}

// The calendar day of a line's voucher date as one number (20240305), read as year, month and
// day ("2024-03-05", "2024-3-5", "2024/03/05 08:00"); nothing for a row that is no voucher line
// (a rounding row, a group row) or a date that does not read so.
std::optional<int32_t> DayNumber(const ReportLine& line) {
  if (line.rounding || line.group) return std::nullopt;
  const std::string& text = line.credence_date;
  int32_t parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= text.size() || (text[at] != '-' && text[at] != '/')) return std::nullopt;
      ++at;
    }
    const size_t start = at;
    while (at < text.size() && at - start < 4 && text[at] >= '0' && text[at] <= '9') {
      parts[part] = parts[part] * 10 + (text[at] - '0');
      ++at;
    }
    if (at == start || (part > 0 && at - start > 2)) return std::nullopt;
  }
  if (at < text.size() && text[at] != ' ' && text[at] != 'T') return std::nullopt;
  if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31) return std::nullopt;
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

// The lines of one book's walk on their way from the book's thread to the calling thread, in
// batches, at most kBatches of them waiting: the book waits for the merge when it is that far
// ahead. The batches taken are given back, so that their lines' texts keep their storage.
class LineQueue {
 public:
  static constexpr size_t kBatchLines = 256;
  static constexpr size_t kBatches = 4;

  struct Batch {
    std::vector<ReportLine> lines;
    size_t size = 0;  // the lines in use, the first ones
    // The next line to fill in.
    ReportLine& Next() {
      if (size == lines.size()) lines.emplace_back();
      return lines[size++];
    }
  };

  // On the book's thread: hands the batch on (it is then empty), waiting while kBatches wait.
  // False, the batch dropped, once the merge wants no more.
  bool Push(Batch& batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return abandoned_ || full_.size() < kBatches; });
    if (abandoned_) {
      batch.size = 0;
      return false;
    }
    full_.push_back(std::move(batch));
    if (spare_.empty()) {
      batch = Batch();
    } else {
      batch = std::move(spare_.back());
      spare_.pop_back();
    }
    batch.size = 0;
    changed_.notify_all();
    return true;
  }

  // On the book's thread: no more batches come.
  void Finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  // On the calling thread: the next batch into `batch` (the one given back), waiting for it;
  // false at the end of the book's lines.
  bool Pop(Batch& batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!batch.lines.empty()) spare_.push_back(std::move(batch));
    batch = Batch();
    changed_.wait(lock, [this] { return finished_ || !full_.empty(); });
    if (full_.empty()) return false;
    batch = std::move(full_.front());
    full_.pop_front();
    changed_.notify_all();
    return true;
  }

  // On the calling thread: the merge wants no more lines; a waiting Push returns.
  void Abandon() {
    const std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    full_.clear();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> full_;
  std::vector<Batch> spare_;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace

ReportLine BookLine(const ReportLine& line, const std::string& book, bool subtract) {
  ReportLine named = line;
  NameLine(named, book, subtract);
  return named;
}

GroupLines::GroupLines(Group& group, const ReportRequest& request, std::string_view books)
    : group_(group), request_(request), held_(group.size(), 0) {
  request_.dCN = nullptr;
  std::optional<std::vector<BookTerm>> terms = TermsOf(group, books, &error_);
  if (!terms) return;
  terms_ = std::move(*terms);
  for (const BookTerm& term : terms_) books_.push_back(*group.Find(term.name));
  figures_.resize(terms_.size());

  std::vector<size_t> distinct = books_;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<Money> book_figures(group.size());
  std::vector<ReportRequest> left(group.size());
  std::vector<std::string> failures(group.size());
  const std::vector<std::string> unopened =
      group.RunEach(distinct, [&](size_t book, Dev& dev, Connection& connection) {
        CaughtError begun;
        if (!connection.BeginSnapshot(&begun)) {
          failures[book] = Named(group.book(book).name, begun.Description);
          return;
        }
        held_[book] = true;
        ReportRequest copy = request_;
        copy.dCN = &connection;
        book_figures[book] = dev.GetReportData(copy);
        left[book] = std::move(copy);
      });
  for (size_t i = 0; i < distinct.size(); ++i) {
    const std::string& failure = !unopened[i].empty() ? unopened[i] : failures[distinct[i]];
    if (!failure.empty()) {
      error_ = failure;
      return;
    }
  }
  std::optional<Money> sum = Money();
  for (size_t t = 0; t < terms_.size(); ++t) {
    figures_[t] = book_figures[books_[t]];
    if (sum) sum = terms_[t].subtract ? sum->TrySubtract(figures_[t]) : sum->TryAdd(figures_[t]);
  }
  if (!sum) {
    error_ = "the books' figures add up to more than a money value holds";
    return;
  }
  figure_ = *sum;
  const ReportRequest& first = left[books_.front()];
  request_.Sid = first.Sid;
  request_.YY = first.YY;
  request_.M1 = first.M1;
  request_.M2 = first.M2;
}

GroupLines::~GroupLines() {
  try {
    EndSnapshots();
  } catch (...) {  // nothing leaves a destructor; the books' threads end their snapshots anyway
  }
}

void GroupLines::EndSnapshots() {
  std::vector<size_t> held;
  for (size_t book = 0; book < held_.size(); ++book) {
    if (held_[book]) held.push_back(book);
  }
  if (held.empty()) return;
  group_.RunEach(held, [this](size_t book, Dev&, Connection& connection) {
    connection.EndSnapshot();
    held_[book] = false;
  });
}

Money GroupLines::Walk(const ReportLineVisitor& visitor, std::vector<std::string>* warnings,
                       bool* stopped) {
  if (stopped != nullptr) *stopped = false;
  if (!ok() || walked_) return Money();
  walked_ = true;
  // One book's lines are in its own order already; and a book that two terms name cannot walk
  // twice at once on its one thread and connection.
  std::vector<size_t> distinct = books_;
  std::sort(distinct.begin(), distinct.end());
  const bool repeated = std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end();
  const Money total = terms_.size() == 1 || repeated ? WalkInTurn(visitor, warnings, stopped)
                                                     : WalkMerged(visitor, warnings, stopped);
  EndSnapshots();
  return total;
}

// A book that two terms name is walked for each, as a composite code's parts are.
Money GroupLines::WalkInTurn(const ReportLineVisitor& visitor, std::vector<std::string>* warnings,
                             bool* stopped) {
  std::optional<Money> total = Money();
  bool stop = false;
  for (size_t t = 0; t < terms_.size() && !stop; ++t) {
    const size_t book = books_[t];
    const std::string& name = group_.book(book).name;
    const bool subtract = terms_[t].subtract;
    Money walked;
    std::vector<std::string> book_warnings;
    std::string unopened;
    const bool last_of_book = std::find(books_.begin() + static_cast<std::ptrdiff_t>(t) + 1,
                                        books_.end(), book) == books_.end();
    group_.Run(
        book,
        [&](Dev& dev, Connection& connection) {
          ReportRequest copy = request_;
          copy.dCN = &connection;
          bool book_stopped = false;
          walked = dev.GetLines(
              copy, [&](const ReportLine& line) { return visitor(BookLine(line, name, subtract)); },
              &book_warnings, &book_stopped);
          stop = book_stopped;
          if (last_of_book && held_[book]) {
            connection.EndSnapshot();
            held_[book] = false;
          }
        },
        &unopened);
    if (warnings != nullptr) {
      for (const std::string& warning : book_warnings) warnings->push_back(Named(name, warning));
      if (!unopened.empty()) warnings->push_back(unopened);  // it names the book already
    }
    if (total) total = subtract ? total->TrySubtract(walked) : total->TryAdd(walked);
  }
  if (stopped != nullptr) *stopped = stop;
  return total.value_or(Money());
}

// Each term's book walks on its own thread into a queue of its own; the calling thread takes the
// head of every queue and hands on the one of the earliest day (the earliest term among equal
// days), so each book's order stands and the books interleave by date. A row that has no day
// (see DayNumber) is handed on as soon as it heads its queue, right after the row before it. A
// book runs at most a queue's length ahead of the merge, so memory stays bounded however many
// lines the figure has.
Money GroupLines::WalkMerged(const ReportLineVisitor& visitor, std::vector<std::string>* warnings,
                             bool* stopped) {
  const size_t n = terms_.size();
  std::vector<std::unique_ptr<LineQueue>> queues;
  for (size_t t = 0; t < n; ++t) queues.push_back(std::make_unique<LineQueue>());
  std::vector<Money> walked(n);
  std::vector<std::vector<std::string>> book_warnings(n);

  // By term, on the caller's thread: what has been handed on, for the total of a walk that stops
  // before a book's end.
  std::vector<support::ExactDecimal> handed_exact(n);
  std::vector<std::optional<Money>> handed_money(n, Money());
  std::vector<char> delivered(n, 0);  // every row of the term has been handed on
  bool stop = false;
  std::string failure;  // what the visitor threw, naming the book of its line

  const auto work = [&](size_t book, Dev& dev, Connection& connection) {
    const size_t t =
        static_cast<size_t>(std::find(books_.begin(), books_.end(), book) - books_.begin());
    const std::string& name = group_.book(book).name;
    const bool subtract = terms_[t].subtract;
    LineQueue& queue = *queues[t];
    LineQueue::Batch batch;
    ReportRequest copy = request_;
    copy.dCN = &connection;
    bool cut = false;
    walked[t] = dev.GetLines(
        copy,
        [&](const ReportLine& line) {
          NameLine(batch.Next() = line, name, subtract);
          if (batch.size < LineQueue::kBatchLines) return true;
          cut = !queue.Push(batch);
          return !cut;
        },
        &book_warnings[t]);
    if (!cut && batch.size > 0) queue.Push(batch);
    if (held_[book]) {
      connection.EndSnapshot();
      held_[book] = false;
    }
  };
  const auto merge = [&] {
    // Whatever ends the merge, every book's walk is let go, so that none waits on a full queue.
    struct LetGo {
      std::vector<std::unique_ptr<LineQueue>>& queues;
      ~LetGo() {
        for (auto& queue : queues) queue->Abandon();
      }
    } let_go{queues};
    struct Head {
      LineQueue::Batch batch;
      size_t next = 0;
    };
    std::vector<Head> heads(n);
    // The term's next row, or null at its end.
    const auto peek = [&](size_t t) -> const ReportLine* {
      Head& head = heads[t];
      if (head.next == head.batch.size) {
        head.next = 0;
        if (!queues[t]->Pop(head.batch)) {
          delivered[t] = 1;
          return nullptr;
        }
      }
      return &head.batch.lines[head.next];
    };
    const auto hand = [&](size_t t, const ReportLine& line) {
      handed_exact[t].Add(line.exact_amount);
      if (handed_money[t]) handed_money[t] = handed_money[t]->TryAdd(line.amount);
      ++heads[t].next;
      try {
        if (!visitor(line)) stop = true;
      } catch (const std::exception& e) {
        failure = Named(line.book, fmt::format("the lines were not all taken: {}", e.what()));
      } catch (...) {
        failure = Named(line.book, "the lines were not all taken");
      }
      return !stop && failure.empty();
    };
    // Hands on the rows without a day at the term's head; its next row (dated), or null.
    const auto undated = [&](size_t t) -> const ReportLine* {
      for (const ReportLine* line = peek(t); line != nullptr; line = peek(t)) {
        if (DayNumber(*line)) return line;
        if (!hand(t, *line)) return nullptr;
      }
      return nullptr;
    };
    using Key = std::pair<int32_t, size_t>;  // the head's day, its term
    std::vector<Key> heap;
    const auto later = [](const Key& a, const Key& b) { return a > b; };
    for (size_t t = 0; t < n && !stop && failure.empty(); ++t) {
      if (const ReportLine* line = undated(t)) heap.emplace_back(*DayNumber(*line), t);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty() && !stop && failure.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const size_t t = heap.back().second;
      heap.pop_back();
      if (!hand(t, heads[t].batch.lines[heads[t].next])) break;
      if (const ReportLine* line = undated(t)) {
        heap.emplace_back(*DayNumber(*line), t);
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  };
  const std::vector<std::string> unopened = group_.RunAlongside(
      books_, work, [&](size_t t) { queues[t]->Finish(); }, merge);

  std::optional<Money> total = Money();
  for (size_t t = 0; t < n; ++t) {
    const std::string& name = group_.book(books_[t]).name;
    if (warnings != nullptr) {
      for (const std::string& warning : book_warnings[t]) warnings->push_back(Named(name, warning));
      if (!unopened[t].empty()) warnings->push_back(unopened[t]);  // it names the book already
    }
    // A book's walk that was cut short counts what was handed on of it; one handed on whole
    // counts as it walked (its figure, or what a failure left).
    Money part = walked[t];
    if (!delivered[t]) {
      const std::optional<Money> exact =
          handed_exact[t].ok() ? Money::TryFromDecimalText(handed_exact[t].Text()) : std::nullopt;
      part = exact ? *exact : handed_money[t].value_or(Money());
    }
    // A subtracted book's rows are turned already; its walked figure is not.
    if (total) {
      total = !delivered[t] || !terms_[t].subtract ? total->TryAdd(part) : total->TrySubtract(part);
    }
  }
  if (warnings != nullptr && !failure.empty()) warnings->push_back(failure);
  if (stopped != nullptr) *stopped = stop;
  return total.value_or(Money());
}

// Each book's whole chart is read (depth 0, nothing left out), so that the sums are made over
// every subject before the depth and nonzero of `options` are applied to them.
std::optional<TrialBalance> GetGroupTrialBalance(Group& group, const TrialBalanceOptions& options,
                                                 std::string_view books, CaughtError* error) {
  *error = CaughtError();
  std::string reason;
  const std::optional<std::vector<BookTerm>> terms = TermsOf(group, books, &reason);
  if (!terms) {
    *error = CaughtError(error_number::kInvalidArgument, "tallyweave", reason);
    return std::nullopt;
  }
  std::vector<size_t> asked;
  for (const BookTerm& term : *terms) {
    const size_t book = *group.Find(term.name);
    if (std::find(asked.begin(), asked.end(), book) == asked.end()) asked.push_back(book);
  }
  TrialBalanceOptions whole = options;
  whole.depth = 0;
  whole.nonzero = false;
  std::vector<std::optional<TrialBalance>> parts(group.size());
  std::vector<CaughtError> failures(group.size());
  const std::vector<std::string> unopened =
      group.RunEach(asked, [&](size_t book, Dev& dev, Connection& connection) {
        parts[book] = dev.GetTrialBalance(connection, whole, &failures[book]);
      });
  for (size_t i = 0; i < asked.size(); ++i) {
    if (!unopened[i].empty()) {
      *error = CaughtError(error_number::kCannotOpen, "tallyweave", unopened[i]);
      return std::nullopt;
    }
    const size_t book = asked[i];
    if (!parts[book]) {
      *error = CaughtError(failures[book].Number, failures[book].Source,
                           Named(group.book(book).name, failures[book].Description));
      return std::nullopt;
    }
    // The rows' and the call's warnings name their book.
    TrialBalance& part = *parts[book];
    for (std::string& warning : part.warnings) warning = Named(group.book(book).name, warning);
    for (TrialBalanceRow& row : part.rows) {
      for (std::string& warning : row.warnings) warning = Named(group.book(book).name, warning);
    }
  }
  std::vector<TrialBalanceTerm> sum;
  for (const BookTerm& term : *terms)
    sum.push_back({&*parts[*group.Find(term.name)], term.subtract});
  return AddTrialBalances(sum, options, error);
}

}  // namespace tallyweave::templates
