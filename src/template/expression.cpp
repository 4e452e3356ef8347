// Cell arithmetic: the formula parser, the exact Money operators and the evaluator that follows
// references with an explicit stack.
#include "template/expression.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "support/text.h"
#include "tallyweave/report_data_type.h"
#include "template/formula_scanner.h"

namespace tallyweave::templates {
namespace {

__extension__ typedef __int128 Int128;

constexpr int kMaxDecimals = 4;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The quotient n / d rounded to the nearest integer, halves to even; empty when it does not fit
// in 64 bits. `d` is not zero.
std::optional<int64_t> RoundedQuotient(Int128 n, Int128 d) {
  if (d < 0) {
    n = -n;
    d = -d;
  }
  Int128 q = n / d;
  const Int128 r = n % d;
  if (r != 0) {
    const Int128 twice = 2 * (r < 0 ? -r : r);
    if (twice > d || (twice == d && q % 2 != 0)) q += n < 0 ? -1 : 1;
  }
  if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(q);
}

std::optional<Money> Multiply(Money a, Money b) {
  const std::optional<int64_t> units =
      RoundedQuotient(static_cast<Int128>(a.units()) * b.units(), Money::kScale);
  if (!units) return std::nullopt;
  return Money::FromUnits(*units);
}

std::optional<Money> Divide(Money a, Money b) {
  const std::optional<int64_t> units =
      RoundedQuotient(static_cast<Int128>(a.units()) * Money::kScale, b.units());
  if (!units) return std::nullopt;
  return Money::FromUnits(*units);
}

// Walks a formula's text outside quoted texts and quoted sheet names, giving each run of name
// characters and "$" to `on_token`, which returns what to write in its place; everything else is
// copied as it stands.
template <typename OnToken>
bool RewriteTokens(std::string_view text, std::string* out, OnToken on_token) {
  out->clear();
  out->reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // A quoted run ends at the next lone quote of its kind; a doubled one stays inside.
      const size_t end = std::min(QuotedRunEnd(text, i), text.size());
      out->append(text.substr(i, end - i));
      i = end;
    } else if (IsNameChar(c) || c == '$') {
      size_t end = i;
      while (end < text.size() && (IsNameChar(text[end]) || text[end] == '$')) ++end;
      size_t next = end;
      while (next < text.size() && IsWhiteSpace(text[next])) ++next;
      const char follower = next < text.size() ? text[next] : '\0';
      if (!on_token(text.substr(i, end - i), follower, out)) return false;
      i = end;
    } else {
      out->push_back(c);
      ++i;
    }
  }
  return true;
}

}  // namespace

// The recursive-descent parser. Recursion happens only at parentheses and SUM, whose depth is
// bounded; chains of operators at one level are loops that build one n-ary node.
class ExpressionParser final : public FormulaScanner {
 public:
  ExpressionParser(std::string_view text, const FigureCallSink& figures)
      : FormulaScanner(text, Blanks::kWhiteSpace), figures_(figures) {}

  std::optional<Expression> Run(std::string* error, size_t* fault_column) {
    SkipBlanks();
    if (Peek() == '=') ++pos_;
    SkipBlanks();
    uint32_t root = 0;
    bool ok = false;
    if (pos_ >= text_.size()) {
      Fail(pos_, "empty formula");
    } else {
      const size_t start = pos_;
      ok = Additive(0, &root) && NotRange(root, start);
      if (ok) {
        SkipBlanks();
        if (pos_ < text_.size()) ok = Fail(pos_, Unexpected());
      }
    }
    if (!ok) {
      if (error) *error = Fault();
      if (fault_column) *fault_column = FaultColumn();
      return std::nullopt;
    }
    // A template may hold tens of thousands of formulas at once: no spare capacity is kept.
    expr_.nodes_.shrink_to_fit();
    expr_.links_.shrink_to_fit();
    expr_.references_.shrink_to_fit();
    return std::move(expr_);
  }

 private:
  using Op = Expression::Op;

  // Terms joined by "+" and "-".
  bool Additive(int depth, uint32_t* out) {
    return Joined(depth, out, '+', '-', &ExpressionParser::Multiplicative);
  }

  // Factors joined by "*" and "/".
  bool Multiplicative(int depth, uint32_t* out) {
    return Joined(depth, out, '*', '/', &ExpressionParser::Unary);
  }

