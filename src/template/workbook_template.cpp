// Workbook templates: which cells are ours, what every other cell holds for the formulas that
// refer to it, and the filled copy or grid.
#include "template/workbook_template.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "tallyweave/report_data_type.h"

namespace tallyweave::templates {
namespace {

// Whether a formula calls a figure type, which makes it ours.
bool CallsFigureType(std::string_view formula) {
  for (const std::string_view name : CalledNames(formula)) {
    if (ParseReportDataType(name)) return true;
  }
  return false;
}

// The first function a formula calls that is neither a figure type nor SUM, if any.
std::optional<std::string_view> SpreadsheetFunction(std::string_view formula) {
  for (const std::string_view name : CalledNames(formula)) {
    if (ParseReportDataType(name)) continue;
    if (name.size() == 3 && (name[0] | 0x20) == 's' && (name[1] | 0x20) == 'u' &&
        (name[2] | 0x20) == 'm') {
      continue;
    }
    return name;
  }
  return std::nullopt;
}

// Sheet names compare without regard to the case of ASCII letters, as a spreadsheet's do.
bool SameSheetName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A formula that a figure formula's arithmetic is refused in; every figure call is refused.
const FigureCallParser kNoFigures = [](std::string_view, std::string* error) {
  *error = "a formula of the spreadsheet's";
  return std::optional<size_t>();
};

// The text a formula cell shows for its formula ("=" and the formula).
std::string FormulaText(const WorkbookCell& cell) {
  if (cell.formula_kind == FormulaKind::kNone) return cell.text;
  return "=" + cell.formula;
}

// Whether a cell holds a formula to look at: a formula, or a string that begins with "=".
bool HasFormula(const WorkbookCell& cell) {
  if (cell.formula_kind != FormulaKind::kNone) return cell.formula_kind != FormulaKind::kDataTable;
  return (cell.type == CellType::kSharedString || cell.type == CellType::kInlineString) &&
         IsFormula(cell.text);
}

}  // namespace

// What one stored cell holds, kept small: a fill holds every cell of every sheet at once.
struct StoredCell {
  CellPosition at;
  CellContent::Kind kind = CellContent::Kind::kEmpty;
  enum class Source : uint8_t { kNone, kFormulaCell, kExpression, kReason } source = Source::kNone;
  uint32_t index = 0;  // the formula cell, the expression or the reason, by `source`
  Money number;
};

struct SheetCells {
  std::vector<StoredCell> cells;       // sorted by position
  std::deque<Expression> expressions;  // never moved as it grows
  std::vector<std::string> reasons;
  CellPosition extent;

  const StoredCell* Find(CellPosition at) const {
    const auto found = std::lower_bound(
        cells.begin(), cells.end(), at,
        [](const StoredCell& cell, CellPosition position) { return cell.at < position; });
    return found != cells.end() && found->at == at ? &*found : nullptr;
  }
};

struct WorkbookTemplate::Impl {
  std::unique_ptr<Workbook> book;
  TemplateFormulas formulas;
  std::vector<CellId> formula_cells;  // where each formula cell is
  std::vector<SheetCells> sheets;

