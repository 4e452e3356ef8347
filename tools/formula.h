// Template formulas: a cell that begins with "=" asks for one figure, written as the figure type
// (a ReportDataType member name or number) and its arguments in parentheses: the subject code as
// a quoted text, then named arguments for any other GetReportData parameter.
//
//   =期末("1001+1002")
//   =本期("6001", M1=1, M2=3)
//   =借方("1002", Project="P01", isQuantity=true)
//
// Texts are in double quotes, a quote inside written twice (""); M1, M2 and YY take whole
// numbers; isQuantity, isIgnoreACL and isFCur2RMB take true or false. Blanks may stand between
// the parts.
#ifndef TALLYWEAVE_TOOLS_FORMULA_H_
#define TALLYWEAVE_TOOLS_FORMULA_H_

#include <optional>
#include <string>
#include <string_view>

#include "tallyweave/dev.h"

namespace tallyweave::tool {

struct Formula {
  ReportRequest request;  // dCN is left null
  bool has_M1 = false;    // M1 was named
  bool has_M2 = false;    // M2 was named
};

// A cell is a formula when its first character is "=".
inline bool IsFormula(std::string_view cell) { return !cell.empty() && cell.front() == '='; }

// Parses a formula cell. On failure returns nothing and sets `*error` to the reason, ending with
// the character position (counted in characters from 1) where the fault was found.
std::optional<Formula> ParseFormula(std::string_view cell, std::string* error);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_FORMULA_H_