  // Operands read by `operand` joined by the two operators of one level, as one chain; a range
  // cannot stand beside an operator.
  bool Joined(int depth, uint32_t* out, char first, char second,
              bool (ExpressionParser::*operand)(int, uint32_t*)) {
    std::vector<Expression::Link> links;
    size_t start = pos_;
    uint32_t node = 0;
    if (!(this->*operand)(depth, &node)) return false;
    for (;;) {
      SkipBlanks();
      const char op = Peek();
      if (op != first && op != second) break;
      if (links.empty()) {
        if (!NotRange(node, start)) return false;
        links.push_back({'+', node});
      }
      ++pos_;
      SkipBlanks();
      start = pos_;
      if (!(this->*operand)(depth, &node) || !NotRange(node, start)) return false;
      links.push_back({op, node});
    }
    *out = links.empty() ? node : Chain(links);
    return true;
  }

  // Any run of signs before an operand; a plus changes nothing, an odd number of minus signs
  // negates.
  bool Unary(int depth, uint32_t* out) {
    bool negate = false;
    bool signed_operand = false;
    for (;;) {
      SkipBlanks();
      if (Peek() == '-') {
        negate = !negate;
      } else if (Peek() != '+') {
        break;
      }
      signed_operand = true;
      ++pos_;
    }
    const size_t start = pos_;
    if (!Primary(depth, out)) return false;
    if (signed_operand && !NotRange(*out, start)) return false;
    if (negate) {
      Expression::Node node;
      node.op = Op::kNegate;
      node.first = *out;
      *out = Add(node);
    }
    return true;
  }

