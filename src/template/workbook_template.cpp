// Workbook templates: which cells are ours, what every other cell holds for the formulas that
// refer to it, and the filled copy or grid.
#include "template/workbook_template.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "tallyweave/report_data_type.h"
#include "template/fill.h"
#include "template/lines_sheet.h"
#include "template/lines_writers.h"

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

// The sink of a formula of the spreadsheet's, which holds no figure call.
const FigureCallSink kNoFigures;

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
  TemplateFormulas* formulas = nullptr;  // the template's
  std::vector<CellId> formula_cells;     // where each formula cell is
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
        if (formulas->Add(text, &error)) {
          stored.kind = CellContent::Kind::kFormula;
          stored.source = StoredCell::Source::kFormulaCell;
          stored.index = static_cast<uint32_t>(formula_cells.size());
          formula_cells.push_back({s, cell.at});
        } else if (const auto function = SpreadsheetFunction(text)) {
          errors->push_back(fmt::format(
              "{}:{}: the figure formula calls {}, which only the spreadsheet computes; a figure "
              "cell holds figure calls, numbers, + - * /, cells and SUM",
              book->name(), label, *function));
        } else {
          errors->push_back(fmt::format("{}:{}: {}", book->name(), label, error));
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

WorkbookTemplate::WorkbookTemplate(std::unique_ptr<Impl> impl)
    : Template(Kind::kWorkbook, impl->book->name()), impl_(std::move(impl)) {
  impl_->formulas = &formulas_;
}
WorkbookTemplate::~WorkbookTemplate() = default;

// One sheet at a time: its cells are read, classified and let go before the next one's.
std::unique_ptr<WorkbookTemplate> WorkbookTemplate::Read(std::unique_ptr<Workbook> book,
                                                         std::vector<std::string>* errors) {
  auto impl = std::make_unique<Impl>();
  impl->book = std::move(book);
  std::unique_ptr<WorkbookTemplate> made(new WorkbookTemplate(std::move(impl)));
  Impl& in = *made->impl_;
  const std::string& name = in.book->name();
  std::string error;
  const size_t before = errors->size();
  const std::vector<SheetInfo>& sheets = in.book->sheets();
  in.sheets.resize(sheets.size());
  std::vector<WorkbookCell> cells;
  for (uint32_t s = 0; s < sheets.size(); ++s) {
    if (!in.book->ReadCells(s, &cells, &error)) {
      errors->push_back(error);
      continue;
    }
    SheetCells& sheet = in.sheets[s];
    sheet.cells.reserve(cells.size());
    std::stable_sort(cells.begin(), cells.end(),
                     [](const WorkbookCell& a, const WorkbookCell& b) { return a.at < b.at; });
    const std::string prefix = QuoteSheetName(sheets[s].name) + "!";
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0 && cells[i].at == cells[i - 1].at) {
        errors->push_back(fmt::format("{}:{}{}: the sheet stores the cell twice", name, prefix,
                                      CellName(cells[i].at)));
        continue;
      }
      in.Take(s, cells[i], sheet, errors, prefix + CellName(cells[i].at));
    }
    sheet.cells.shrink_to_fit();
  }
  if (errors->size() != before) return nullptr;
  return made;
}

std::string WorkbookTemplate::CellLabel(CellId cell) const {
  return QuoteSheetName(SheetName(cell.sheet)) + "!" + CellName(cell.at);
}

std::vector<std::string> WorkbookTemplate::GridSheets() const {
  std::vector<std::string> names;
  for (const SheetInfo& info : impl_->book->sheets()) {
    if (info.worksheet) names.push_back(info.name);
  }
  return names;
}

std::optional<size_t> WorkbookTemplate::WorksheetIndex(size_t sheet) const {
  const std::vector<SheetInfo>& sheets = impl_->book->sheets();
  for (size_t s = 0; s < sheets.size(); ++s) {
    if (!sheets[s].worksheet) continue;
    if (sheet-- == 0) return s;
  }
  return std::nullopt;
}

