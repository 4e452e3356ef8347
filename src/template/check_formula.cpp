// Check formulas: the reader, which finds the comparison and the description and hands each side
// to the arithmetic's parser, and the evaluation after a fill's figures.
#include "template/check_formula.h"

#include <fmt/format.h>

#include <utility>

#include "support/text.h"
#include "template/formula_scanner.h"
#include "template/report_writers.h"
#include "template/template.h"
#include "template/template_formulas.h"

namespace tallyweave::templates {
namespace {

// Recognises a check by its leading name, splits its text at the top-level comparison and comma,
// and parses each side as an ordinary Expression into a CheckFormula. Parsing relies on the
// recognition having succeeded, since it steps over the name without looking at it again. After a
// fill, the template's checks are computed in order with one evaluator, giving one CheckOutcome
// per check at the same index, which is how a grid pairs results with cells. A side without a
// value ends that check only, not the ones after it.
constexpr std::string_view kCheckName = "审核";

size_t SkipBlanks(std::string_view text, size_t at) { return SkipFormulaBlanks(text, at); }

// The character position (from 1) of byte `offset` of `text`.
size_t Column(std::string_view text, size_t offset) {
  // Offsets are bytes while messages count characters: in "=审核(C25" the parenthesis is byte 7 but
  // character 4. An offset at or past the end gives the position just after the last character.
  return support::CountCodePoints(text.substr(0, std::min(offset, text.size()))) + 1;
}

// Where the comparison, the comma and the closing parenthesis of a check stand.
struct Parts {
  size_t open = 0;  // "("
  // All positions here are byte offsets into the whole text; npos means not found yet.
  size_t comparison = std::string_view::npos;
  size_t comparison_size = 0;
  Comparison kind = Comparison::kEqual;
  size_t comma = std::string_view::npos;
  size_t close = std::string_view::npos;  // ")"
};

}  // namespace

std::string_view ComparisonText(Comparison comparison) {
  switch (comparison) {
    case Comparison::kEqual:
      return "=";
    case Comparison::kNotEqual:
      return "<>";
    case Comparison::kLess:
      return "<";
    case Comparison::kGreater:
      return ">";
    case Comparison::kLessOrEqual:
      return "<=";
    case Comparison::kGreaterOrEqual:
      return ">=";
  }
  // Reached only by a value outside the enumerators.
  return "=";
}

bool IsCheckFormula(std::string_view text) {
  size_t at = SkipBlanks(text, 0);
  if (at < text.size() && text[at] == '=') at = SkipBlanks(text, at + 1);
  // The size is in bytes, 6 for the two characters; substr stops at the end of a shorter text,
  // which then compares unequal.
  if (text.substr(at, kCheckName.size()) != kCheckName) return false;
  at = SkipBlanks(text, at + kCheckName.size());
  return at < text.size() && text[at] == '(';
}

// The outline first (the comparison, the comma, the end), outside quoted texts, quoted sheet
// names and parentheses; then each side by the arithmetic's parser, its fault placed in the
// whole text.
std::optional<CheckFormula> ParseCheckFormula(std::string_view text, CellId cell,
                                              const FigureCallSink& figures, std::string* error) {
  // Takes a byte offset and returns the empty result, so that a caller can report and leave in one
  // statement. `error` must not be null.
  const auto fail = [&](size_t at, std::string_view message) -> std::optional<CheckFormula> {
    *error = fmt::format("{} at character {}", message, Column(text, at));
    return std::nullopt;
  };
  Parts parts;
  size_t at = SkipBlanks(text, 0);
  if (at < text.size() && text[at] == '=') at = SkipBlanks(text, at + 1);
  // Nothing here tests for the name or the parenthesis, so call this only on text that
  // IsCheckFormula accepts.
  at = SkipBlanks(text, at + kCheckName.size());
  parts.open = at;
  // Counts the parentheses opened inside the check. Its own is left out, so a ")" met at depth 0
  // is the one that closes it.
  int depth = 0;
  for (size_t i = parts.open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const size_t end = QuotedRunEnd(text, i);
      if (end == std::string_view::npos) {
        return fail(i, c == '"' ? "unterminated quoted text" : "unterminated sheet name");
      }
      // `end` is one past the closing quote and the loop adds one, so reading resumes right after
      // the run.
      i = end - 1;
      continue;
    }
    if (c == '(') {
      ++depth;
      continue;
    }
    if (c == ')') {
      if (depth-- > 0) continue;
      parts.close = i;
      break;
    }
    // A comma or comparison sign inside parentheses, as in SUM(A1, B1), belongs to a side and is
    // left to the arithmetic's parser.
    if (depth > 0) continue;
    if (c == ',') {
      // Refuses a second comma as well as a comma before any comparison; a comma found therefore
      // implies a comparison found.
      if (parts.comma != std::string_view::npos || parts.comparison == std::string_view::npos) {
        return fail(i, "a check is a comparison and what it means: 审核(C25 = G25, \"...\")");
      }
      parts.comma = i;
      continue;
    }
    if (c != '=' && c != '<' && c != '>') continue;
    if (parts.comparison != std::string_view::npos || parts.comma != std::string_view::npos) {
      return fail(i, "a check makes one comparison");
    }
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    parts.comparison = i;
    parts.comparison_size = 1;
    // The two-character signs are tried first, as "<=" would otherwise be read as "<" followed by
    // a second comparison.
    if (c == '<' && next == '>') {
      parts.kind = Comparison::kNotEqual;
    } else if (c == '<' && next == '=') {
      parts.kind = Comparison::kLessOrEqual;
    } else if (c == '>' && next == '=') {
      parts.kind = Comparison::kGreaterOrEqual;
    } else {
      parts.kind = c == '='   ? Comparison::kEqual
                   : c == '<' ? Comparison::kLess
                              : Comparison::kGreater;
    }
    if (parts.kind != Comparison::kEqual && parts.kind != Comparison::kLess &&
        parts.kind != Comparison::kGreater) {
      parts.comparison_size = 2;
    }
    // Steps onto the second character of "<>", "<=" or ">=", so that the next turn does not take
    // it for another comparison.
    i += parts.comparison_size - 1;
  }
  // Also reached when an inner parenthesis stays open, as its missing partner uses up the check's
  // own.
  if (parts.close == std::string_view::npos) {
    return fail(text.size(), "expected \")\" to close the check");
  }
  if (const size_t rest = SkipBlanks(text, parts.close + 1); rest < text.size()) {
    return fail(rest, fmt::format("unexpected \"{}\" after the check",
                                  support::FirstCodePoint(text.substr(rest))));
  }
  if (parts.comparison == std::string_view::npos) {
    return fail(parts.open + 1, "a check compares two sides with =, <>, <, >, <= or >=");
  }