  bool Primary(int depth, uint32_t* out) {
    SkipBlanks();
    const size_t start = pos_;
    const char c = Peek();
    if (pos_ >= text_.size()) return Fail(pos_, "expected a number, a cell or a figure call");
    if (IsDigit(c) || (c == '.' && pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1]))) {
      return NumberOrNumberedFigure(out);
    }
    if (c == '(') {
      if (depth + 1 > kMaxNesting) return TooDeep(start);
      ++pos_;
      const size_t inner = pos_;
      if (!Additive(depth + 1, out)) return false;
      SkipBlanks();
      if (!Take(')')) return Fail(pos_, "expected \")\"");
      return NotRange(*out, inner);
    }
    if (c == '\'') {
      std::string sheet;
      if (!QuotedSheet(&sheet)) return false;
      if (!Take('!')) return Fail(pos_, "expected \"!\" after the sheet name");
      return Reference(std::move(sheet), out);
    }
    if (c == '"') return Fail(start, "a quoted text is not a number");
    if (!IsNameChar(c) && c != '$') return Fail(start, Unexpected());
    const std::string_view name = NameRun();
    if (Peek() == '!') {
      if (name.find('$') != std::string_view::npos) return Fail(start, "expected a sheet name");
      ++pos_;
      return Reference(std::string(name), out);
    }
    const size_t after_name = pos_;
    SkipBlanks();
    if (Peek() == '(') {
      if (EqualsIgnoringCase(name, "SUM")) return Sum(depth, start, out);
      return FigureCall(start, out);
    }
    pos_ = start;
    if (ReadCellName(name)) return Reference(std::nullopt, out);
    pos_ = after_name;
    return Fail(start, fmt::format("unknown name \"{}\"", name));
  }

  // A number, or a whole number directly followed by "(": a figure type given by its number.
  bool NumberOrNumberedFigure(uint32_t* out) {
    const size_t start = pos_;
    size_t i = pos_;
    std::string digits;  // mantissa digits without the point
    int64_t scale = 0;   // digits after the point
    bool point = false;
    for (; i < text_.size(); ++i) {
      if (IsDigit(text_[i])) {
        digits.push_back(text_[i]);
        if (point) ++scale;
      } else if (text_[i] == '.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    bool exponent = false;
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      size_t j = i + 1;
      bool negative = false;
      if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) negative = text_[j++] == '-';
      if (j < text_.size() && IsDigit(text_[j])) {
        exponent = true;
        int64_t e = 0;
        for (; j < text_.size() && IsDigit(text_[j]); ++j) {
          if (e < 1000000) e = e * 10 + (text_[j] - '0');
        }
        scale += negative ? e : -e;
        i = j;
      }
    }
    pos_ = i;
    if (!point && !exponent) {
      SkipBlanks();
      if (Peek() == '(') return FigureCall(start, out);
      pos_ = i;
    }
    // Trailing zeros of the mantissa carry no decimals.
    while (!digits.empty() && digits.back() == '0' && scale > 0) {
      digits.pop_back();
      --scale;
    }
    const std::string_view literal = text_.substr(start, i - start);
    if (scale > kMaxDecimals && digits.find_first_not_of('0') != std::string::npos) {
      return Fail(start, fmt::format("{} has more than {} decimals", literal, kMaxDecimals));
    }
    const std::optional<Money> value = Money::TryFromDecimalText(literal);
    if (!value) return Fail(start, fmt::format("{} is too large", literal));
    Expression::Node node;
    node.op = Op::kNumber;
    node.number = *value;
    *out = Add(node);
    return true;
  }

  // A cell or a range after its optional sheet prefix.
  bool Reference(std::optional<std::string> sheet, uint32_t* out) {
    const size_t start = pos_;
    const std::optional<CellNameParts> first = ReadCellName(NameRun());
    if (!first) return Fail(start, "expected a cell such as B2");
    Expression::Reference ref;
    ref.sheet = std::move(sheet);
    ref.first = ref.last = first->at;
    if (Peek() == ':') {
      ++pos_;
      const size_t second_start = pos_;
      const std::string_view second_name = NameRun();
      if (Peek() == '!' || Peek() == '\'') {
        return Fail(second_start, "a range cannot name a second sheet");
      }
      const std::optional<CellNameParts> second = ReadCellName(second_name);
      if (!second) return Fail(second_start, "expected a cell after \":\"");
      ref.range = true;
      ref.first = {std::min(first->at.row, second->at.row),
                   std::min(first->at.column, second->at.column)};
      ref.last = {std::max(first->at.row, second->at.row),
                  std::max(first->at.column, second->at.column)};
    }
    expr_.references_.push_back(std::move(ref));
    Expression::Node node;
    node.op = Op::kReference;
    node.first = static_cast<uint32_t>(expr_.references_.size() - 1);
    *out = Add(node);
    return true;
  }

  // SUM(argument, ...), where an argument is an expression, a cell or a range.
  bool Sum(int depth, size_t start, uint32_t* out) {
    if (depth + 1 > kMaxNesting) return TooDeep(start);
    ++pos_;  // "("
    std::vector<Expression::Link> links;
    SkipBlanks();
    if (Peek() == ')') return Fail(pos_, "SUM needs at least one argument");
    for (;;) {
      SkipBlanks();
      uint32_t node = 0;
      if (!Additive(depth + 1, &node)) return false;
      links.push_back({'+', node});
      SkipBlanks();
      if (Take(')')) break;
      if (!Take(',')) return Fail(pos_, "expected \",\" or \")\"");
    }
    const uint32_t first = static_cast<uint32_t>(expr_.links_.size());
    expr_.links_.insert(expr_.links_.end(), links.begin(), links.end());
    Expression::Node node;
    node.op = Op::kSum;
    node.first = first;
    node.count = static_cast<uint32_t>(links.size());
    *out = Add(node);
    return true;
  }

  // A figure call from `start` (its name) through the ")" that closes its list, read by the
  // figure-call grammar and handed to the caller's sink.
  bool FigureCall(size_t start, uint32_t* out) {
    ++pos_;  // "("
    int open = 1;
    while (open > 0) {
      if (pos_ >= text_.size()) return Fail(start, "expected \")\" to close the figure call");
      const char c = text_[pos_];
      if (c == '"') {
        const size_t end = SkipQuoted(pos_);
        if (end == std::string_view::npos) return Fail(pos_, "unterminated quoted text");
        pos_ = end;
        continue;
      }
      if (c == '(') ++open;
      if (c == ')') --open;
      ++pos_;
    }
    if (!figures_) return Fail(start, "not a figure call, in the figure call");
    size_t fault = 0;
    std::string reason;
    const std::optional<templates::FigureCall> call =
        ReadFigureCall(text_, start, pos_, &fault, &reason);
    if (!call) return Fail(fault, std::move(reason));
    const std::optional<size_t> handle = figures_(*call, &reason);
    if (!handle) return Fail(start, fmt::format("{}, in the figure call", reason));
    if (*handle > std::numeric_limits<uint32_t>::max()) {
      return Fail(start, "too many figure calls");
    }
    ++expr_.figure_calls_;
    Expression::Node node;
    node.op = Op::kFigure;
    node.first = static_cast<uint32_t>(*handle);
    *out = Add(node);
    return true;
  }

  // '...' with '' for a quote inside.
  bool QuotedSheet(std::string* out) {
    const size_t start = pos_;
    if (!Quoted('\'', out, "unterminated sheet name")) return false;
    if (out->empty()) return Fail(start, "empty sheet name");
    return true;
  }

  std::string_view NameRun() {
    const size_t start = pos_;
    while (pos_ < text_.size() && (IsNameChar(text_[pos_]) || text_[pos_] == '$')) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  uint32_t Chain(const std::vector<Expression::Link>& links) {
    Expression::Node node;
    node.op = Op::kChain;
    node.first = static_cast<uint32_t>(expr_.links_.size());
    node.count = static_cast<uint32_t>(links.size());
    expr_.links_.insert(expr_.links_.end(), links.begin(), links.end());
    return Add(node);
  }

  uint32_t Add(const Expression::Node& node) {
    expr_.nodes_.push_back(node);
    return static_cast<uint32_t>(expr_.nodes_.size() - 1);
  }

  // A range may stand only as an argument of SUM.
  bool NotRange(uint32_t node, size_t start) {
    const Expression::Node& n = expr_.nodes_[node];
    if (n.op == Op::kReference && expr_.references_[n.first].range) {
      return Fail(start, "a range can stand only in SUM");
    }
    return true;
  }

  bool TooDeep(size_t at) {
    return Fail(at, fmt::format("parentheses and SUM nest deeper than {} levels", kMaxNesting));
  }

  std::string Unexpected() const {
    const std::string_view rest = text_.substr(pos_);
    return fmt::format("unexpected \"{}\"", support::FirstCodePoint(rest));
  }

  const FigureCallSink& figures_;
  Expression expr_;
};