  // Reads one stored cell of sheet `s` into `sheet`; a malformed figure formula goes to
  // `errors`.
  void Take(uint32_t s, const WorkbookCell& cell, SheetCells& sheet,
            std::vector<std::string>* errors, const std::string& label) {
    StoredCell stored;
    stored.at = cell.at;
    const auto unusable = [&](std::string reason) {
      stored.kind = CellContent::Kind::kUnusable;
      stored.source = StoredCell::Source::kReason;
      stored.index = static_cast<uint32_t>(sheet.reasons.size());
      sheet.reasons.push_back(std::move(reason));
    };
    if (HasFormula(cell)) {
      const std::string text = FormulaText(cell);
      if (CallsFigureType(text)) {
        std::string error;
        if (formulas.Add(text, &error)) {
          stored.kind = CellContent::Kind::kFormula;
          stored.source = StoredCell::Source::kFormulaCell;
          stored.index = static_cast<uint32_t>(formula_cells.size());
          formula_cells.push_back({s, cell.at});
        } else if (const auto function = SpreadsheetFunction(text)) {
          errors->push_back(fmt::format(
              "{}:{}: the figure formula calls {}, which only the spreadsheet computes; a figure "
              "cell holds figure calls, numbers, + - * /, cells and SUM",
              book->path(), label, *function));
        } else {
          errors->push_back(fmt::format("{}:{}: {}", book->path(), label, error));
        }
      } else if (cell.formula_kind == FormulaKind::kNone) {
        stored.kind = CellContent::Kind::kText;  // a text that begins with "="
      } else if (std::optional<Expression> parsed = Expression::Parse(text, kNoFigures, nullptr)) {
        stored.kind = CellContent::Kind::kFormula;
        stored.source = StoredCell::Source::kExpression;
        stored.index = static_cast<uint32_t>(sheet.expressions.size());
        sheet.expressions.push_back(std::move(*parsed));
      } else {
        unusable("holds a formula that only the spreadsheet computes");
      }
    } else if (cell.formula_kind == FormulaKind::kDataTable) {
      unusable("holds a data table that only the spreadsheet computes");
    } else {
      switch (cell.type) {
        case CellType::kNumber:
          if (cell.value.empty()) return;  // a cell with a style only
          // Stored numbers are binary doubles: they are rounded to four decimals.
          if (const std::optional<Money> number = Money::TryFromDecimalText(cell.value)) {
            stored.kind = CellContent::Kind::kNumber;
            stored.number = *number;
          } else {
            unusable(fmt::format("holds {}, which is beyond the range of an amount", cell.value));
          }
          break;
        case CellType::kSharedString:
        case CellType::kInlineString:
        case CellType::kFormulaString:
          stored.kind = CellContent::Kind::kText;
          break;
        case CellType::kBoolean:
          unusable("holds a truth value, not a number");
          break;
        case CellType::kError:
          unusable(fmt::format("holds the error value {}", cell.value));
          break;
        case CellType::kDate:
          unusable("holds a date, not a number");
          break;
      }
    }
    sheet.extent.row = std::max(sheet.extent.row, cell.at.row + 1);
    sheet.extent.column = std::max(sheet.extent.column, cell.at.column + 1);
    sheet.cells.push_back(stored);
  }
};

WorkbookTemplate::WorkbookTemplate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WorkbookTemplate::~WorkbookTemplate() = default;

// One sheet at a time: its cells are read, classified and let go before the next one's.
std::unique_ptr<WorkbookTemplate> WorkbookTemplate::Read(const std::string& path,
                                                         std::vector<std::string>* errors) {
  auto impl = std::make_unique<Impl>();
  std::string error;
  impl->book = Workbook::Open(path, &error);
  if (!impl->book) {
    errors->push_back(error);
    return nullptr;
  }
  const size_t before = errors->size();
  const std::vector<SheetInfo>& sheets = impl->book->sheets();
  impl->sheets.resize(sheets.size());
  std::vector<WorkbookCell> cells;
  for (uint32_t s = 0; s < sheets.size(); ++s) {
    if (!impl->book->ReadCells(s, &cells, &error)) {
      errors->push_back(error);
      continue;
    }
    SheetCells& sheet = impl->sheets[s];
    sheet.cells.reserve(cells.size());
    std::stable_sort(cells.begin(), cells.end(),
                     [](const WorkbookCell& a, const WorkbookCell& b) { return a.at < b.at; });
    const std::string prefix = QuoteSheetName(sheets[s].name) + "!";
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0 && cells[i].at == cells[i - 1].at) {
        errors->push_back(fmt::format("{}:{}{}: the sheet stores the cell twice", path, prefix,
                                      CellName(cells[i].at)));
        continue;
      }
      impl->Take(s, cells[i], sheet, errors, prefix + CellName(cells[i].at));
    }
    sheet.cells.shrink_to_fit();
  }
  if (errors->size() != before) return nullptr;
  return std::unique_ptr<WorkbookTemplate>(new WorkbookTemplate(std::move(impl)));
}

const std::string& WorkbookTemplate::path() const { return impl_->book->path(); }
const TemplateFormulas& WorkbookTemplate::formulas() const { return impl_->formulas; }
const std::vector<SheetInfo>& WorkbookTemplate::sheets() const { return impl_->book->sheets(); }

std::string WorkbookTemplate::CellLabel(CellId cell) const {
  return QuoteSheetName(SheetName(cell.sheet)) + "!" + CellName(cell.at);
}

