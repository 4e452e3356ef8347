// Filling a report template. A template is read into its requests and the formula cells over
// them (TemplateFormulas); the requests' figures are asked for, each once, and the formula cells
// computed from them. A CSV template's cells beginning with "=" are its formula cells; every
// other cell stays as it is. A figure "fails" when asking for it showed a warning (the library
// reports every error it meets through the message box, and gives 0 without one only for a year
// that has no tables); the fill goes on, and the cells that depend on a failed figure are named
// afterwards.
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
#include "template/figure_call.h"
#include "template/report_grid.h"
#include "template/report_retry.h"
#include "template/template_formulas.h"

namespace tallyweave::templates {

struct FillPlan {
  ReportGrid grid;            // the template; its figure cells hold their formula text
  TemplateFormulas formulas;  // formula cell i is the grid's figure i
};

// Reads a CSV template. Returns the plan, or nothing with one message per fault in `errors`, each
// naming the file and, for a malformed formula, its cell ("books.csv:B7: ...").
// The plan takes about the template's size again, plus a few bytes per cell.
std::optional<FillPlan> PlanFill(std::string_view template_text, const std::string& file_name,
                                 std::vector<std::string>* errors);

struct FillMonths {
  std::optional<int16_t> M1;  // given to formulas that do not name M1
  std::optional<int16_t> M2;  // given to formulas that do not name M2
};

// The request of entry `index` of the table, with the template's months where its formula names
// none; no connection is set.
ReportRequest RequestWithMonths(const FormulaTable& requests, size_t index,
                                const FillMonths& months);

// Asks for the figure of every request on `connection` (the Dev's thread context must already
// be made by Create), with the template's months where a request names none. Warnings go on to
// the thread's message box. `progress` is called after each figure with the count done and the
// total.
FigureResults FetchFigures(const FormulaTable& requests, Dev& dev, Connection& connection,
                           const FillMonths& months,
                           const std::function<void(size_t, size_t)>& progress = {});

// Asks for the figures of every request in one whole-report call on `connection` (Dev::GetReport:
// one snapshot of the books for the whole report), with the template's months where a request
// names none. The figures are those FetchFigures gives. The warnings are handed to `warning` once
// the call is done, in the order of the requests that gave them. `progress` is called after each
// figure with the count done and the total. `workers` are further connections to the same books
// that the call may share the requests among (see ReportOptions::workers). When the connection
// is lost under the call, the report is asked for again as `retry` says (GetReportRetrying, with
// the same workers); when that fails too, `*error` (when given) names the cause, every figure is
// failed and no warning is handed on.
FigureResults FetchReport(const FormulaTable& requests, Dev& dev, Connection& connection,
                          const FillMonths& months,
                          const std::function<void(const std::string&)>& warning,
                          const std::function<void(size_t, size_t)>& progress = {},
                          const std::vector<Connection*>& workers = {},
                          const ReportRetry& retry = {}, CaughtError* error = nullptr);

// The books a parallel fill reads: what each of its threads opens and gives to Create.
struct FillBooks {
  std::string connection_string;
  int year = 0;
  std::string like = "%";
  std::string brackets = "'";
};

// Asks for the figures as FetchFigures does, on `jobs` threads at once (at least one). Each thread
// opens its own connection and makes its own Dev and thread context from `books`, with the
// calling thread's clock (`current_month`, which must be safe to call from any thread), a message
// box of its own and no event processing, and takes the next request not yet taken; the figures
// are those FetchFigures gives. The warnings are handed to `warning` on the calling thread once
// every request is done, in the order of the requests that gave them, so the output does not
// depend on the threads. `progress` is called (from any thread, one call at a time) after each
// figure. Returns false with `*error` set when the books cannot be opened.
bool FetchFiguresParallel(const FormulaTable& requests, const FillBooks& books, size_t jobs,
                          const FillMonths& months,
                          const std::function<void(const std::string&)>& warning,
                          const std::function<void(size_t, size_t)>& progress, std::string* error,
                          FigureResults* results);

// A CSV template filled: the grid's figures computed, the cells that failed, the cells that could
// not be computed.
struct GridFill {
  std::vector<size_t> failed;       // figures of the grid that depend on a failed figure
  std::vector<std::string> errors;  // one message per cell, "bs.csv:B7: division by zero"
};

// Computes every formula cell of the plan from the figures of its requests and stores it in the
// grid. Over a CSV grid, the sheet is its rows and the columns of its widest row: a reference
// past them is an error, a cell inside that a short row lacks is empty. A cell whose text is a
// number (as a formula writes one) counts as that number; every other text is text.
GridFill EvaluateGrid(FillPlan& plan, const FigureResults& figures, const std::string& file_name);

// "3 figures failed: bs.csv:C7, C9, D12": the failed figures' cells, the file named once. At most
// `listed` cells are named; the rest are counted ("… and 120 more").
std::string DescribeFailedFigures(const ReportGrid& grid, const std::vector<size_t>& failed,
                                  const std::string& file_name, size_t listed = 20);
// The same for cells named by the caller ("资产负债表!C7").
std::string DescribeFailedFigures(const std::vector<std::string>& cells,
                                  const std::string& file_name, size_t listed = 20);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_FILL_H_
