// What a group (group.h) reads of its books together: a whole report, a check of requests, the
// lines behind a figure and the trial balance, each over several books at once.
//
// A group request is a request and the Books it is read from (book_names.h): "总公司", a sum and
// difference of names, or empty for the sum over every book of the group. Its figure is the sum
// and difference of the figures its books give the request, each book's figure exactly what
// Dev::GetReport gives that request on that book. Each book is asked for each distinct request
// once, however many group requests ask it, in one whole-report call on its own connection and
// snapshot, and the books are read at the same time (one thread each, GroupSettings::jobs at
// most). The answers stay by request, so what is computed from them (a template's arithmetic,
// the writers) does not depend on where they came from.
//
// A report is one result: when a book cannot be opened, or its connection is lost under the call
// and asking again (as ReportRetry says for one book) does not help, the report fails as a whole,
// naming the book, and none of its figures stands. A warning of a book's figure is the request's
// warning with the book's name before it ("华东子公司: ..."), and fails the request.
#ifndef TALLYWEAVE_TEMPLATE_GROUP_REPORT_H_
#define TALLYWEAVE_TEMPLATE_GROUP_REPORT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/caught_error.h"
#include "tallyweave/dev.h"
#include "tallyweave/report_line.h"
#include "tallyweave/trial_balance.h"
#include "template/book_names.h"
#include "template/group.h"

namespace tallyweave::templates {

// Which book requests answer each group request.
struct GroupPlan {
  struct Term {
    size_t book = 0;
    size_t asked = 0;  // its index in asked[book]
    bool subtract = false;
  };
  std::vector<std::vector<ReportRequest>> asked;  // by book: its distinct requests
  std::vector<std::vector<Term>> terms;           // by group request
  // By group request: why its Books names no books of the group (a name that is none of them, a
  // Books that does not read), else empty.
  std::vector<std::string> refused;

  // The books asked for anything, in the group's order.
  std::vector<size_t> BooksAsked() const;
};

// The plan of `requests` read from `books` (by request; empty: every book) on `group`.
GroupPlan PlanGroupRequests(const Group& group, const std::vector<ReportRequest>& requests,
                            const std::vector<std::string>& books);

// Why `books` names no books of `group` (as a group report would refuse it), or empty when it
// names some; empty `books` names every book.
std::string RefusedBooks(const Group& group, std::string_view books);

// Holds a snapshot on every book of a group for the life of the object, so that the reports and
// lines read meanwhile (each nested in it) read one state of each book. A book whose snapshot
// cannot be begun (or that cannot be opened) is left without one; error() names the first.
class GroupSnapshot {
 public:
  explicit GroupSnapshot(Group& group);
  ~GroupSnapshot();
  GroupSnapshot(const GroupSnapshot&) = delete;
  GroupSnapshot& operator=(const GroupSnapshot&) = delete;
  const std::string& error() const { return error_; }

 private:
  Group& group_;
  std::vector<size_t> held_;
  std::string error_;
};

// How a group report is asked for.
struct GroupReportOptions {
  // A book whose connection was lost under its call is asked again this many times, each after
  // the pause, on a fresh connection to it (GetReportRetrying); `say` is told so, with the book's
  // name (it is called on the book's thread, one call at a time).
  int retries = 1;
  std::chrono::milliseconds pause{1000};
  std::function<void(const std::string& message)> say;
  // Called as requests are done, with the count done and the total over the books (on the books'
  // threads, one call at a time).
  std::function<void(size_t done, size_t total)> progress;
};

// The answers of `requests` read from `books` (by request) on `group`, in request order. `*error`
// (required) is Number 0 when the report answered; otherwise it names the book that failed it
// (kCannotOpen: a book could not be opened; kConnectionLost: a book's connection was lost and
// asking again did not help), and every answer is 0 and failed with that warning. When
// `failed_books` is given, it receives by request the names of the books whose figure failed it.
std::vector<ReportAnswer> GetGroupReport(
    Group& group, const std::vector<ReportRequest>& requests, const std::vector<std::string>& books,
    const GroupReportOptions& options, CaughtError* error,
    std::vector<std::vector<std::string>>* failed_books = nullptr);

// Each book's findings (Dev::CheckRequests) for the requests asked of it, as findings of the
// group requests: the message with the book's name before it; a request whose Books the plan
// refuses is a finding of its own (field "Books"). Nothing, with the reason naming the book in
// `*error`, when a book cannot be read.
std::optional<std::vector<RequestFinding>> CheckGroupRequests(
    Group& group, const std::vector<ReportRequest>& requests, const std::vector<std::string>& books,
    std::string* error);

// What the command says of a group's books that is no warning of a figure: a book without tables
// for a year that a request reads there ("华东子公司: no tables for year 2025 in these books"),
// whose figures are 0 without a warning, as YearsWithoutTables (check.h) says it of one book.
// Each year is looked up once per object, in every book at once (one statement each). A failed
// answer has no note; a book that cannot be read is said nothing of.
class GroupYearsWithoutTables {
 public:
  explicit GroupYearsWithoutTables(Group& group) : group_(group) {}