  CheckFormula check;
  check.cell = cell;
  check.comparison = parts.kind;
  const size_t right_begin = parts.comparison + parts.comparison_size;
  const size_t right_end = parts.comma != std::string_view::npos ? parts.comma : parts.close;
  // Half-open byte ranges: "=审核(C25 = G25)" has its sign at byte 12 and its end at 17, giving [8,
  // 12) and [13, 17).
  const std::pair<size_t, size_t> sides[] = {{parts.open + 1, parts.comparison},
                                             {right_begin, right_end}};
  for (size_t s = 0; s < 2; ++s) {
    const auto [begin, end] = sides[s];
    const std::string_view side = text.substr(begin, end - begin);
    const std::string_view written = TrimFormulaBlanks(side);
    // A missing left side is placed at the comparison, a missing right side at the comma or
    // closing parenthesis that ends it.
    if (written.empty()) return fail(s == 0 ? parts.comparison : end, "expected a side to compare");
    if (written.front() == '=')
      return fail(begin + (written.data() - side.data()), "a check makes one comparison");
    std::string reason;
    size_t column = 0;
    // The untrimmed side is parsed, so that the column counts from `begin`, blanks included; only
    // the stored text is trimmed.
    std::optional<Expression> parsed = Expression::Parse(side, figures, &reason, &column);
    if (!parsed) {
      // The arithmetic's message ends with its own position, in the side: the whole text's is
      // given instead.
      const size_t cut = reason.rfind(" at character ");
      *error = fmt::format("{} at character {}", reason.substr(0, cut),
                           Column(text, begin) + (column > 0 ? column - 1 : 0));
      return std::nullopt;
    }
    (s == 0 ? check.left : check.right) = std::move(*parsed);
    (s == 0 ? check.left_text : check.right_text) = std::string(written);
  }
  if (parts.comma != std::string_view::npos) {
    const std::string_view quoted =
        TrimFormulaBlanks(text.substr(parts.comma + 1, parts.close - parts.comma - 1));
    const size_t quoted_at = SkipBlanks(text, parts.comma + 1);
    // The quoted run must fill everything between the comma and the parenthesis, so text after the
    // closing quote is refused. Testing for empty first keeps front() valid.
    if (quoted.empty() || quoted.front() != '"' || QuotedRunEnd(quoted, 0) != quoted.size()) {
      return fail(quoted_at, "expected a quoted text that says what the check means");
    }
    // The bounds leave out the enclosing quotes: "a""b" is stored as a"b.
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
      check.description.push_back(quoted[i]);
      if (quoted[i] == '"') ++i;  // a doubled quote stands for one
    }
  }
  return check;
}

