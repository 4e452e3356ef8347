// Workbook templates: which cells are ours, what every other cell holds for the formulas that
// refer to it, and the filled copy or grid.
#include "template/workbook_template.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "tallyweave/report_data_type.h"
#include "template/fill.h"
#include "template/lines_sheet.h"
#include "template/lines_writers.h"
#include "template/period_header.h"
#include "template/periods.h"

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

// A cell that a header of periods adds to a sheet: a period's name, or a copy of a formula of the
// header's column.
struct AddedCell {
  CellPosition at;
  enum class Kind : uint8_t { kName, kFigure, kCheck, kFormula } kind = Kind::kName;
  std::string text;  // the name, or the copy's formula without "="
  std::optional<uint32_t> style;
};

struct SheetCells {
  std::vector<StoredCell> cells;       // sorted by position
  std::deque<Expression> expressions;  // never moved as it grows
  std::vector<std::string> reasons;
  CellPosition extent;
  std::vector<AddedCell> added;                 // sorted by position
  std::map<CellPosition, std::string> headers;  // each header of periods: its first period's name

  const AddedCell* FindAdded(CellPosition at) const {
    const auto found = std::lower_bound(
        added.begin(), added.end(), at,
        [](const AddedCell& cell, CellPosition position) { return cell.at < position; });
    return found != added.end() && found->at == at ? &*found : nullptr;
  }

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

  // The headers of periods of the sheet being read, by column.
  struct PeriodColumn {
    CellPosition header;
    std::vector<TrialBalancePeriod> periods;
  };
  std::map<uint32_t, PeriodColumn> periods;

  // Reads one stored cell of sheet `s` into `sheet`: a header of periods, a formula under one
  // (and its copies, one per further period), or a cell as it is.
  void Take(uint32_t s, const WorkbookCell& cell, SheetCells& sheet,
            std::vector<std::string>* errors, const std::string& label) {
    if (HasFormula(cell) && IsPeriodHeader(FormulaText(cell))) {
      return TakePeriodHeader(cell, sheet, errors, label);
    }
    const auto column = periods.find(cell.at.column);
    if (column == periods.end() || column->second.header.row >= cell.at.row || !HasFormula(cell)) {
      return TakeOne(s, cell, sheet, errors, label, {});
    }
    const std::vector<TrialBalancePeriod>& list = column->second.periods;
    const std::string prefix = label.substr(0, label.rfind('!') + 1);
    for (size_t k = 0; k < list.size(); ++k) {
      WorkbookCell copy = cell;
      if (k > 0) {
        std::string error;
        const std::string& formula =
            cell.formula_kind == FormulaKind::kNone ? cell.text : cell.formula;
        std::optional<std::string> shifted =
            ShiftReferences(formula, 0, static_cast<int64_t>(k), &error);
        if (!shifted) {
          errors->push_back(
              fmt::format("{}:{}: repeated for its periods: {}", book->name(), label, error));
          return;
        }
        copy.at.column = cell.at.column + static_cast<uint32_t>(k);
        if (copy.at.column >= kMaxColumns) {
          errors->push_back(fmt::format("{}:{}: its periods reach past the sheet's last column",
                                        book->name(), label));
          return;
        }
        (cell.formula_kind == FormulaKind::kNone ? copy.text : copy.formula) = *shifted;
        if (copy.formula_kind != FormulaKind::kNone) copy.formula_kind = FormulaKind::kNormal;
      }
      const size_t formula_cells_before = formula_cells.size();
      const size_t checks_before = formulas->checks().size();
      TakeOne(s, copy, sheet, errors, prefix + CellName(copy.at), PeriodMonths(list[k]));
      if (k == 0) continue;
      AddedCell added;
      added.at = copy.at;
      added.style = cell.style;
      added.text = FormulaText(copy).substr(1);
      added.kind = formula_cells.size() != formula_cells_before ? AddedCell::Kind::kFigure
                   : formulas->checks().size() != checks_before ? AddedCell::Kind::kCheck
                                                                : AddedCell::Kind::kFormula;
      sheet.added.push_back(std::move(added));
    }
  }

