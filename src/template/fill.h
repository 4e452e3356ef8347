// Filling a template: FillTemplate checks its requests against the books, asks for every figure
// once, in one whole-report call (Dev::GetReport: one snapshot of the books), and computes the
// formula cells from the answers. The command's fill, the server's /api/fill, the C interface's
// tw_template_fill and through it Python's Books.fill all fill through it.
//
// A figure "fails" when asking for it showed a warning (the library reports every error it meets
// that way, and gives 0 without one only for a year that has no tables); the fill goes on, and
// the formula cells that depend on a failed figure are failed (CellValue) and named afterwards
// (FilledTemplate::DescribeFailed).
//
// After the cells, the template's check formulas (check_formula.h) are computed: a check that does
// not hold is a finding of the fill (FilledTemplate::checks), which leaves the figures as they are
// and which the callers report (the command exits 1).
//
// Where to grow: FillDefaults gives any request parameter to the figure calls that do not name it
// (a header of periods gives each column its months as it is read); FillOptions::checked is the
// one place between the check against the books and the figures; FillOptions::asking chooses how
// the figures are asked for.
#ifndef TALLYWEAVE_TEMPLATE_FILL_H_
#define TALLYWEAVE_TEMPLATE_FILL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "template/check_formula.h"
#include "template/figure_call.h"
#include "template/report_retry.h"
#include "template/template.h"
#include "template/template_formulas.h"

namespace tallyweave::templates {

class Group;
struct Answers;

// Request parameters for the figure calls that do not name them: `request` holds the values,
// `given` which of its fields count. A call's own arguments win, each field on its own.
struct FillDefaults {
  ReportRequest request;
  FieldSet given = 0;

  // The months of --months: M1 and M2 for the calls that do not name them (none when not given).
  static FillDefaults Months(std::optional<int16_t> M1, std::optional<int16_t> M2);
  // The request of `call` with these defaults where it names nothing; no connection is set.
  ReportRequest Apply(const FigureCall& call) const;
};

// The books that each thread of a parallel per-cell fill opens and gives to Create.
struct FillBooks {
  std::string connection_string;
  int year = 0;
  std::string like = "%";
  std::string brackets = "'";
};

struct FillOptions {
  FillDefaults defaults;
  // Check the requests against the books first (CheckTemplate); with `strict`, a finding refuses
  // the fill before any figure is asked for.
  bool check = true;
  bool strict = false;
  // Called once the check is done (or skipped), before any figure is asked for, with the
  // findings (which the fill also keeps).
  std::function<void(const std::vector<std::string>& findings)> checked;
  // Called with each warning of a request, in request order, once the figures are known; a
  // per-cell fill on one connection shows them through the thread's message box instead, as they
  // come.
  std::function<void(const std::string&)> warning;
  // Called as requests are done, with the count done and the total.
  std::function<void(size_t, size_t)> progress;
  // How a whole report whose connection was lost is asked again (GetReportRetrying); and further
  // connections the call may share the requests among (ReportOptions::workers).
  ReportRetry retry;
  std::vector<Connection*> workers;
  // How the figures are asked for: in one whole-report call, or each on its own with
  // GetReportData (each statement reading the books as they are then), on `connection` or, with
  // `jobs` above 1, on that many threads, each opening `books` itself.
  enum class Asking { kWholeReport, kPerCell } asking = Asking::kWholeReport;
  size_t jobs = 1;
  FillBooks books;
};

// A fill's result. `outcome` says how far it came; every vector is as far as it came.
struct FilledTemplate {
  enum class Outcome {
    kFilled,          // every formula cell computed (some may have failed)
    kCannotCheck,     // the books could not be read for the check: `message`
    kRefused,         // strict, and the check found something: `findings`
    kConnectionLost,  // the connection was lost under the whole-report call: `message`
    kBooksUnopened,   // a parallel per-cell fill could not open the books: `message`
    kCannotCompute,   // formula cells that cannot be computed: `errors`
  };
  Outcome outcome = Outcome::kFilled;
  std::string message;
  std::vector<std::string> findings;    // "bs.csv:B7: subject 9999 is not in the chart of 2024 ..."
  std::vector<ReportRequest> requests;  // by request: the template's, with the defaults applied
  std::vector<std::string> books;       // by request: its Books ("" for every book of the fill)
  std::vector<ReportAnswer> answers;    // by request
  // By request, for a group's fill: the books whose figure failed it (empty for one book).
  std::vector<std::vector<std::string>> failed_books;
  std::vector<CellValue> values;    // by formula cell
  std::vector<std::string> errors;  // "bs.csv:B7: division by zero", one per cell
  // The results of the template's check formulas, by check, once every cell is computed.
  std::vector<CheckOutcome> checks;
  // A per-cell fill that lost its connection: how many figures failed so, and the cause.
  size_t figures_lost = 0;
  CaughtError connection_failure;