WorkbookTemplate::Filled WorkbookTemplate::Evaluate(const FigureResults& figures) const {
  Filled filled;
  filled.values = EvaluateFormulas(impl_->formulas, *this, figures);
  for (size_t i = 0; i < impl_->formula_cells.size(); ++i) {
    const CellId cell = impl_->formula_cells[i];
    filled.fills.push_back({cell.sheet, cell.at, filled.values.values[i]});
  }
  for (const size_t i : filled.values.failed) {
    filled.failed.push_back(CellLabel(impl_->formula_cells[i]));
  }
  for (const EvaluationError& e : filled.values.errors) {
    filled.errors.push_back(fmt::format("{}:{}: {}", path(), CellLabel(e.cell), e.message));
  }
  return filled;
}

bool WorkbookTemplate::Write(const std::string& out_path, const Filled& filled,
                             std::string* error) const {
  return impl_->book->WriteFilled(out_path, filled.fills, error);
}

bool WorkbookTemplate::Write(const std::string& out_path, const Filled& filled, std::string* error,
                             const AddedSheet* added) const {
  return impl_->book->WriteFilled(out_path, filled.fills, error, added);
}

// The cells come from the sheet again, for their texts, which the template does not keep.
std::optional<ReportGrid> WorkbookTemplate::SheetGrid(size_t sheet, const FigureResults& figures,
                                                      const Filled& filled,
                                                      std::string* error) const {
  std::vector<WorkbookCell> cells;
  if (!impl_->book->ReadCells(sheet, &cells, error)) return std::nullopt;
  std::stable_sort(cells.begin(), cells.end(),
                   [](const WorkbookCell& a, const WorkbookCell& b) { return a.at < b.at; });
  const SheetCells& stored = impl_->sheets[sheet];
  const FilledCells values(impl_->formulas, *this, figures);
  Evaluator evaluator(values, values.Figures());
  ReportGrid grid;
  uint32_t row = 0;
  uint32_t column = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    const WorkbookCell& cell = cells[i];
    if (i > 0 && cell.at == cells[i - 1].at) continue;
    for (; row < cell.at.row; ++row, column = 0) grid.EndRow();
    for (; column < cell.at.column; ++column) grid.AddText({});
    ++column;
    const StoredCell* held = stored.Find(cell.at);
    std::optional<Money> figure;
    if (held != nullptr && held->source == StoredCell::Source::kFormulaCell) {
      figure = filled.values.values[held->index];
    } else if (held != nullptr && held->source == StoredCell::Source::kExpression) {
      EvaluationError unused;
      figure = evaluator.Evaluate({static_cast<uint32_t>(sheet), cell.at}, &unused);
    }
    if (figure) {
      grid.AddFigure(FormulaText(cell));
      grid.SetFigure(grid.figure_count() - 1, *figure);
    } else if (cell.formula_kind != FormulaKind::kNone) {
      grid.AddText(FormulaText(cell));
    } else if (cell.type == CellType::kBoolean) {
      grid.AddText(cell.value == "1" || cell.value == "true" ? "TRUE" : "FALSE");
    } else if (cell.type == CellType::kNumber || cell.type == CellType::kError ||
               cell.type == CellType::kDate) {
      grid.AddText(cell.value);
    } else {
      grid.AddText(cell.text);
    }
  }
  if (!cells.empty()) grid.EndRow();
  return grid;
}

std::optional<uint32_t> WorkbookTemplate::FindSheet(std::string_view name) const {
  const std::vector<SheetInfo>& sheets = impl_->book->sheets();
  for (uint32_t s = 0; s < sheets.size(); ++s) {
    if (SameSheetName(sheets[s].name, name)) return s;
  }
  return std::nullopt;
}

std::string WorkbookTemplate::SheetName(uint32_t sheet) const {
  return impl_->book->sheets()[sheet].name;
}

CellPosition WorkbookTemplate::Extent(uint32_t sheet) const { return impl_->sheets[sheet].extent; }

TemplateCell WorkbookTemplate::Cell(CellId id) const {
  TemplateCell cell;
  const SheetCells& sheet = impl_->sheets[id.sheet];
  const StoredCell* stored = sheet.Find(id.at);
  if (stored == nullptr) return cell;
  cell.kind = stored->kind;
  cell.number = stored->number;
  switch (stored->source) {
    case StoredCell::Source::kNone:
      break;
    case StoredCell::Source::kFormulaCell:
      cell.formula_cell = stored->index;
      break;
    case StoredCell::Source::kExpression:
      cell.formula = &sheet.expressions[stored->index];
      break;
    case StoredCell::Source::kReason:
      cell.reason = sheet.reasons[stored->index];
      break;
  }
  return cell;
}

CellId WorkbookTemplate::FormulaCell(size_t index) const { return impl_->formula_cells[index]; }

}  // namespace tallyweave::templates