  // The notes for the answer's year (YY as the call left it) in the books of `books` (every book
  // when empty).
  std::vector<std::string> Of(const ReportAnswer& answer, std::string_view books);
  // The notes of a whole report (`books` by request), each once, in the order first met.
  std::vector<std::string> Of(const std::vector<ReportAnswer>& answers,
                              const std::vector<std::string>& books);

 private:
  // By book: the note of `year`, or "".
  const std::vector<std::string>& Year(int16_t year);

  Group& group_;
  std::map<int16_t, std::vector<std::string>> known_;
};

// The lines behind the figure of one group request: each book's figure and lines, merged in
// voucher date order across the books (see Walk), each book read in one snapshot of its own that is
// held from the figure to the end of its lines, so that they add up to the figure given first. A
// line comes with its book's name (ReportLine::book); the lines of a subtracted book have their
// contributions negated and the signs of their parts turned, so that every line's amount adds up to
// the group figure as it stands.
//
//   GroupLines lines(group, request, "总公司+华东子公司");
//   if (!lines.ok()) ... lines.error() ...
//   writer(lines.figure()); lines.Walk(visitor, &warnings);
class GroupLines {
 public:
  // Begins every book's snapshot and reads its figure (its warnings not shown: the walk has the
  // same); ok() is false, with error() naming the book, when a book cannot be read, when Books
  // names no book of the group, or when the figures add up to more than money holds.
  GroupLines(Group& group, const ReportRequest& request, std::string_view books);
  // Ends the snapshots that are still held.
  ~GroupLines();
  GroupLines(const GroupLines&) = delete;
  GroupLines& operator=(const GroupLines&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The group figure: the sum and difference of the books' figures.
  Money figure() const { return figure_; }
  // The request as the first book's evaluation left it (the trimmed Sid, the defaulted months).
  const ReportRequest& request() const { return request_; }

  // Walks the books' lines in voucher date order across the books: each book walks on its own
  // thread, all of them at once (the group's jobs do not bound them), and their lines are merged
  // by the day of their voucher, equal days in the order of the Books, each book's lines kept in
  // its own order (voucher date, voucher number, the order its table stores them). A row that is
  // no voucher line (a rounding row, a group row) stays where its book put it, right after the
  // row before it; the opening lines dated 1900-01-01 come first by their date. The lines reach
  // `visitor` one at a time on the calling thread, which must not use the group meanwhile; a book
  // runs at most a few hundred lines ahead of them. When the visitor returns false (or throws,
  // which is a warning naming the line's book) every book stops at its next line. Each book's
  // snapshot ends after its lines, on every path. A Books that names a book more than once (and a
  // Books of one book) walks its books one after another instead, each in its own order, handing
  // the lines on on the book's thread while the caller waits: one book cannot walk twice at once.
  //
  // Gives the total as Dev::GetLines does (the figure, or the amounts handed on when the visitor
  // stopped the walk, `*stopped` then true); the books' warnings, with their names, go to
  // `*warnings` in the order of the Books. Once only.
  Money Walk(const ReportLineVisitor& visitor, std::vector<std::string>* warnings,
             bool* stopped = nullptr);

 private:
  Money WalkInTurn(const ReportLineVisitor& visitor, std::vector<std::string>* warnings,
                   bool* stopped);
  Money WalkMerged(const ReportLineVisitor& visitor, std::vector<std::string>* warnings,
                   bool* stopped);
  void EndSnapshots();

  Group& group_;
  ReportRequest request_;
  std::vector<BookTerm> terms_;
  std::vector<size_t> books_;   // by term
  std::vector<char> held_;      // by group book: its snapshot is held (each book sets its own)
  std::vector<Money> figures_;  // by term
  Money figure_;
  std::string error_;
  bool walked_ = false;
};

// A line of book `book` as a group walk hands it on: named, and for a subtracted book its
// contribution negated and the sign of its part turned.
ReportLine BookLine(const ReportLine& line, const std::string& book, bool subtract);

// The group's trial balance: each book's (Dev::GetTrialBalance with `options`, the books read at
// once) added together subject by subject over the union of their charts, the figures of a
// subtracted book taken away; the rows in code order, each placed in the union's code tree as a
// chart places its codes, the side columns and the footer made from the summed balances. `books`
// empty reads every book. Nothing, with the reason naming the book in `*error` (required), when
// a book gives no trial balance, or when Books names no book of the group.
std::optional<TrialBalance> GetGroupTrialBalance(Group& group, const TrialBalanceOptions& options,
                                                 std::string_view books, CaughtError* error);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_GROUP_REPORT_H_