  bool filled() const { return outcome == Outcome::kFilled; }
  // The formula cells that failed, in order.
  std::vector<size_t> FailedCells() const;
  // The warnings of every request, in request order.
  std::vector<std::string> Warnings() const;
  // The messages of the checks that do not hold, in order.
  std::vector<std::string> FailedChecks() const;
};

// Fills `tmpl` on `connection` through `dev` (whose thread context Create has made), as
// `options` say. A figure call that names Books reads books of a group, which one book does not
// have: its figure fails, with a warning that says so.
FilledTemplate FillTemplate(const Template& tmpl, Dev& dev, Connection& connection,
                            const FillOptions& options = {});

// Fills `tmpl` on the books of `group` (group.h): the check and the figures of every book at once
// (group_report.h), each figure call's figure the sum and difference of its Books' (every book's
// when it names none), as `options` say: their defaults, check, strict, checked, warning,
// progress and retry (its retries, pause and say, for each book on a fresh connection of its
// own); a group's figures are always asked for in whole-report calls. A book that cannot be
// opened stops the fill (kBooksUnopened), one whose connection is lost fails it
// (kConnectionLost), the message naming the book.
FilledTemplate FillTemplate(const Template& tmpl, Group& group, const FillOptions& options = {});

// The requests of `tmpl` with `defaults` applied, by request.
std::vector<ReportRequest> TemplateRequests(const Template& tmpl, const FillDefaults& defaults);
// The Books of the requests of `tmpl`, by request ("" for a call that names none).
std::vector<std::string> TemplateBooks(const Template& tmpl);

// Where a fill's findings and figures come from: the steps of FillTemplate around them, for one
// book and for a group. `check` gives the findings of the requests, or nothing with the reason;
// `fetch` the answers, or false with `filled`'s outcome and message set.
struct FigureSource {
  std::function<std::optional<std::vector<std::string>>(const FilledTemplate& filled,
                                                        std::string* error)>
      check;
  std::function<bool(FilledTemplate* filled, Answers* answers)> fetch;
};
FilledTemplate FillFrom(const Template& tmpl, const FigureSource& source,
                        const FillOptions& options);

// The months a fill used for the figure calls that name none: the fill's defaults, or where the
// fill gives none (or gives a month outside 1 to 12) the current month the library took, as the
// answers hold them. A month is nothing when no call takes it or no answer holds it (the year of
// those calls has no tables).
struct FillMonths {
  std::optional<int16_t> M1;
  std::optional<int16_t> M2;

  // "month 6", "months 1-3", "M1 4" (only one known); empty when neither is.
  std::string Describe() const;
};
FillMonths UsedMonths(const Template& tmpl, const FilledTemplate& filled);

// "3 figures failed: bs.csv:C7, C9, D12": the failed formula cells, the file named once, at most
// `listed` of them named and the rest counted ("… and 120 more"); empty when none failed.
std::string DescribeFailed(const Template& tmpl, const FilledTemplate& filled, size_t listed = 20);
// The same for cells named by the caller.
std::string DescribeFailedFigures(const std::vector<std::string>& cells,
                                  const std::string& file_name, size_t listed = 20);

// ---- The ways of asking for the figures of a list of requests (their dCN is not read) ----

// The answers of a list of requests, and when figures failed because the connection to the books
// failed (lost, the server shut down), the cause that the first of them met and how many failed
// so.
struct Answers {
  std::vector<ReportAnswer> answers;
  CaughtError connection_failure;
  size_t figures_lost = 0;
};

// Each request on its own with GetReportData on `connection` (the Dev's thread context made by
// Create); warnings go on to the thread's message box and into the answers. `progress` is called
// after each figure with the count done and the total.
Answers FetchFigures(const std::vector<ReportRequest>& requests, Dev& dev, Connection& connection,
                     const std::function<void(size_t, size_t)>& progress = {});

// The whole report in one call on `connection` (Dev::GetReport). The warnings are handed to
// `warning` once the call is done, in the order of the requests that gave them. When the
// connection is lost under the call, the report is asked for again as `retry` says; when that
// fails too, `*error` (when given) names the cause, every answer is failed and no warning is
// handed on.
Answers FetchReport(const std::vector<ReportRequest>& requests, Dev& dev, Connection& connection,
                    const std::function<void(const std::string&)>& warning,
                    const std::function<void(size_t, size_t)>& progress = {},
                    const std::vector<Connection*>& workers = {}, const ReportRetry& retry = {},
                    CaughtError* error = nullptr);

// The requests as FetchFigures asks for them, on `jobs` threads at once (at least one). Each
// thread opens its own connection and makes its own Dev and thread context from `books`, with the
// calling thread's clock (`current_month`, which must be safe to call from any thread), a message
// box of its own and no event processing, and takes the next request not yet taken; the answers
// are those FetchFigures gives. The warnings are handed to `warning` on the calling thread once
// every request is done, in request order, so the output does not depend on the threads.
// `progress` is called (from any thread, one call at a time) after each figure. False, with
// `*error` set, when the books cannot be opened.
bool FetchFiguresParallel(const std::vector<ReportRequest>& requests, const FillBooks& books,
                          size_t jobs, const std::function<void(const std::string&)>& warning,
                          const std::function<void(size_t, size_t)>& progress, std::string* error,
                          Answers* results);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_FILL_H_