  // A header of periods: its own cell and the cells right of it name the periods.
  void TakePeriodHeader(const WorkbookCell& cell, SheetCells& sheet,
                        std::vector<std::string>* errors, const std::string& label) {
    std::string error;
    std::optional<std::vector<TrialBalancePeriod>> list =
        ParsePeriodHeader(FormulaText(cell), &error);
    if (!list) {
      errors->push_back(fmt::format("{}:{}: {}", book->name(), label, error));
      return;
    }
    StoredCell stored;
    stored.at = cell.at;
    stored.kind = CellContent::Kind::kText;
    sheet.cells.push_back(stored);
    sheet.headers[cell.at] = PeriodLabel((*list)[0].M1, (*list)[0].M2);
    for (size_t k = 1; k < list->size(); ++k) {
      AddedCell added;
      added.at = {cell.at.row, cell.at.column + static_cast<uint32_t>(k)};
      added.text = PeriodLabel((*list)[k].M1, (*list)[k].M2);
      added.style = cell.style;
      stored.at = added.at;
      sheet.cells.push_back(stored);
      sheet.added.push_back(std::move(added));
    }
    const CellPosition last{cell.at.row, cell.at.column + static_cast<uint32_t>(list->size()) - 1};
    sheet.extent.row = std::max(sheet.extent.row, last.row + 1);
    sheet.extent.column = std::max(sheet.extent.column, last.column + 1);
    periods[cell.at.column] = {cell.at, std::move(*list)};
  }

  // After the sheet's cells: each cell a header added must be one the sheet leaves empty; the
  // cells in the order Find needs.
  void EndSheet(uint32_t s, SheetCells& sheet, std::vector<std::string>* errors) {
    std::stable_sort(sheet.cells.begin(), sheet.cells.end(),
                     [](const StoredCell& a, const StoredCell& b) { return a.at < b.at; });
    std::sort(sheet.added.begin(), sheet.added.end(),
              [](const AddedCell& a, const AddedCell& b) { return a.at < b.at; });
    for (size_t i = 1; i < sheet.cells.size(); ++i) {
      if (sheet.cells[i].at != sheet.cells[i - 1].at) continue;
      errors->push_back(fmt::format(
          "{}:{}!{}: a header of periods repeats its column over this cell, so the cell must be "
          "empty",
          book->name(), QuoteSheetName(book->sheets()[s].name), CellName(sheet.cells[i].at)));
    }
    periods.clear();
  }

