// A filled grid and the four forms it is written in: an aligned table for the terminal, CSV,
// JSON and a fresh xlsx workbook. (A workbook template filled in place is written by its own
// writer, workbook.h.)
//
// In table and CSV output a figure appears as FormatNumber gives it (grouped, two decimals, zero
// as an empty cell; see ShownFigure for figures of more than 15 digits); in JSON it is a number
// written with its exact decimals, and in xlsx a number (a double, as every spreadsheet number
// is) shown with two decimals and zero as an empty cell, like the text forms. Every other cell is
// written as the template has it, but for the table, which is meant to be read on a terminal: there
// its control characters are written out (see EscapeControls).
#ifndef TALLYWEAVE_TEMPLATE_REPORT_WRITERS_H_
#define TALLYWEAVE_TEMPLATE_REPORT_WRITERS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tallyweave/money.h"
#include "template/report_grid.h"
#include "template/terminal_text.h"

struct lxw_workbook;

namespace tallyweave::templates {

enum class OutputFormat { kTable, kCsv, kJson, kXlsx };
std::optional<OutputFormat> ParseOutputFormat(std::string_view name);

// What a cell shows in table and CSV output (before the table's escaping). A figure that cannot
// be shown so (FigureNotShown) is its exact decimals instead; writers refuse such a grid first.
std::string CellText(const FilledCell& cell);
// A figure as table and CSV show it: FormatNumber's two decimals, rounded half up in double
// precision (so a figure of more than 15 significant digits shows the digits of the nearest
// double), grouped by threes; empty for 0. Nothing for a figure within about 0.1 of either end
// of the range of money, which that rounding carries beyond the range.
std::optional<std::string> ShownFigure(Money figure);
// The first figure cell (row, column) of the grid that ShownFigure cannot show.
std::optional<std::pair<size_t, size_t>> FigureNotShown(const FilledGrid& grid);
// A figure as a JSON number: its exact decimals, without trailing zeros ("1234.5", "-0.0001",
// "90071992547409.93").
std::string ExactNumberText(Money figure);

// Receives a writer's text piece by piece, in order.
using TextSink = std::function<void(std::string_view)>;

// The table, CSV and JSON forms, handed to `out` one row at a time, so that a large report is
// never held a second time as text.
void WriteTable(const FilledGrid& grid, const TextSink& out);
void WriteCsvReport(const FilledGrid& grid, const TextSink& out);
void WriteJsonReport(const FilledGrid& grid, const TextSink& out);

// The same forms as one text.
std::string FormatTable(const FilledGrid& grid);
std::string FormatCsvReport(const FilledGrid& grid);
std::string FormatJsonReport(const FilledGrid& grid);

// Writes the workbook to the file `path` (directly: OutputFile puts it in place). Empty on
// success, else the reason. A grid of more than kRowByRowWorkbookCells cells is written row by
// row, in memory that does not grow with it, its texts kept in their cells (inline strings)
// instead of the workbook's shared strings.
constexpr size_t kRowByRowWorkbookCells = size_t{1} << 20;
std::string WriteXlsx(const FilledGrid& grid, const std::string& path);
// The same, row by row or not as asked.
std::string WriteXlsx(const FilledGrid& grid, const std::string& path, bool row_by_row);
// What a workbook holds beside the report: sheets added after the report's (before its cells are
// written; a non-empty result is the reason they could not be), and a link on figure cells (a
// libxlsxwriter URL such as "internal:'明细'!A5"; empty for none).
struct XlsxExtras {
  std::function<std::string(lxw_workbook*)> add_sheets;
  std::function<std::string(size_t figure)> link;
};
std::string WriteXlsx(const FilledGrid& grid, const std::string& path, bool row_by_row,
                      const XlsxExtras* extras);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_REPORT_WRITERS_H_
