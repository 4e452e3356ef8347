// CSV templates and templates made in code: a grid of text and formula cells, one sheet.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "tallyweave/report_data_type.h"
#include "template/csv.h"
#include "template/fill.h"
#include "template/lines_sheet.h"
#include "template/lines_writers.h"
#include "template/period_header.h"
#include "template/periods.h"
#include "template/report_writers.h"
#include "template/template.h"

namespace tallyweave::templates {
namespace {

// A grid's cells as its formulas see them: one sheet, as wide as its widest row. A reference past
// its rows or columns is an error, a cell inside that a short row lacks is empty. A cell whose
// text is a number (as a formula writes one) counts as that number; every other text is text.
class GridSheets final : public TemplateSheets {
 public:
  explicit GridSheets(const ReportGrid& grid) : grid_(grid) {}

  std::optional<uint32_t> FindSheet(std::string_view) const override { return std::nullopt; }
  std::string SheetName(uint32_t) const override { return {}; }
  CellPosition Extent(uint32_t) const override {
    return {static_cast<uint32_t>(std::min<size_t>(grid_.rows(), kMaxRows)),
            static_cast<uint32_t>(std::min<size_t>(grid_.max_columns(), kMaxColumns))};
  }
  TemplateCell Cell(CellId id) const override {
    TemplateCell cell;
    const CellPosition extent = Extent(0);
    if (id.at.row >= extent.row || id.at.column >= extent.column) {
      cell.kind = CellContent::Kind::kOutside;
      return cell;
    }
    const GridCell held = grid_.cell(id.at.row, id.at.column);
    if (held.figure) {
      cell.kind = CellContent::Kind::kFormula;
      cell.formula_cell = *held.figure;
      return cell;
    }
    if (held.text.empty()) return cell;
    if (const std::optional<Money> number = ParseExactNumber(held.text)) {
      cell.kind = CellContent::Kind::kNumber;
      cell.number = *number;
    } else if (Money::TryFromDecimalText(held.text)) {
      cell.kind = CellContent::Kind::kUnusable;
      cell.reason = fmt::format("holds {}, a number with more than 4 decimals", held.text);
    } else {
      cell.kind = CellContent::Kind::kText;
    }
    return cell;
  }
  CellId FormulaCell(size_t index) const override {
    const auto [row, column] = grid_.FigurePosition(index);
    return {0, {static_cast<uint32_t>(row), static_cast<uint32_t>(column)}};
  }

 private:
  const ReportGrid& grid_;
};

// A grid template: formula cell i is the grid's figure i.
class GridTemplate final : public Template {
 public:
  explicit GridTemplate(std::string name) : Template(Kind::kCsv, std::move(name)) {}

  const TemplateSheets& sheets() const override { return sheets_; }
  std::string CellLabel(CellId cell) const override { return CellName(cell.at); }
  std::vector<std::string> GridSheets() const override { return {""}; }
  std::string GridCellLabel(size_t, size_t row, size_t column) const override {
    return CellName(row, column);
  }

  std::optional<FilledGrid> Grid(size_t, const FilledTemplate& filled,
                                 std::string*) const override {
    FilledGrid grid(grid_, Figures(filled));
    ShowChecks(filled, grid);
    return grid;
  }

  // A fresh workbook of one sheet, 报表; with the lines, written row by row (the lines of a large
  // report would not fit in memory otherwise) with the sheet 明细 after it and a link from every
  // figure cell that is one figure call to its block.
  std::string WriteWorkbook(const FilledTemplate& filled, const std::string& path,
                            const LinesSheet* lines) const override {
    FilledGrid grid(grid_, Figures(filled));
    ShowChecks(filled, grid);
    if (lines == nullptr) return WriteXlsx(grid, path);
    std::vector<uint32_t> block_rows;
    std::vector<std::optional<size_t>> block_of;  // by figure
    const LineBlocks blocks(*this, filled);
    for (size_t cell = 0; cell < formulas_.size(); ++cell) block_of.push_back(blocks.BlockOf(cell));
    XlsxExtras extras;
    extras.add_sheets = [&](lxw_workbook* workbook) {
      std::string failure;
      const bool opened = WithBlockWalk(*lines, blocks, [&](const BlockWalk& walk) {
        AddLinesSheet(
            workbook, kLinesSheetName, blocks.size(),
            [&](size_t block) { return blocks.Title(block); }, walk, &block_rows,
            lines->group != nullptr);
      });
      return opened ? failure : std::string(kLinesBooksUnopened);
    };
    extras.link = [&](size_t figure) {
      if (figure >= block_of.size() || !block_of[figure]) return std::string();
      return fmt::format("internal:'{}'!A{}", kLinesSheetName, block_rows[*block_of[figure]] + 1);
    };
    return WriteXlsx(grid, path, true, &extras);
  }

