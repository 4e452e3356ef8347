// Filling a report template: every formula cell of a CSV template becomes the figure it asks
// for; every other cell stays as it is.
#ifndef TALLYWEAVE_TOOLS_FILL_H_
#define TALLYWEAVE_TOOLS_FILL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formula.h"
#include "report_output.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"

namespace tallyweave::tool {

struct FormulaCell {
  size_t row = 0;
  size_t column = 0;
  Formula formula;
};

struct FillPlan {
  ReportGrid grid;                    // the template, formula cells holding their formula text
  std::vector<FormulaCell> formulas;  // in reading order
};

// Reads a template. Returns the plan, or nothing with one message per fault in `errors`, each
// naming the file and, for a malformed formula, its cell ("books.csv:B7: ...").
std::optional<FillPlan> PlanFill(std::string_view template_text, const std::string& file_name,
                                 std::vector<std::string>* errors);

struct FillMonths {
  std::optional<int16_t> M1;  // given to formulas that do not name M1
  std::optional<int16_t> M2;  // given to formulas that do not name M2
};

// Asks for every figure of the plan on `connection` (the Dev's thread context must already be
// made by Create) and stores it in the grid. `progress` is called after each figure with the
// count done and the total.
void RunFill(FillPlan& plan, Dev& dev, Connection& connection, const FillMonths& months,
             const std::function<void(size_t, size_t)>& progress = {});

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_FILL_H_
