// Template formulas: reading a formula cell as one request or as arithmetic, and computing every
// formula cell from the figures of the requests.
#include "template/template_formulas.h"

#include <algorithm>
#include <set>
#include <utility>

namespace tallyweave::templates {

// Reads the cell as one figure call first, which most cells are; only a cell that is not one is
// read as arithmetic, whose figure calls the same grammar reads.
bool TemplateFormulas::Add(std::string_view text, std::string* error, const CallAdjust& adjust) {
  std::string single_error;
  size_t single_column = 0;
  if (std::optional<FigureCall> call = ParseFigureCall(text, &single_error, &single_column)) {
    if (adjust) adjust(*call);
    cells_.push_back(static_cast<uint32_t>(requests_.Add(*call)));
    return true;
  }
  const FigureCallSink calls = Sink(adjust);
  std::string arithmetic_error;
  size_t arithmetic_column = 0;
  std::optional<Expression> expression =
      Expression::Parse(text, calls, &arithmetic_error, &arithmetic_column);
  if (!expression) {
    *error = arithmetic_column > single_column ? arithmetic_error : single_error;
    return false;
  }
  cells_.push_back(kArithmetic | static_cast<uint32_t>(expressions_.size()));
  expressions_.push_back(std::move(*expression));
  return true;
}

FigureCallSink TemplateFormulas::Sink(const CallAdjust& adjust) {
  return [this, &adjust](const FigureCall& call, std::string*) {
    if (!adjust) return std::optional<size_t>(requests_.Add(call));
    FigureCall made = call;
    adjust(made);
    return std::optional<size_t>(requests_.Add(made));
  };
}

bool TemplateFormulas::AddCheck(std::string_view text, CellId cell, std::string* error,
                                const CallAdjust& adjust) {
  std::optional<CheckFormula> check = ParseCheckFormula(text, cell, Sink(adjust), error);
  if (!check) return false;
  checks_.push_back(std::move(*check));
  return true;
}

std::optional<size_t> TemplateFormulas::request(size_t cell) const {
  if (cells_[cell] & kArithmetic) return std::nullopt;
  return cells_[cell];
}

const Expression* TemplateFormulas::expression(size_t cell) const {
  if (!(cells_[cell] & kArithmetic)) return nullptr;
  return &expressions_[cells_[cell] & ~kArithmetic];
}

CellContent FilledCells::Cell(CellId cell) const {
  TemplateCell held = sheets_.Cell(cell);
  CellContent content;
  content.kind = held.kind;
  content.number = held.number;
  content.reason = std::move(held.reason);
  if (held.kind != CellContent::Kind::kFormula) return content;
  if (!held.formula_cell) {
    content.formula = held.formula;
    return content;
  }
  if (const std::optional<size_t> request = formulas_.request(*held.formula_cell)) {
    if (fail_failed_ && answers_[*request].failed) {
      content.kind = CellContent::Kind::kUnusable;
      content.reason = "depends on a figure that failed";
      return content;
    }
    content.kind = CellContent::Kind::kNumber;
    content.number = answers_[*request].value;
    return content;
  }
  content.formula = formulas_.expression(*held.formula_cell);
  return content;
}

FigureValues FilledCells::Figures() const {
  return [this](size_t request, std::string* error) -> std::optional<Money> {
    if (fail_failed_ && answers_[request].failed) {
      *error = "the figure failed";
      return std::nullopt;
    }
    return answers_[request].value;
  };
}

// Two rounds: the values, with every figure as it was given; then, only when a figure failed,
// the same cells again with the failed figures taken away, and every cell that cannot be
// computed without them depends on one.
FormulaValues EvaluateFormulas(const TemplateFormulas& formulas, const TemplateSheets& sheets,
                               const std::vector<ReportAnswer>& answers) {
  FormulaValues out;
  out.values.resize(formulas.size());
  const FilledCells cells(formulas, sheets, answers);
  Evaluator evaluator(cells, cells.Figures());
  std::set<std::pair<CellId, std::string>> reported;
  for (size_t i = 0; i < formulas.size(); ++i) {
    if (const std::optional<size_t> request = formulas.request(i)) {
      out.values[i].value = answers[*request].value;
      continue;
    }
    EvaluationError error;
    const std::optional<Money> value = evaluator.Evaluate(sheets.FormulaCell(i), &error);
    if (value) {
      out.values[i].value = *value;
    } else if (reported.emplace(error.cell, error.message).second) {
      out.errors.push_back(std::move(error));
    }
  }
  if (!out.errors.empty()) return out;
  if (std::none_of(answers.begin(), answers.end(),
                   [](const ReportAnswer& answer) { return answer.failed; })) {
    return out;
  }
  const FilledCells without(formulas, sheets, answers, true);
  Evaluator again(without, without.Figures());
  for (size_t i = 0; i < formulas.size(); ++i) {
    if (const std::optional<size_t> request = formulas.request(i)) {
      out.values[i].failed = answers[*request].failed;
      continue;
    }
    EvaluationError error;
    out.values[i].failed = !again.Evaluate(sheets.FormulaCell(i), &error);
  }
  return out;
}

}  // namespace tallyweave::templates