std::optional<Expression> Expression::Parse(std::string_view formula, const FigureCallSink& figures,
                                            std::string* error, size_t* fault_column) {
  return ExpressionParser(formula, figures).Run(error, fault_column);
}

// The evaluator's memory: each formula cell it has met, busy while its references are being
// computed, then done or failed; and the stack of cells waiting for their references.
struct Evaluator::State {
  State(const CellResolver& c, FigureValues f) : cells(c), figures(std::move(f)) {}

  enum class Status : uint8_t { kBusy, kDone, kFailed };
  struct Entry {
    Status status = Status::kBusy;
    Money value;
    uint32_t error = 0;  // index in errors when failed
  };
  // A formula cell whose references are being walked: `next` is the reference being looked at,
  // `row` and `column` the cell of a range reached so far.
  struct Frame {
    CellId cell;
    const Expression* formula = nullptr;
    size_t next = 0;
    bool walking = false;
    uint32_t sheet = 0;
    CellPosition end;  // one past the last row and column of the range, clipped to the extent
    CellPosition at;
  };

  static Frame NewFrame(CellId cell, const Expression* formula) {
    Frame frame;
    frame.cell = cell;
    frame.formula = formula;
    return frame;
  }

  static uint64_t Key(CellId id) {
    return (static_cast<uint64_t>(id.sheet) << 34) | (static_cast<uint64_t>(id.at.row) << 14) |
           id.at.column;
  }

  const CellResolver& cells;
  FigureValues figures;
  std::unordered_map<uint64_t, Entry> memo;
  std::vector<EvaluationError> errors;
  std::vector<Frame> stack;

  // How a cell is named in a message about a formula on sheet `from`.
  std::string Name(CellId cell, uint32_t from) const {
    if (cell.sheet == from) return CellName(cell.at);
    return QuoteSheetName(cells.SheetName(cell.sheet)) + "!" + CellName(cell.at);
  }

  uint32_t AddError(CellId cell, std::string message) {
    errors.push_back({cell, std::move(message)});
    return static_cast<uint32_t>(errors.size() - 1);
  }

