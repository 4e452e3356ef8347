// A report's grid: rows of cells, each a text or a figure cell, and the same grid with its
// figures (FilledGrid), which the table, CSV, JSON and fresh xlsx writers write.
//
// Memory grows with the template and not with its number of cells: every cell's text is kept once,
// in one buffer shared by the whole grid (a cell costs four bytes beside its text, a row sixteen),
// and a figure cell adds its position (eight bytes). Rows may have different numbers of cells. A
// figure cell keeps the text it was read from (the formula); figures are numbered from 0 in
// reading order (row by row, left to right), which is how a fill refers to them, and their values
// are the fill's (FilledGrid), so that one grid serves any number of fills.
//
// The grid is built by appending cells, row by row, and knows nothing of where they came from.
// A grid is a value: copies are independent. Reading from several threads at once is safe.
#ifndef TALLYWEAVE_TEMPLATE_REPORT_GRID_H_
#define TALLYWEAVE_TEMPLATE_REPORT_GRID_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyweave/money.h"

namespace tallyweave::templates {

// One cell as it is read: its text, and its figure's number when it is a figure cell. The text is
// a view into the grid, valid until the grid changes.
struct GridCell {
  std::string_view text;
  std::optional<size_t> figure;
};

// What the cell of a check formula shows once filled (check_formula.h).
struct CheckCell {
  std::string shown;  // "通过", "不通过：差额 100.00"
  bool holds = false;
  std::string description;  // what the check means
  std::string statement;    // "C25 = G25"
  std::string message;      // the warning when it does not hold
};

// One cell of a filled grid: its text, and its figure's value when it is a figure cell; a check
// formula's cell is its result, whose text is what it shows.
struct FilledCell {
  std::string_view text;
  std::optional<Money> figure;
  const CheckCell* check = nullptr;
};

class ReportGrid {
 public:
  // The most text one row may hold.
  static constexpr size_t kMaxRowText = UINT32_MAX;

  // Appends a text cell or a figure cell to the current row; false (and nothing appended) when
  // the row's text would exceed kMaxRowText.
  bool AddText(std::string_view text) { return Add(text, false); }
  bool AddFigure(std::string_view text) { return Add(text, true); }
  // Makes room for this much text, this many cells and rows in all, so that a grid of known size
  // is not copied as it grows.
  void Reserve(size_t text_bytes, size_t cells, size_t rows);
  // Ends the current row; the next cell starts a new one. A row without cells is a row all the
  // same.
  void EndRow();

  size_t rows() const { return row_first_cell_.size(); }
  // The cells of all rows.
  size_t cells() const { return cell_ends_.size(); }
  // The cells of `row`, and the most cells of any row.
  size_t columns(size_t row) const;
  size_t max_columns() const { return max_columns_; }
  // The cell at `row`, `column`; an empty text cell past the end of a short row.
  GridCell cell(size_t row, size_t column) const;

  size_t figure_count() const { return figure_cells_.size(); }
  // The row and column of figure `index`.
  std::pair<size_t, size_t> FigurePosition(size_t index) const;
  // The figure at `row`, `column`, when that cell is a figure cell.
  std::optional<size_t> FigureAt(size_t row, size_t column) const;

 private:
  bool Add(std::string_view text, bool figure);
  size_t RowOf(uint64_t cell) const;
  // Where the text of cell `cell` of row `row` begins and ends in text_.
  std::pair<uint64_t, uint64_t> TextRange(size_t row, uint64_t cell) const;

  std::string text_;                      // every cell's text, one after the other
  std::vector<uint32_t> cell_ends_;       // per cell: where its text ends, from its row's start
  std::vector<uint64_t> row_first_cell_;  // per row: its first cell in cell_ends_
  std::vector<uint64_t> row_text_start_;  // per row: where its text starts in text_
  std::vector<uint64_t> figure_cells_;    // per figure, in order: its cell in cell_ends_
  size_t max_columns_ = 0;
  bool row_open_ = false;  // a cell was added since the last EndRow
};

// A grid with the values of its figures (by figure number), as the writers take it. Holds the
// grid by shared ownership, borrowed (the grid must then outlive it) or its own.
class FilledGrid {
 public:
  // Borrows `grid`.
  FilledGrid(const ReportGrid& grid, std::vector<Money> figures);
  // Owns `grid`.
  FilledGrid(std::shared_ptr<const ReportGrid> grid, std::vector<Money> figures);

  const ReportGrid& grid() const { return *grid_; }
  size_t rows() const { return grid_->rows(); }
  size_t columns(size_t row) const { return grid_->columns(row); }
  size_t max_columns() const { return grid_->max_columns(); }
  size_t cells() const { return grid_->cells(); }
  std::optional<size_t> FigureAt(size_t row, size_t column) const {
    return grid_->FigureAt(row, column);
  }
  FilledCell cell(size_t row, size_t column) const;
  Money figure(size_t index) const { return figures_[index]; }
  // Makes the cell at `row`, `column` (a text cell of the grid) show the result of a check.
  void SetCheck(size_t row, size_t column, CheckCell check);

 private:
  std::shared_ptr<const ReportGrid> grid_;
  std::vector<Money> figures_;
  std::map<std::pair<size_t, size_t>, CheckCell> checks_;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_REPORT_GRID_H_
