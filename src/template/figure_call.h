// Figure calls: the part of the formula grammar that asks for one figure, written as the figure
// type (a ReportDataType member name or number) and its arguments in parentheses: the subject
// code as a quoted text, then keyword arguments for any other GetReportData parameter.
//
//   =期末("1001+1002")
//   =本期("6001", M1=1, M2=3)
//   =借方("1002", Project="P01", isQuantity=true)
//   =期末("1122", Books="总公司", Company="C-华东")
//
// Texts are in double quotes, a quote inside written twice (""); M1, M2 and YY take whole
// numbers; isQuantity, isIgnoreACL and isFCur2RMB take true or false. Blanks (spaces and tabs)
// may stand between the parts. A figure call stands alone in a formula cell, or as an operand of
// the cell arithmetic (expression.h), which reads it with the same grammar.
//
// The keyword arguments are the request fields (request_fields.h), looked up by name, and Books,
// which does not set a request parameter: the books of a group that the figure is read from, a
// name or a sum and difference of names (book_names.h); a call without it reads every book of
// the fill (the one book, or the sum over a group's). A keyword of another kind is read in
// FigureCallParser::Keyword into FigureCall, and every reader of figure calls takes it.
#ifndef TALLYWEAVE_TEMPLATE_FIGURE_CALL_H_
#define TALLYWEAVE_TEMPLATE_FIGURE_CALL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tallyweave/dev.h"
#include "template/request_fields.h"

namespace tallyweave::templates {

// One figure call as written: the request it makes and which parameters it names (the others
// keep their defaults, which a fill may give: FillDefaults).
struct FigureCall {
  ReportRequest request;  // dCN is left null
  FieldSet named = 0;     // the fields named by a keyword argument (never Sid or rdt)
  std::string books;      // Books as BooksText writes it; empty: every book of the fill

  bool Names(std::string_view field) const { return (named & FieldBit(field)) != 0; }
};

// A cell is a formula when its first character is "=".
inline bool IsFormula(std::string_view cell) { return !cell.empty() && cell.front() == '='; }

// Reads a formula cell that is one figure call ("=期末(...)"). On failure returns nothing and
// sets `*error` to the reason, ending with the character position (counted in characters from 1)
// where the fault was found; that position also goes to `*fault_column` when it is given.
std::optional<FigureCall> ParseFigureCall(std::string_view cell, std::string* error,
                                          size_t* fault_column = nullptr);

// Reads the figure call that fills bytes [begin, end) of `text` (from its type's name through
// its closing parenthesis), as the arithmetic reader finds one. On failure returns nothing and
// sets `*fault` to the byte offset in `text` of the fault and `*error` to the reason without a
// position.
std::optional<FigureCall> ReadFigureCall(std::string_view text, size_t begin, size_t end,
                                         size_t* fault, std::string* error);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_FIGURE_CALL_H_