  // The sheet a reference of a formula on `from` points into; empty when none has its name.
  std::optional<uint32_t> SheetOf(const Expression::Reference& ref, uint32_t from) const {
    if (!ref.sheet) return from;
    return cells.FindSheet(*ref.sheet);
  }

  // Moves `frame` to the next formula cell its references reach that has not been computed.
  // Returns false when its references are all done.
  bool NextPending(Frame& frame, CellId* pending) {
    const std::vector<Expression::Reference>& refs = frame.formula->references();
    while (frame.next < refs.size()) {
      const Expression::Reference& ref = refs[frame.next];
      if (!frame.walking) {
        const std::optional<uint32_t> sheet = SheetOf(ref, frame.cell.sheet);
        if (!sheet) {
          ++frame.next;  // reported when the formula is computed
          continue;
        }
        const CellPosition extent = cells.Extent(*sheet);
        frame.sheet = *sheet;
        frame.end = {std::min(ref.last.row + 1, extent.row),
                     std::min(ref.last.column + 1, extent.column)};
        frame.at = ref.first;
        frame.walking = true;
      }
      while (frame.at.row < frame.end.row && frame.at.column < frame.end.column) {
        const CellId cell{frame.sheet, frame.at};
        if (++frame.at.column >= frame.end.column) {
          frame.at.column = ref.first.column;
          ++frame.at.row;
        }
        const CellContent content = cells.Cell(cell);
        if (content.kind != CellContent::Kind::kFormula) continue;
        const auto found = memo.find(Key(cell));
        if (found != memo.end() && found->second.status != Status::kBusy) continue;
        *pending = cell;
        return true;
      }
      frame.walking = false;
      ++frame.next;
    }
    return false;
  }

  // Computes `root` and every formula cell it needs, depth first, without recursion.
  void Run(CellId root, const Expression* formula) {
    memo[Key(root)] = Entry{};
    stack.push_back(NewFrame(root, formula));
    while (!stack.empty()) {
      CellId pending;
      if (NextPending(stack.back(), &pending)) {
        const auto found = memo.find(Key(pending));
        if (found != memo.end()) {
          FailCycle(pending);
          continue;
        }
        memo[Key(pending)] = Entry{};
        const CellContent content = cells.Cell(pending);
        stack.push_back(NewFrame(pending, content.formula));
        continue;
      }
      const Frame& frame = stack.back();
      Entry& entry = memo[Key(frame.cell)];
      EvaluationError error;
      Money value;
      if (Compute(*frame.formula, frame.cell, &value, &error)) {
        entry.status = Status::kDone;
        entry.value = value;
      } else {
        entry.status = Status::kFailed;
        entry.error = AddError(error.cell, std::move(error.message));
      }
      stack.pop_back();
    }
  }

  // `again`, which is busy, was reached from the top of the stack: every cell on the stack
  // from `again` up is on a cycle and fails with it.
  void FailCycle(CellId again) {
    size_t from = stack.size() - 1;
    while (stack[from].cell != again) --from;
    // A long cycle is shown by its first cells and its last, which close it.
    const uint32_t sheet = again.sheet;
    const size_t length = stack.size() - from;
    std::string path;
    for (size_t i = from; i < stack.size(); ++i) {
      if (length > 10 && i == from + 8) {
        path += "… → ";
        i = stack.size() - 2;
      }
      path += Name(stack[i].cell, sheet) + " → ";
    }
    path += Name(again, sheet);
    if (length > 10) path += fmt::format(" ({} cells)", length);
    const uint32_t error = AddError(again, "reference cycle " + path);
    for (size_t i = from; i < stack.size(); ++i) {
      Entry& entry = memo[Key(stack[i].cell)];
      entry.status = Status::kFailed;
      entry.error = error;
    }
    stack.resize(from);
  }

  // The value of a formula whose referenced formula cells are all computed. Recurses along the
  // formula's nesting, which the parser bounds.
  bool Compute(const Expression& formula, CellId self, Money* out, EvaluationError* error) {
    return Value(formula, static_cast<uint32_t>(formula.nodes_.size() - 1), self, out, error);
  }

