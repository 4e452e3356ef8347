// Cell arithmetic for templates: a formula that combines figure calls, numbers, the four
// operators, cell references and SUM is parsed into an Expression and evaluated exactly in Money.
//
//   =期末("1001") + 期末("1002")
//   =-(B2 - $C$2) * 2 / 3
//   =SUM(B2:B9, 'Other sheet'!B2, 期末("2202"))
//
// A name other than SUM (or a whole number, a figure type given by its number) followed by a
// parenthesised list is a figure call, read by the figure-call grammar (figure_call.h) and handed
// to the caller's FigureCallSink, which returns the handle by which evaluation later asks for its
// value.
//
// Numbers are decimals with at most four places that are not zero ("1.50000" is fine, "0.00125"
// is refused, since rounding a typed rate would change its meaning silently); an exponent is
// allowed ("1.5E3"). Every intermediate result is a Money: a product or a quotient is computed
// exactly in 128 bits and rounded to four decimals, halves to the even neighbour, one operator
// at a time from left to right, so `B2*125/100000` keeps all digits until the division. A result
// outside Money's range is an error, never a wrapped number.
//
// Parsing is linear in the formula's length. Parentheses and SUM may nest kMaxNesting deep; a
// deeper formula is refused, so no formula can exhaust the stack. Evaluation follows references
// with a stack of its own, so a long chain of cells referring to each other is safe too.
#ifndef TALLYWEAVE_TEMPLATE_EXPRESSION_H_
#define TALLYWEAVE_TEMPLATE_EXPRESSION_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/money.h"
#include "template/cell_names.h"
#include "template/figure_call.h"

namespace tallyweave::templates {

// How deep parentheses and SUM may nest in one formula.
inline constexpr int kMaxNesting = 64;

// Takes each figure call of a formula as the parser reads it, such as `期末("1001", M1=1)`, and
// gives the handle by which the evaluation asks for its value (a request's index); nothing, with
// `*error` set, refuses the call. An empty sink refuses every figure call: a formula of the
// spreadsheet's holds none.
using FigureCallSink =
    std::function<std::optional<size_t>(const FigureCall& call, std::string* error)>;

// A parsed formula. Immutable after parsing; copyable and movable; safe to share between
// threads for reading.
class Expression {
 public:
  // Parses `formula`, with or without its leading "=". On failure returns nothing and sets
  // `*error` to the reason, ending with the character position (counted in characters from 1 in
  // the text as given) where the fault was found.
  // `*fault_column`, when given, is set to that position too.
  static std::optional<Expression> Parse(std::string_view formula, const FigureCallSink& figures,
                                         std::string* error, size_t* fault_column = nullptr);

  // True when the formula holds at least one figure call. In a workbook such a formula is ours
  // and becomes a number; one without is left to the spreadsheet.
  bool has_figure_call() const { return figure_calls_ > 0; }
  // The handles of its figure calls, in the order they stand.
  std::vector<uint32_t> FigureHandles() const {
    std::vector<uint32_t> handles;
    for (const Node& node : nodes_) {
      if (node.op == Op::kFigure) handles.push_back(node.first);
    }
    return handles;
  }

  // One operand that refers to cells: a cell, or a rectangle of them in SUM.
  struct Reference {
    std::optional<std::string> sheet;  // the sheet named before "!", empty for the own sheet
    CellPosition first;                // top left
    CellPosition last;                 // bottom right; equal to first for one cell
    bool range = false;                // written as a range ("B2:B2" is one)
  };
  const std::vector<Reference>& references() const { return references_; }

  // True when the formula only adds: its operands are figure calls and references, joined by "+"
  // or given to SUM, however nested ("=SUM(C5:E5)", "=C5+(D5+期末(\"1001\"))"), with no number,
  // sign, "-", "*" or "/". Such a cell's lines are its operands' lines, all of them.
  bool IsPlainSum() const {
    for (const Node& node : nodes_) {
      if (node.op == Op::kNumber || node.op == Op::kNegate) return false;
      if (node.op != Op::kChain) continue;
      for (uint32_t i = 0; i < node.count; ++i) {
        if (links_[node.first + i].op != '+') return false;
      }
    }
    return !nodes_.empty();
  }

 private:
  friend class ExpressionParser;
  friend class Evaluator;

