// A filled report and the four ways the command writes it: an aligned table for the terminal,
// CSV, JSON and an xlsx workbook.
//
// In table and CSV output a figure appears as FormatNumber gives it (grouped, two decimals, zero
// as an empty cell); in JSON and xlsx it is a number (xlsx shows it with two decimals and zero as
// an empty cell, like the text forms). Every other cell is written as the template has it.
#ifndef TALLYWEAVE_TOOLS_REPORT_OUTPUT_H_
#define TALLYWEAVE_TOOLS_REPORT_OUTPUT_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/money.h"

namespace tallyweave::tool {

struct ReportCell {
  std::string text;             // the template's text (the formula itself for a figure)
  std::optional<Money> figure;  // set for a formula cell
};
using ReportGrid = std::vector<std::vector<ReportCell>>;

enum class OutputFormat { kTable, kCsv, kJson, kXlsx };
std::optional<OutputFormat> ParseOutputFormat(std::string_view name);

// The columns a text takes on a terminal: East Asian wide and fullwidth characters count 2,
// combining marks 0, everything else 1.
size_t DisplayWidth(std::string_view text);

// What a cell shows in table and CSV output.
std::string CellText(const ReportCell& cell);

std::string FormatTable(const ReportGrid& grid);
std::string FormatCsvReport(const ReportGrid& grid);
std::string FormatJsonReport(const ReportGrid& grid);

// Writes the workbook to `path` (directly; see WriteFileWhole for the whole-or-nothing rule).
// Empty on success, else the reason.
std::string WriteXlsx(const ReportGrid& grid, const std::string& path);

// Writes `path` whole or not at all: the content goes to a temporary file in the same folder,
// which then replaces `path`. `write` fills the temporary file given its name and returns an
// empty text or the reason it failed. Empty on success, else the reason.
std::string WriteFileWhole(const std::string& path,
                           const std::function<std::string(const std::string&)>& write);
std::string WriteFileWhole(const std::string& path, std::string_view content);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_REPORT_OUTPUT_H_
