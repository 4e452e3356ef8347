// Cells and their names: a cell's place on its sheet, its name as a formula or a message writes it
// ("B7", "资产负债表!C5"), and sheet names as formulas quote them. The one place that turns column
// numbers into letters and back, for CSV grids and workbooks alike.
#ifndef TALLYWEAVE_TEMPLATE_CELL_NAMES_H_
#define TALLYWEAVE_TEMPLATE_CELL_NAMES_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyweave::templates {

// The grid of a workbook sheet: columns A to XFD, rows 1 to 1048576.
inline constexpr uint32_t kMaxRows = 1048576;
inline constexpr uint32_t kMaxColumns = 16384;

// A cell's place on its sheet, both counted from 0 ("B3" is row 2, column 1).
struct CellPosition {
  uint32_t row = 0;
  uint32_t column = 0;
  constexpr auto operator<=>(const CellPosition&) const = default;
};

// A cell of one of a template's sheets, numbered as the template numbers them (a CSV grid is
// sheet 0).
struct CellId {
  uint32_t sheet = 0;
  CellPosition at;
  constexpr auto operator<=>(const CellId&) const = default;
};

// "A" for column 0, "Z" for 25, "AA" for 26, ... "XFD" (and on, for a CSV row wider than a
// workbook's).
std::string ColumnName(size_t column);
// "B3" for row 2, column 1.
std::string CellName(CellPosition at);
std::string CellName(size_t row, size_t column);

// A cell name read with its "$" marks.
struct CellNameParts {
  CellPosition at;
  bool fixed_column = false;
  bool fixed_row = false;
};
// Reads a whole cell name: "B3", "$B$3", "B$3" or "$B3" (letters in either case); empty for
// anything else and for a cell outside the grid.
std::optional<CellNameParts> ReadCellName(std::string_view text);
std::optional<CellPosition> ParseCellName(std::string_view text);

// A sheet name as a formula writes it: bare when it is a plain name ("Sheet1", "资产负债表"),
// otherwise in single quotes with a quote inside doubled ('Q1 ''24').
std::string QuoteSheetName(std::string_view sheet);

// Letters, digits, "_", "." and every byte of a non-ASCII character may stand in a name of a
// formula (a sheet, a function, a figure type, a cell).
bool IsNameChar(char c);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_CELL_NAMES_H_