std::string CheckCellText(const CheckOutcome& outcome) {
  if (outcome.holds) return "通过";
  // Must come before the subtraction, as left and right are not set for a check without values.
  if (!outcome.computed) return "无法审核";
  // Left minus right, so 900 against 1000 differs by -100. When the difference does not fit in
  // Money, the cell says only that the check failed.
  const std::optional<Money> difference = outcome.left.TrySubtract(outcome.right);
  if (!difference) return "不通过";
  std::string shown = ShownFigure(*difference).value_or(difference->ToString());
  // A failed <>, < or > can have equal sides, so a zero difference is possible; an empty shown
  // figure is written as 0.00.
  return "不通过：差额 " + (shown.empty() ? std::string("0.00") : shown);
}

CheckCell CheckCellOf(const CheckFormula& check, const CheckOutcome& outcome) {
  return {CheckCellText(outcome), outcome.holds, check.description, check.Statement(),
          outcome.message};
}

std::vector<CheckOutcome> EvaluateChecks(const Template& tmpl,
                                         const std::vector<ReportAnswer>& answers) {
  const TemplateFormulas& formulas = tmpl.formulas();
  const FilledCells cells(formulas, tmpl.sheets(), answers);
  Evaluator evaluator(cells, cells.Figures());
  std::vector<CheckOutcome> outcomes;
  // Each turn of the loop adds exactly one outcome, failed or not, since callers match outcomes to
  // checks by index.
  outcomes.reserve(formulas.checks().size());
  for (const CheckFormula& check : formulas.checks()) {
    CheckOutcome outcome;
    const std::string head =
        fmt::format("{}:{}: {}{}", tmpl.name(), tmpl.CellLabel(check.cell),
                    check.description.empty() ? "" : check.description + ": ", check.Statement());
    EvaluationError error;
    const std::optional<Money> left = evaluator.EvaluateFormula(check.left, check.cell, &error);
    // The right side is skipped when the left has no value, so `error` still holds the left's
    // reason and the message names the side that failed.
    const std::optional<Money> right =
        left ? evaluator.EvaluateFormula(check.right, check.cell, &error) : std::nullopt;
    if (!left || !right) {
      outcome.message = fmt::format("{} cannot be checked: {}: {}", head,
                                    left ? check.right_text : check.left_text, error.message);
      outcomes.push_back(std::move(outcome));
      continue;
    }
    outcome.computed = true;
    outcome.left = *left;
    outcome.right = *right;
    // No tolerance is applied: 100.0001 = 100.0000 does not hold.
    switch (check.comparison) {
      case Comparison::kEqual:
        outcome.holds = *left == *right;
        break;
      case Comparison::kNotEqual:
        outcome.holds = *left != *right;
        break;
      case Comparison::kLess:
        outcome.holds = *left < *right;
        break;
      case Comparison::kGreater:
        outcome.holds = *left > *right;
        break;
      case Comparison::kLessOrEqual:
        outcome.holds = *left <= *right;
        break;
      case Comparison::kGreaterOrEqual:
        outcome.holds = *left >= *right;
        break;
    }
    if (!outcome.holds) {
      // The verdict comes from comparing, not subtracting, so it stands even when the difference
      // is out of range; only the message then lacks a figure.
      const std::optional<Money> difference = left->TrySubtract(*right);
      outcome.message = fmt::format(
          "{} does not hold: {} is {}, {} is {}, difference {}", head, check.left_text,
          left->ToString(), check.right_text, right->ToString(),
          difference ? difference->ToString() : std::string("beyond the range of money"));
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

std::string DescribeCheck(const Template& tmpl, const CheckFormula& check) {
  // Needs no answers or outcome, so a check can be listed without a fill.
  return fmt::format("{}:{}: checks {}{}", tmpl.name(), tmpl.CellLabel(check.cell),
                     check.Statement(), check.description.empty() ? "" : ": " + check.description);
}

}  // namespace tallyweave::templates