  enum class Op : uint8_t { kNumber, kFigure, kReference, kNegate, kChain, kSum };
  struct Node {
    Op op = Op::kNumber;
    uint32_t first = 0;  // kFigure: handle; kReference: index in references_; kNegate: operand;
                         // kChain, kSum: first index in links_
    uint32_t count = 0;  // kChain, kSum: number of links
    Money number;        // kNumber
  };
  // One operand of a chain (a + b - c, a * b / c) or one argument of SUM.
  struct Link {
    char op = '+';  // '+', '-', '*' or '/'; the first link of a chain and SUM's links carry '+'
    uint32_t node = 0;
  };

  std::vector<Node> nodes_;  // the root is the last node
  std::vector<Link> links_;
  std::vector<Reference> references_;
  size_t figure_calls_ = 0;
};

// What a cell holds, as the resolver reports it.
struct CellContent {
  enum class Kind {
    kEmpty,     // counts as 0
    kNumber,    // `number`
    kText,      // an error where a number is needed; skipped by SUM of a reference or range
    kFormula,   // `formula`, evaluated in turn
    kOutside,   // not part of the sheet: an error wherever it is referred to
    kUnusable,  // `reason` says why, e.g. "holds the error value #N/A"
  };
  Kind kind = Kind::kEmpty;
  Money number;
  const Expression* formula = nullptr;  // owned by the resolver, alive through the evaluation
  std::string reason;
};

// The cells that formulas refer to. Implemented by the caller over a CSV grid or a workbook.
class CellResolver {
 public:
  virtual ~CellResolver() = default;
  // The sheet that a reference names before "!"; empty when there is none.
  virtual std::optional<uint32_t> FindSheet(std::string_view name) const = 0;
  // The name of a sheet, for messages.
  virtual std::string SheetName(uint32_t sheet) const = 0;
  // The content of one cell.
  virtual CellContent Cell(CellId cell) const = 0;
  // One past the last row and column in use: every cell at or past either is empty or outside,
  // so a range is walked only up to them.
  virtual CellPosition Extent(uint32_t sheet) const = 0;
};

// Returns the value of a figure call by its handle, or nothing with `*error` set.
using FigureValues = std::function<std::optional<Money>(size_t handle, std::string* error)>;

// An evaluation error, with the cell where it arose (the formula cell whose operator, figure or
// reference failed, not the cell that was asked for when that one merely depends on it).
struct EvaluationError {
  CellId cell;
  std::string message;  // without the cell, e.g. "division by zero"
};

// Evaluates formula cells over a resolver, remembering every cell it has computed, so that a
// cell that many formulas refer to is computed once. Holds references to the resolver and the
// figure values; both must outlive it. Not thread-safe: one Evaluator per thread.
class Evaluator {
 public:
  Evaluator(const CellResolver& cells, FigureValues figures);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // The value of `cell`: its formula's result, its number, or 0 when empty. On failure returns
  // nothing and sets `*error`. A reference cycle fails every cell on it with a message that
  // lists the cycle ("reference cycle B2 → C2 → B2").
  std::optional<Money> Evaluate(CellId cell, EvaluationError* error);
  // The value of `formula` as if it stood in `self` (its references without a sheet are to
  // self's sheet), the formula cells it refers to computed first and remembered; `self` itself is
  // not. On failure returns nothing and sets `*error`. A check formula is computed so.
  std::optional<Money> EvaluateFormula(const Expression& formula, CellId self,
                                       EvaluationError* error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The formula a shared formula gives a cell `rows` below and `columns` right of its master:
// every relative part of a cell reference moves by that much ("$" parts stay). Texts in double
// quotes and sheet names in single quotes are kept. Empty, with `*error` set, when a reference
// would leave the grid.
std::optional<std::string> ShiftReferences(std::string_view formula, int64_t rows, int64_t columns,
                                           std::string* error);

// The formula without the "_xludf." that a spreadsheet puts before the names of functions it
// does not know ("_xludf.期末(...)" becomes "期末(...)"). Quoted texts and sheet names are kept.
std::string RemoveUdfPrefixes(std::string_view formula);

// The names that a formula calls: every name directly followed by "(" (blanks may stand
// between), in order, outside quoted texts and sheet names. "SUM(B2:B4) + 期末(\"1001\")" calls
// SUM and 期末. Whether a formula calls a figure type at all is told from these without parsing
// it, so that a formula of the spreadsheet's own (ROUND, IF, ...) can be told from a malformed
// one of ours.
std::vector<std::string_view> CalledNames(std::string_view formula);

// A number written as a formula writes one ("12", "-0.5", "+.25", "1.5E3"), with at most four
// decimals that are not zero; empty for anything else, including a number with more decimals.
std::optional<Money> ParseExactNumber(std::string_view text);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_EXPRESSION_H_