// The sheet of lines, then the package with the figures in and the sheet and its links added.
std::string WorkbookTemplate::WriteWorkbook(const FilledTemplate& filled, const std::string& path,
                                            const LinesSheet* lines) const {
  std::vector<CellFill> fills;
  for (size_t i = 0; i < formulas_.size() && i < filled.values.size(); ++i) {
    const CellId cell = FormulaCell(i);
    fills.push_back({cell.sheet, cell.at, filled.values[i].value});
  }
  std::optional<AddedSheet> added;
  if (lines != nullptr) {
    added.emplace();
    added->name = kLinesSheetName;
    const LineBlocks blocks(*this, filled);
    std::vector<uint32_t> block_rows;
    const bool opened = WithBlockWalk(*lines, blocks, [&](const BlockWalk& walk) {
      added->xml = LinesSheetXml(
          blocks.size(), [&](size_t block) { return blocks.Title(block); }, walk, &block_rows,
          lines->group != nullptr);
    });
    if (!opened) return kLinesBooksUnopened;
    for (size_t block = 0; block < blocks.size(); ++block) {
      const CellId at = FormulaCell(blocks.Cell(block));
      added->links.push_back(
          {at.sheet, at.at, fmt::format("'{}'!A{}", added->name, block_rows[block] + 1)});
    }
  }
  std::string failure;
  if (!impl_->book->WriteFilled(path, fills, &failure, added ? &*added : nullptr)) return failure;
  return {};
}

// The cells come from the sheet again, for their texts, which the template does not keep.
std::optional<FilledGrid> WorkbookTemplate::Grid(size_t printed, const FilledTemplate& filled,
                                                 std::string* error) const {
  const std::optional<size_t> index = WorksheetIndex(printed);
  if (!index) {
    *error = name() + " has no worksheet";
    return std::nullopt;
  }
  const size_t sheet = *index;
  std::vector<WorkbookCell> cells;
  if (!impl_->book->ReadCells(sheet, &cells, error)) return std::nullopt;
  std::stable_sort(cells.begin(), cells.end(),
                   [](const WorkbookCell& a, const WorkbookCell& b) { return a.at < b.at; });
  const SheetCells& stored = impl_->sheets[sheet];
  const FilledCells values(formulas_, *this, filled.answers);
  Evaluator evaluator(values, values.Figures());
  auto grid = std::make_shared<ReportGrid>();
  std::vector<Money> figures;
  uint32_t row = 0;
  uint32_t column = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    const WorkbookCell& cell = cells[i];
    if (i > 0 && cell.at == cells[i - 1].at) continue;
    for (; row < cell.at.row; ++row, column = 0) grid->EndRow();
    for (; column < cell.at.column; ++column) grid->AddText({});
    ++column;
    const StoredCell* held = stored.Find(cell.at);
    std::optional<Money> figure;
    if (held != nullptr && held->source == StoredCell::Source::kFormulaCell) {
      figure = filled.values[held->index].value;
    } else if (held != nullptr && held->source == StoredCell::Source::kExpression) {
      EvaluationError unused;
      figure = evaluator.Evaluate({static_cast<uint32_t>(sheet), cell.at}, &unused);
    }
    if (figure) {
      grid->AddFigure(FormulaText(cell));
      figures.push_back(*figure);
    } else if (cell.formula_kind != FormulaKind::kNone) {
      grid->AddText(FormulaText(cell));
    } else if (cell.type == CellType::kBoolean) {
      grid->AddText(cell.value == "1" || cell.value == "true" ? "TRUE" : "FALSE");
    } else if (cell.type == CellType::kNumber || cell.type == CellType::kError ||
               cell.type == CellType::kDate) {
      grid->AddText(cell.value);
    } else {
      grid->AddText(cell.text);
    }
  }
  if (!cells.empty()) grid->EndRow();
  return FilledGrid(std::move(grid), std::move(figures));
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