  ReportGrid& grid() { return grid_; }
  TemplateFormulas& formulas() { return formulas_; }

 private:
  // Each check's cell shows its result.
  void ShowChecks(const FilledTemplate& filled, FilledGrid& grid) const {
    const std::vector<CheckFormula>& checks = formulas_.checks();
    for (size_t i = 0; i < checks.size() && i < filled.checks.size(); ++i) {
      grid.SetCheck(checks[i].cell.at.row, checks[i].cell.at.column,
                    CheckCellOf(checks[i], filled.checks[i]));
    }
  }

  std::vector<Money> Figures(const FilledTemplate& filled) const {
    std::vector<Money> figures(grid_.figure_count());
    for (size_t i = 0; i < figures.size() && i < filled.values.size(); ++i) {
      figures[i] = filled.values[i].value;
    }
    return figures;
  }

  ReportGrid grid_;
  templates::GridSheets sheets_{grid_};
};

// At most as many cells as separators outside quotes, plus one, and as many rows as line feeds,
// plus one: a quote toggles between inside and outside, a doubled quote twice.
std::pair<size_t, size_t> CountCellsAndRows(std::string_view text) {
  size_t cells = 1;
  size_t rows = 1;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    cells += c == ',' || c == '\n' ? 1 : 0;
    rows += c == '\n' ? 1 : 0;
  }
  return {cells, rows};
}

// Hands the fields of a CSV text to a builder as they arrive.
class CsvToBuilder final : public CsvHandler {
 public:
  explicit CsvToBuilder(TemplateBuilder& builder) : builder_(builder) {}
  void Field(std::string_view text) override { builder_.Add(text); }
  void EndRecord() override { builder_.EndRow(); }

 private:
  TemplateBuilder& builder_;
};

}  // namespace

// The template being made, the faults noted, and where the next cell goes. After the first fault
// nothing more is kept, as the template will not be used; the formulas are still read, so that
// every fault is noted.
struct TemplateBuilder::State {
  std::unique_ptr<GridTemplate> made;
  std::vector<std::string> errors;
  size_t row = 0;
  size_t column = 0;
  bool ok = true;
  // The headers of periods met so far, by column: their cell and periods.
  struct PeriodColumn {
    std::string header;  // "C2"
    std::vector<TrialBalancePeriod> periods;
  };
  std::map<size_t, PeriodColumn> periods;
  // The cells of the current row up to here are a repeat's copies: what the template holds there
  // must be empty.
  size_t covered_until = 0;
  std::string covered_by;

  void Fault(size_t at_column, const std::string& message) {
    errors.push_back(fmt::format("{}:{}: {}", made->name(), CellName(row, at_column), message));
    ok = false;
  }
  // Adds a formula cell (or a check's) at `at_column` of the grid, its calls made by `adjust`.
  void AddFormula(std::string_view text, size_t at_column, const CallAdjust& adjust);
  // A header of periods at the current cell: its periods' names across its columns.
  void AddPeriodHeader(std::string_view text, size_t at_column);
  // A formula under a header of periods: one copy per period, moved right as a spreadsheet
  // moves it.
  void AddRepeated(std::string_view text, size_t at_column, const PeriodColumn& header);
};

void TemplateBuilder::State::AddFormula(std::string_view text, size_t at_column,
                                        const CallAdjust& adjust) {
  std::string error;
  // After a fault the formulas are only checked, in a table of their own.
  TemplateFormulas checked;
  TemplateFormulas& formulas = ok ? made->formulas() : checked;
  // A check formula's cell is a text cell of the grid, which shows its result once filled.
  const bool check = IsCheckFormula(text);
  const CellId cell{0,
                    {static_cast<uint32_t>(std::min<size_t>(row, kMaxRows)),
                     static_cast<uint32_t>(std::min<size_t>(at_column, kMaxColumns))}};
  if (!(check ? formulas.AddCheck(text, cell, &error, adjust)
              : formulas.Add(text, &error, adjust))) {
    Fault(at_column, error);
    return;
  }
  if (!ok) return;
  if (!(check ? made->grid().AddText(text) : made->grid().AddFigure(text))) {
    errors.push_back(fmt::format("{}: row {} holds more than {} bytes of text", made->name(),
                                 row + 1, ReportGrid::kMaxRowText));
    ok = false;
  }
}

