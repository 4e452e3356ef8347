// How a worksheet looks, as far as a page can show it: the formats of its cells (font weight and
// size, colours, a solid fill, alignment, borders, the number format), its column widths, row
// heights and merged cells. A workbook template gives it (Template::Layout); a CSV template has
// none. Plain values.
#ifndef TALLYWEAVE_TEMPLATE_SHEET_LAYOUT_H_
#define TALLYWEAVE_TEMPLATE_SHEET_LAYOUT_H_

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "template/cell_names.h"

namespace tallyweave::templates {

// One cell format (an entry of the workbook's cellXfs), resolved: the font, fill, border and
// number format it points to are written out. Colours are "#RRGGBB" (theme and indexed colours
// resolved, a tint applied); empty is the default.
struct CellLook {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  double font_size = 0;    // points; 0 when the format names none
  std::string color;       // of the text
  std::string fill;        // of a solid fill; empty: no fill
  std::string horizontal;  // "left", "center", "right", "justify", ...; empty: general
  std::string vertical;    // "top", "center", "bottom"; empty: bottom
  uint32_t indent = 0;     // levels of indentation
  bool wrap = false;
  std::string number_format;      // the format code, "#,##0.00"; empty: General
  std::array<bool, 4> borders{};  // a border on the top, right, bottom and left side
};

// The layout of one worksheet. Positions count from 0 (row 0 is the sheet's row 1).
struct SheetLayout {
  std::vector<CellLook> looks;        // by format index; index 0 is the sheet's default
  std::vector<double> column_widths;  // in characters, by column from A; 0: the default
  double default_column_width = 0;    // in characters; 0: the spreadsheet's own
  std::vector<double> row_heights;    // in points, by row; 0: the default
  std::vector<bool> hidden_columns;   // by column
  std::vector<bool> hidden_rows;      // by row
  std::vector<std::pair<CellPosition, CellPosition>> merges;  // the first and last cell
};

// A grid sheet's layout (Template::Layout): the sheet's, and the format index of each cell of the
// grid, row by row as the grid has them (a missing entry is format 0).
struct GridLayout {
  SheetLayout sheet;
  std::vector<std::vector<uint32_t>> cell_looks;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_SHEET_LAYOUT_H_
