// Check formulas (审核公式): what a template states must hold between its cells, checked by every
// fill after its figures.
//
//   =审核(C25 = G25, "资产总计应等于负债和所有者权益总计")
//   =审核(C35 = 期末("1001+1002+1012") - 期初("1001+1002+1012"),
//   "现金净增加额应等于货币资金的变动") =审核(C7 >= 0)
//
// A check formula compares two sides, each cell arithmetic as any formula cell holds it (figure
// calls, numbers, + - * /, cells, SUM), with one of =, <>, <, >, <= and >=; a quoted text after
// a comma says what the check means. It stands in a cell of its own, in a CSV template or in a
// workbook (as a formula or as a text that begins with "="), and that cell shows its result in
// the filled report: "通过" when it holds, "不通过：差额 100.00" when it does not. Its figure
// calls are requests of the template like every other, asked for in the same one call; a formula
// that refers to a check's cell finds text there.
//
// A check that does not hold is a warning of the fill that names its cell, what it means, both
// sides with their values and the difference; a side that cannot be computed (a division by
// zero, a cell of text) makes the check fail with the reason. Checks are computed exactly, in
// Money, as the cells are.
#ifndef TALLYWEAVE_TEMPLATE_CHECK_FORMULA_H_
#define TALLYWEAVE_TEMPLATE_CHECK_FORMULA_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/dev.h"
#include "tallyweave/money.h"
#include "template/cell_names.h"
#include "template/expression.h"
#include "template/report_grid.h"

namespace tallyweave::templates {

class Template;
class TemplateSheets;
class TemplateFormulas;

enum class Comparison { kEqual, kNotEqual, kLess, kGreater, kLessOrEqual, kGreaterOrEqual };

// "=", "<>", "<", ">", "<=" or ">=".
std::string_view ComparisonText(Comparison comparison);

struct CheckFormula {
  CellId cell;  // where it stands
  Expression left;
  Comparison comparison = Comparison::kEqual;
  Expression right;
  std::string left_text;    // each side as written, blanks at its ends left out: "C25"
  std::string right_text;   // "G25"
  std::string description;  // the quoted text; "" when there is none

  // "C25 = G25".
  std::string Statement() const {
    return left_text + " " + std::string(ComparisonText(comparison)) + " " + right_text;
  }
};

// Whether a formula cell's text is a check formula: "=审核(" (blanks allowed around the name).
bool IsCheckFormula(std::string_view text);

// Reads a check formula standing in `cell`; its figure calls go to `figures` as the arithmetic's
// do. On failure returns nothing and sets `*error` to the reason, ending with the character
// position where it was found.
std::optional<CheckFormula> ParseCheckFormula(std::string_view text, CellId cell,
                                              const FigureCallSink& figures, std::string* error);

// The result of one check formula in a fill.
struct CheckOutcome {
  bool holds = false;
  bool computed = false;  // both sides have a value (else `message` gives the reason)
  Money left;
  Money right;
  // When it does not hold: "bs.csv:C47: 资产总计应等于负债和所有者权益总计: C25 = G25 does not
  // hold: C25 is 17419489.3200, G25 is 17419389.3200, difference 100.0000".
  std::string message;
};

// What the check's cell shows once filled: "通过", "不通过：差额 100.00", or "无法审核" for a check
// whose sides cannot be computed.
std::string CheckCellText(const CheckOutcome& outcome);

// The grid's form of a check's result.
CheckCell CheckCellOf(const CheckFormula& check, const CheckOutcome& outcome);

// Computes every check formula of `tmpl` from the answers of its requests (after the formula
// cells, which the checks may refer to), by check.
std::vector<CheckOutcome> EvaluateChecks(const Template& tmpl,
                                         const std::vector<ReportAnswer>& answers);

// How `check` lists a check: "bs.csv:C47: checks C25 = G25: 资产总计应等于负债和所有者权益总计".
std::string DescribeCheck(const Template& tmpl, const CheckFormula& check);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_CHECK_FORMULA_H_