void TemplateBuilder::State::AddPeriodHeader(std::string_view text, size_t at_column) {
  std::string error;
  std::optional<std::vector<TrialBalancePeriod>> parsed = ParsePeriodHeader(text, &error);
  if (!parsed) return Fault(at_column, error);
  for (const TrialBalancePeriod& period : *parsed) {
    if (ok) made->grid().AddText(PeriodLabel(period.M1, period.M2));
  }
  covered_until = at_column + parsed->size();
  covered_by = CellName(row, at_column);
  periods[at_column] = {covered_by, std::move(*parsed)};
}

void TemplateBuilder::State::AddRepeated(std::string_view text, size_t at_column,
                                         const PeriodColumn& header) {
  const std::vector<TrialBalancePeriod>& period_list = header.periods;
  for (size_t k = 0; k < period_list.size(); ++k) {
    std::string error;
    const std::optional<std::string> copy =
        k == 0 ? std::optional<std::string>(std::string(text))
               : ShiftReferences(text, 0, static_cast<int64_t>(k), &error);
    if (!copy) {
      Fault(at_column, fmt::format("repeated for the periods of {}: {}", header.header, error));
      return;
    }
    AddFormula(*copy, at_column + k, PeriodMonths(period_list[k]));
  }
  covered_until = at_column + period_list.size();
  covered_by = CellName(row, at_column);
}

TemplateBuilder::TemplateBuilder(std::string name) : state_(std::make_unique<State>()) {
  state_->made = std::make_unique<GridTemplate>(std::move(name));
}

TemplateBuilder::~TemplateBuilder() = default;

void TemplateBuilder::Reserve(size_t text_bytes, size_t cells, size_t rows) {
  state_->made->grid().Reserve(text_bytes, cells, rows);
}

void TemplateBuilder::Add(std::string_view text) {
  State& s = *state_;
  const size_t column = s.column++;
  if (column < s.covered_until) {
    // A copy of a repeated cell stands here already.
    if (!text.empty()) {
      s.Fault(column, fmt::format("{} repeats its column over this cell for its periods, so the "
                                  "cell must be empty",
                                  s.covered_by));
    }
    return;
  }
  if (IsFormula(text)) {
    if (IsPeriodHeader(text)) return s.AddPeriodHeader(text, column);
    const auto repeated = s.periods.find(column);
    if (repeated != s.periods.end()) return s.AddRepeated(text, column, repeated->second);
    return s.AddFormula(text, column, {});
  }
  if (s.ok && !s.made->grid().AddText(text)) {
    s.errors.push_back(fmt::format("{}: row {} holds more than {} bytes of text", s.made->name(),
                                   s.row + 1, ReportGrid::kMaxRowText));
    s.ok = false;
  }
}

void TemplateBuilder::EndRow() {
  State& s = *state_;
  if (s.ok) s.made->grid().EndRow();
  ++s.row;
  s.column = 0;
  s.covered_until = 0;
}

std::unique_ptr<Template> TemplateBuilder::Build(std::vector<std::string>* errors) {
  State& s = *state_;
  if (!s.ok || !s.made) {
    errors->insert(errors->end(), s.errors.begin(), s.errors.end());
    s.errors.clear();
    return nullptr;
  }
  return std::move(s.made);
}

std::unique_ptr<Template> Template::FromCsv(std::string_view text, const std::string& name,
                                            std::vector<std::string>* errors) {
  TemplateBuilder builder(name);
  // Room for the whole grid at once (its texts never take more than the file), so that it is
  // never copied as it grows.
  const auto [cells, rows] = CountCellsAndRows(text);
  builder.Reserve(text.size(), cells, rows);
  CsvToBuilder reader(builder);
  std::string error;
  if (!ReadCsv(text, reader, &error)) {
    // A file that is not CSV is reported alone, as its cells cannot be told apart.
    errors->push_back(fmt::format("{}: {}", name, error));
    return nullptr;
  }
  return builder.Build(errors);
}

}  // namespace tallyweave::templates