  bool Value(const Expression& formula, uint32_t index, CellId self, Money* out,
             EvaluationError* error) {
    const Expression::Node& node = formula.nodes_[index];
    switch (node.op) {
      case Expression::Op::kNumber:
        *out = node.number;
        return true;
      case Expression::Op::kFigure: {
        std::string reason;
        const std::optional<Money> value = figures ? figures(node.first, &reason) : std::nullopt;
        if (!value) return Fail(self, reason.empty() ? "the figure has no value" : reason, error);
        *out = *value;
        return true;
      }
      case Expression::Op::kReference:
        return ReferenceValue(formula.references_[node.first], self, false, out, error);
      case Expression::Op::kNegate: {
        Money operand;
        if (!Value(formula, node.first, self, &operand, error)) return false;
        const std::optional<Money> negated = Money().TrySubtract(operand);
        if (!negated) return Fail(self, "the result is out of range", error);
        *out = *negated;
        return true;
      }
      case Expression::Op::kChain: {
        Money acc;
        for (uint32_t i = 0; i < node.count; ++i) {
          const Expression::Link& link = formula.links_[node.first + i];
          Money operand;
          if (!Value(formula, link.node, self, &operand, error)) return false;
          if (i == 0) {
            acc = operand;
            continue;
          }
          std::optional<Money> result;
          switch (link.op) {
            case '+':
              result = acc.TryAdd(operand);
              break;
            case '-':
              result = acc.TrySubtract(operand);
              break;
            case '*':
              result = Multiply(acc, operand);
              break;
            default:
              if (operand.IsZero()) return Fail(self, "division by zero", error);
              result = Divide(acc, operand);
              break;
          }
          if (!result) return Fail(self, "the result is out of range", error);
          acc = *result;
        }
        *out = acc;
        return true;
      }
      case Expression::Op::kSum: {
        Money acc;
        for (uint32_t i = 0; i < node.count; ++i) {
          const Expression::Link& link = formula.links_[node.first + i];
          const Expression::Node& arg = formula.nodes_[link.node];
          Money operand;
          const bool ok =
              arg.op == Expression::Op::kReference
                  ? ReferenceValue(formula.references_[arg.first], self, true, &operand, error)
                  : Value(formula, link.node, self, &operand, error);
          if (!ok) return false;
          const std::optional<Money> result = acc.TryAdd(operand);
          if (!result) return Fail(self, "the result is out of range", error);
          acc = *result;
        }
        *out = acc;
        return true;
      }
    }
    return Fail(self, "unknown operation", error);
  }

  // The sum of the cells a reference covers. In SUM (`in_sum`) text is skipped as spreadsheets
  // skip it; elsewhere it is an error.
  bool ReferenceValue(const Expression::Reference& ref, CellId self, bool in_sum, Money* out,
                      EvaluationError* error) {
    const std::optional<uint32_t> sheet = SheetOf(ref, self.sheet);
    if (!sheet) return Fail(self, fmt::format("no sheet is named \"{}\"", *ref.sheet), error);
    for (const CellPosition corner : {ref.first, ref.last}) {
      const CellId cell{*sheet, corner};
      if (cells.Cell(cell).kind == CellContent::Kind::kOutside) {
        return Fail(self, fmt::format("{} is outside the sheet", Name(cell, self.sheet)), error);
      }
    }
    const CellPosition extent = cells.Extent(*sheet);
    const CellPosition end{std::min(ref.last.row + 1, extent.row),
                           std::min(ref.last.column + 1, extent.column)};
    Money acc;
    for (uint32_t row = ref.first.row; row < end.row; ++row) {
      for (uint32_t column = ref.first.column; column < end.column; ++column) {
        const CellId cell{*sheet, {row, column}};
        Money value;
        if (!CellValue(cell, self, in_sum, &value, error)) return false;
        const std::optional<Money> sum = acc.TryAdd(value);
        if (!sum) return Fail(self, "the result is out of range", error);
        acc = *sum;
      }
    }
    *out = acc;
    return true;
  }

