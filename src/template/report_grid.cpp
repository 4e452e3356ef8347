// The compact report grid.
#include "template/report_grid.h"

#include <algorithm>

namespace tallyweave::templates {

// Adds one cell to the open row, opening a row first when none is.
bool ReportGrid::Add(std::string_view text, bool figure) {
  if (!row_open_) {
    row_first_cell_.push_back(cell_ends_.size());
    row_text_start_.push_back(text_.size());
    row_open_ = true;
  }
  const uint64_t row_text = text_.size() - row_text_start_.back() + text.size();
  if (row_text > kMaxRowText) return false;
  if (figure) figure_cells_.push_back(cell_ends_.size());
  text_.append(text);
  cell_ends_.push_back(static_cast<uint32_t>(row_text));
  max_columns_ = std::max<size_t>(max_columns_, cell_ends_.size() - row_first_cell_.back());
  return true;
}

void ReportGrid::Reserve(size_t text_bytes, size_t cells, size_t rows) {
  text_.reserve(text_bytes);
  cell_ends_.reserve(cells);
  row_first_cell_.reserve(rows);
  row_text_start_.reserve(rows);
}

// Closes the open row, or adds an empty one when no row is open.
void ReportGrid::EndRow() {
  if (!row_open_) {
    row_first_cell_.push_back(cell_ends_.size());
    row_text_start_.push_back(text_.size());
  }
  row_open_ = false;
}

size_t ReportGrid::columns(size_t row) const {
  const uint64_t end = row + 1 < rows() ? row_first_cell_[row + 1] : cell_ends_.size();
  return end - row_first_cell_[row];
}

// Finds a cell's text from the end of the cell before it in the same row.
std::pair<uint64_t, uint64_t> ReportGrid::TextRange(size_t row, uint64_t cell) const {
  const uint64_t base = row_text_start_[row];
  const uint64_t start = cell == row_first_cell_[row] ? 0 : cell_ends_[cell - 1];
  return {base + start, base + cell_ends_[cell]};
}

// Looks a cell up by position; figure cells are found by binary search among the figures' cells.
GridCell ReportGrid::cell(size_t row, size_t column) const {
  if (row >= rows() || column >= columns(row)) return {};
  const uint64_t index = row_first_cell_[row] + column;
  const auto [start, end] = TextRange(row, index);
  return GridCell{std::string_view(text_).substr(start, end - start), FigureAt(row, column)};
}

std::optional<size_t> ReportGrid::FigureAt(size_t row, size_t column) const {
  if (row >= rows() || column >= columns(row)) return std::nullopt;
  const uint64_t index = row_first_cell_[row] + column;
  const auto found = std::lower_bound(figure_cells_.begin(), figure_cells_.end(), index);
  if (found == figure_cells_.end() || *found != index) return std::nullopt;
  return static_cast<size_t>(found - figure_cells_.begin());
}

// The row holding a cell: the last row that starts at or before it.
size_t ReportGrid::RowOf(uint64_t cell) const {
  const auto after = std::upper_bound(row_first_cell_.begin(), row_first_cell_.end(), cell);
  return static_cast<size_t>(after - row_first_cell_.begin()) - 1;
}

std::pair<size_t, size_t> ReportGrid::FigurePosition(size_t index) const {
  const uint64_t cell = figure_cells_[index];
  const size_t row = RowOf(cell);
  return {row, static_cast<size_t>(cell - row_first_cell_[row])};
}

FilledGrid::FilledGrid(const ReportGrid& grid, std::vector<Money> figures)
    : grid_(std::shared_ptr<const ReportGrid>(), &grid), figures_(std::move(figures)) {}

FilledGrid::FilledGrid(std::shared_ptr<const ReportGrid> grid, std::vector<Money> figures)
    : grid_(std::move(grid)), figures_(std::move(figures)) {}

FilledCell FilledGrid::cell(size_t row, size_t column) const {
  const GridCell cell = grid_->cell(row, column);
  FilledCell filled{cell.text, std::nullopt};
  if (cell.figure && *cell.figure < figures_.size()) filled.figure = figures_[*cell.figure];
  if (!checks_.empty()) {
    const auto found = checks_.find({row, column});
    if (found != checks_.end()) {
      filled.text = found->second.shown;
      filled.check = &found->second;
    }
  }
  return filled;
}

void FilledGrid::SetCheck(size_t row, size_t column, CheckCell check) {
  checks_[{row, column}] = std::move(check);
}

}  // namespace tallyweave::templates