  // Reads one cell of sheet `s` into `sheet`, its figure calls made by `adjust`; a malformed
  // figure formula goes to `errors`.
  void TakeOne(uint32_t s, const WorkbookCell& cell, SheetCells& sheet,
               std::vector<std::string>* errors, const std::string& label,
               const CallAdjust& adjust) {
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
      if (IsCheckFormula(text)) {
        // A check formula's cell shows its result: text, for the formulas that refer to it.
        std::string error;
        if (!formulas->AddCheck(text, {s, cell.at}, &error, adjust)) {
          errors->push_back(fmt::format("{}:{}: {}", book->name(), label, error));
        }
        stored.kind = CellContent::Kind::kText;
      } else if (CallsFigureType(text)) {
        std::string error;
        if (formulas->Add(text, &error, adjust)) {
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
    in.EndSheet(s, sheet, errors);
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

std::string WorkbookTemplate::GridCellLabel(size_t sheet, size_t row, size_t column) const {
  const std::optional<size_t> index = WorksheetIndex(sheet);
  const std::string cell = CellName(row, column);
  if (!index) return cell;
  return QuoteSheetName(SheetName(static_cast<uint32_t>(*index))) + "!" + cell;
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
  // A cell a header of periods added is created, with the style of the cell it copies.
  const auto fill_at = [&](CellId cell) {
    CellFill fill;
    fill.sheet = cell.sheet;
    fill.at = cell.at;
    if (const AddedCell* added = impl_->sheets[cell.sheet].FindAdded(cell.at)) {
      fill.create = true;
      fill.style = added->style;
    }
    return fill;
  };
  for (size_t i = 0; i < formulas_.size() && i < filled.values.size(); ++i) {
    CellFill fill = fill_at(FormulaCell(i));
    fill.value = filled.values[i].value;
    fills.push_back(std::move(fill));
  }
  // Each check's cell becomes the text of its result.
  const std::vector<CheckFormula>& checks = formulas_.checks();
  for (size_t i = 0; i < checks.size() && i < filled.checks.size(); ++i) {
    CellFill fill = fill_at(checks[i].cell);
    fill.text = CheckCellText(filled.checks[i]);
    fills.push_back(std::move(fill));
  }
  // Each header of periods names its periods; the spreadsheet's own formulas are copied for it
  // to compute.
  for (uint32_t s = 0; s < impl_->sheets.size(); ++s) {
    const SheetCells& sheet = impl_->sheets[s];
    for (const auto& [at, name] : sheet.headers) {
      CellFill fill = fill_at({s, at});
      fill.text = name;
      fills.push_back(std::move(fill));
    }
    for (const AddedCell& added : sheet.added) {
      if (added.kind != AddedCell::Kind::kName && added.kind != AddedCell::Kind::kFormula) continue;
      CellFill fill = fill_at({s, added.at});
      (added.kind == AddedCell::Kind::kName ? fill.text : fill.formula) = added.text;
      fills.push_back(std::move(fill));
    }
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
  const SheetCells& stored = impl_->sheets[sheet];
  // A header of periods names its first period; the cells it added stand beside the sheet's.
  for (WorkbookCell& cell : cells) {
    const auto header = stored.headers.find(cell.at);
    if (header == stored.headers.end()) continue;
    cell.formula_kind = FormulaKind::kNone;
    cell.type = CellType::kInlineString;
    cell.text = header->second;
  }
  for (const AddedCell& added : stored.added) {
    WorkbookCell cell;
    cell.at = added.at;
    if (added.kind == AddedCell::Kind::kName) {
      cell.type = CellType::kInlineString;
      cell.text = added.text;
    } else {
      cell.formula_kind = FormulaKind::kNormal;
      cell.formula = added.text;
    }
    cells.push_back(std::move(cell));
  }
  std::stable_sort(cells.begin(), cells.end(),
                   [](const WorkbookCell& a, const WorkbookCell& b) { return a.at < b.at; });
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
  FilledGrid filled_grid(std::move(grid), std::move(figures));
  const std::vector<CheckFormula>& checks = formulas_.checks();
  for (size_t i = 0; i < checks.size() && i < filled.checks.size(); ++i) {
    if (checks[i].cell.sheet != sheet) continue;
    filled_grid.SetCheck(checks[i].cell.at.row, checks[i].cell.at.column,
                         CheckCellOf(checks[i], filled.checks[i]));
  }
  return filled_grid;
}

std::optional<GridLayout> WorkbookTemplate::Layout(size_t printed, std::string* error) const {
  const std::optional<size_t> index = WorksheetIndex(printed);
  if (!index) {
    *error = name() + " has no worksheet";
    return std::nullopt;
  }
  GridLayout layout;
  std::vector<WorkbookCell> cells;
  if (!impl_->book->ReadLayout(*index, &layout.sheet, error) ||
      !impl_->book->ReadCells(*index, &cells, error)) {
    return std::nullopt;
  }
  // The grid's rows run from the sheet's first row to its last stored cell, as Grid makes them.
  for (const WorkbookCell& cell : cells) {
    if (!cell.style || *cell.style == 0 || *cell.style >= layout.sheet.looks.size()) continue;
    if (layout.cell_looks.size() <= cell.at.row) layout.cell_looks.resize(cell.at.row + 1);
    std::vector<uint32_t>& row = layout.cell_looks[cell.at.row];
    if (row.size() <= cell.at.column) row.resize(cell.at.column + 1, 0);
    row[cell.at.column] = *cell.style;
  }
  return layout;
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