  // One referenced cell as a number.
  bool CellValue(CellId cell, CellId self, bool in_sum, Money* out, EvaluationError* error) {
    const CellContent content = cells.Cell(cell);
    switch (content.kind) {
      case CellContent::Kind::kEmpty:
        *out = Money();
        return true;
      case CellContent::Kind::kNumber:
        *out = content.number;
        return true;
      case CellContent::Kind::kText:
        if (in_sum) {
          *out = Money();
          return true;
        }
        return Fail(self, fmt::format("{} holds text, not a number", Name(cell, self.sheet)),
                    error);
      case CellContent::Kind::kOutside:
        return Fail(self, fmt::format("{} is outside the sheet", Name(cell, self.sheet)), error);
      case CellContent::Kind::kUnusable:
        return Fail(self, fmt::format("{} {}", Name(cell, self.sheet), content.reason), error);
      case CellContent::Kind::kFormula: {
        const auto found = memo.find(Key(cell));
        if (found == memo.end() || found->second.status == Status::kBusy) {
          return Fail(self, fmt::format("{} was not computed", Name(cell, self.sheet)), error);
        }
        if (found->second.status == Status::kFailed) {
          *error = errors[found->second.error];
          return false;
        }
        *out = found->second.value;
        return true;
      }
    }
    return Fail(self, "unknown cell content", error);
  }

  static bool Fail(CellId cell, std::string message, EvaluationError* error) {
    error->cell = cell;
    error->message = std::move(message);
    return false;
  }
};

Evaluator::Evaluator(const CellResolver& cells, FigureValues figures)
    : state_(std::make_unique<State>(cells, std::move(figures))) {}

Evaluator::~Evaluator() = default;

std::optional<Money> Evaluator::Evaluate(CellId cell, EvaluationError* error) {
  State& s = *state_;
  const CellContent content = s.cells.Cell(cell);
  EvaluationError local;
  EvaluationError& out = error ? *error : local;
  switch (content.kind) {
    case CellContent::Kind::kEmpty:
      return Money();
    case CellContent::Kind::kNumber:
      return content.number;
    case CellContent::Kind::kText:
      State::Fail(cell, "the cell holds text, not a number", &out);
      return std::nullopt;
    case CellContent::Kind::kOutside:
      State::Fail(cell, "the cell is outside the sheet", &out);
      return std::nullopt;
    case CellContent::Kind::kUnusable:
      State::Fail(cell, "the cell " + content.reason, &out);
      return std::nullopt;
    case CellContent::Kind::kFormula:
      break;
  }
  if (s.memo.find(State::Key(cell)) == s.memo.end()) s.Run(cell, content.formula);
  const State::Entry& entry = s.memo[State::Key(cell)];
  if (entry.status == State::Status::kFailed) {
    out = s.errors[entry.error];
    return std::nullopt;
  }
  return entry.value;
}

// The formula cells its references reach are computed one by one (each remembered), then the
// formula itself over them.
std::optional<Money> Evaluator::EvaluateFormula(const Expression& formula, CellId self,
                                                EvaluationError* error) {
  State& s = *state_;
  for (const Expression::Reference& ref : formula.references()) {
    const std::optional<uint32_t> sheet = s.SheetOf(ref, self.sheet);
    if (!sheet) continue;  // reported when the formula is computed
    const CellPosition extent = s.cells.Extent(*sheet);
    for (uint32_t row = ref.first.row; row <= ref.last.row && row < extent.row; ++row) {
      for (uint32_t column = ref.first.column; column <= ref.last.column && column < extent.column;
           ++column) {
        const CellId cell{*sheet, {row, column}};
        if (s.memo.find(State::Key(cell)) != s.memo.end()) continue;
        const CellContent content = s.cells.Cell(cell);
        if (content.kind == CellContent::Kind::kFormula) s.Run(cell, content.formula);
      }
    }
  }
  EvaluationError local;
  Money value;
  if (!s.Compute(formula, self, &value, error ? error : &local)) return std::nullopt;
  return value;
}

