// Filling a report template: every formula cell of a CSV template becomes the figure it asks
// for; every other cell stays as it is. A figure "fails" when asking for it showed a warning (the
// library reports every error it meets through the message box, and gives 0 without one only for
// a year that has no tables); the fill goes on, and the failed figures are named afterwards.
#ifndef TALLYWEAVE_TOOLS_FILL_H_
#define TALLYWEAVE_TOOLS_FILL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formula.h"
#include "report_grid.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"

namespace tallyweave::tool {

struct FillPlan {
  ReportGrid grid;        // the template; its figure cells hold their formula text
  FormulaTable formulas;  // formula i is the formula of the grid's figure i
};

// Reads a template. Returns the plan, or nothing with one message per fault in `errors`, each
// naming the file and, for a malformed formula, its cell ("books.csv:B7: ...").
// The plan takes about the template's size again, plus a few bytes per cell.
std::optional<FillPlan> PlanFill(std::string_view template_text, const std::string& file_name,
                                 std::vector<std::string>* errors);

struct FillMonths {
  std::optional<int16_t> M1;  // given to formulas that do not name M1
  std::optional<int16_t> M2;  // given to formulas that do not name M2
};

// Asks for every figure of the plan on `connection` (the Dev's thread context must already be
// made by Create) and stores it in the grid. Warnings go on to the thread's message box.
// `progress` is called after each figure with the count done and the total. Returns the figures
// that failed, in order.
std::vector<size_t> RunFill(FillPlan& plan, Dev& dev, Connection& connection,
                            const FillMonths& months,
                            const std::function<void(size_t, size_t)>& progress = {});

// The books a parallel fill reads: what each of its threads opens and gives to Create.
struct FillBooks {
  std::string connection_string;
  int year = 0;
  std::string like = "%";
  std::string brackets = "'";
};

// Fills the plan as RunFill does, on `jobs` threads at once (at least one). Each thread opens its
// own connection and makes its own Dev and thread context from `books`, with the calling
// thread's clock (`current_month`, which must be safe to call from any thread), a message box of
// its own and no event processing, and takes the next cell not yet taken; the figures are those
// RunFill gives. The warnings are handed to `warning` on the calling thread once every cell
// is done, in the order of the cells that gave them, so the output does not depend on the
// threads. `progress` is called (from any thread, one call at a time) after each figure. Returns
// false with `*error` set when the books cannot be opened; the grid is then incomplete. The
// figures that failed go to `*failed`, in order, when it is given.
bool RunFillParallel(FillPlan& plan, const FillBooks& books, size_t jobs, const FillMonths& months,
                     const std::function<void(const std::string&)>& warning,
                     const std::function<void(size_t, size_t)>& progress, std::string* error,
                     std::vector<size_t>* failed = nullptr);

// "3 figures failed: bs.csv:C7, C9, D12": the failed figures' cells, the file named once. At most
// `listed` cells are named; the rest are counted ("… and 120 more").
std::string DescribeFailedFigures(const ReportGrid& grid, const std::vector<size_t>& failed,
                                  const std::string& file_name, size_t listed = 20);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_FILL_H_