namespace {

// For each byte of a formula, whether it stands in the argument list of a figure call, where a
// name is a keyword (M1=1) and never a cell.
std::vector<bool> InFigureCalls(std::string_view text) {
  std::vector<bool> inside(text.size(), false);
  std::vector<bool> open;  // per open parenthesis: whether it opens a figure call's arguments
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool in_call = std::find(open.begin(), open.end(), true) != open.end();
    if (c == '"' || c == '\'') {
      const size_t end = std::min(QuotedRunEnd(text, i), text.size());
      std::fill(inside.begin() + static_cast<std::ptrdiff_t>(i),
                inside.begin() + static_cast<std::ptrdiff_t>(end), in_call);
      i = end;
      continue;
    }
    if (IsNameChar(c) || c == '$') {
      size_t end = i;
      while (end < text.size() && (IsNameChar(text[end]) || text[end] == '$')) ++end;
      size_t next = end;
      while (next < text.size() && IsWhiteSpace(text[next])) ++next;
      std::fill(inside.begin() + static_cast<std::ptrdiff_t>(i),
                inside.begin() + static_cast<std::ptrdiff_t>(end), in_call);
      if (next < text.size() && text[next] == '(') {
        const std::string_view name = text.substr(i, end - i);
        const bool figure = ParseReportDataType(name).has_value() ||
                            name.find_first_not_of("0123456789") == std::string_view::npos;
        open.push_back(figure);
        inside[next] = in_call;
        i = next + 1;
        continue;
      }
      i = end;
      continue;
    }
    inside[i] = in_call;
    if (c == '(') open.push_back(false);
    if (c == ')' && !open.empty()) open.pop_back();
    ++i;
  }
  return inside;
}

}  // namespace

std::optional<std::string> ShiftReferences(std::string_view formula, int64_t rows, int64_t columns,
                                           std::string* error) {
  std::string out;
  const std::vector<bool> in_calls = InFigureCalls(formula);
  const bool ok =
      RewriteTokens(formula, &out, [&](std::string_view token, char follower, std::string* to) {
        // A keyword of a figure call (M1=1) is no cell.
        const size_t at = static_cast<size_t>(token.data() - formula.data());
        const std::optional<CellNameParts> name =
            follower == '(' || follower == '!' || in_calls[at] ? std::nullopt : ReadCellName(token);
        if (!name) {
          to->append(token);
          return true;
        }
        const int64_t row = name->at.row + (name->fixed_row ? 0 : rows);
        const int64_t column = name->at.column + (name->fixed_column ? 0 : columns);
        if (row < 0 || row >= kMaxRows || column < 0 || column >= kMaxColumns) {
          if (error) *error = fmt::format("{} moved by the shared formula leaves the sheet", token);
          return false;
        }
        if (name->fixed_column) to->push_back('$');
        to->append(ColumnName(static_cast<uint32_t>(column)));
        if (name->fixed_row) to->push_back('$');
        to->append(std::to_string(row + 1));
        return true;
      });
  if (!ok) return std::nullopt;
  return out;
}

std::string RemoveUdfPrefixes(std::string_view formula) {
  constexpr std::string_view kPrefix = "_xludf.";
  std::string out;
  RewriteTokens(formula, &out, [&](std::string_view token, char, std::string* to) {
    if (token.size() > kPrefix.size() &&
        EqualsIgnoringCase(token.substr(0, kPrefix.size()), kPrefix)) {
      token.remove_prefix(kPrefix.size());
    }
    to->append(token);
    return true;
  });
  return out;
}

std::vector<std::string_view> CalledNames(std::string_view formula) {
  std::vector<std::string_view> names;
  std::string unused;
  RewriteTokens(formula, &unused, [&](std::string_view token, char follower, std::string*) {
    if (follower == '(') names.push_back(token);
    return true;
  });
  return names;
}

// The same digits, point and exponent as a number in a formula, and an optional sign; the
// decimals are counted as the formula's parser counts them.
std::optional<Money> ParseExactNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::string digits;  // mantissa digits without the point
  int64_t scale = 0;   // digits after the point
  bool point = false;
  for (; i < text.size(); ++i) {
    if (IsDigit(text[i])) {
      digits.push_back(text[i]);
      if (point) ++scale;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    bool negative = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
    if (j >= text.size() || !IsDigit(text[j])) return std::nullopt;
    int64_t e = 0;
    for (; j < text.size() && IsDigit(text[j]); ++j) {
      if (e < 1000000) e = e * 10 + (text[j] - '0');
    }
    scale += negative ? e : -e;
    i = j;
  }
  if (i != text.size()) return std::nullopt;
  while (!digits.empty() && digits.back() == '0' && scale > 0) {
    digits.pop_back();
    --scale;
  }
  if (scale > kMaxDecimals && digits.find_first_not_of('0') != std::string::npos) {
    return std::nullopt;
  }
  return Money::TryFromDecimalText(text);
}

}  // namespace tallyweave::templates
