// Writers of filled reports.
#include "report_output.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "csv.h"
#include "files.h"
#include "support/numbers.h"

namespace tallyweave::tool {
namespace {

// Decodes one code point at `i` and moves past it; an invalid byte is taken as itself.
char32_t NextCodePoint(std::string_view text, size_t& i) {
  // The cast keeps bytes of 0x80 and above positive, so the shifts and comparisons below work
  // where char is signed.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The high bits of the lead byte give the length: 0xE8 >> 4 is 0xE, so three bytes. A stray
  // continuation byte such as 0xA1 matches no pattern and counts as one.
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 1;
  // A sequence cut off by the end of the text is taken one byte at a time, so nothing past the end
  // is read.
  if (i + length > text.size()) length = 1;
  // The mask strips the length bits from the lead. For E8 A1 A8 it is 0x0F, leaving 0x8; the loop
  // then makes 0x221 and 0x8868, which is 表.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  return cp;
}

// Both ends are inclusive.
struct Range {
  char32_t first, last;
};

// East Asian Wide and Fullwidth blocks (Unicode's EastAsianWidth W and F, in blocks).
constexpr std::array<Range, 18> kWide = {{
    {0x1100, 0x115F},
    {0x231A, 0x231B},
    {0x2E80, 0x303E},
    {0x3041, 0x33FF},
    {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},
    {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF},
    {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
}};
// Code points that take no column, such as combining marks and variation selectors. No range here
// overlaps one in kWide.
constexpr std::array<Range, 6> kZero = {{
    {0x0300, 0x036F},
    {0x200B, 0x200F},
    {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},
}};

bool InRanges(char32_t cp, const auto& ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

// Rows may differ in length, so the longest one decides; an empty grid has 0 columns.
size_t ColumnCount(const ReportGrid& grid) {
  size_t columns = 0;
  for (const auto& row : grid) columns = std::max(columns, row.size());
  return columns;
}

}  // namespace

// Names match exactly, in lower case only.
std::optional<OutputFormat> ParseOutputFormat(std::string_view name) {
  if (name == "table") return OutputFormat::kTable;
  if (name == "csv") return OutputFormat::kCsv;
  if (name == "json") return OutputFormat::kJson;
  if (name == "xlsx") return OutputFormat::kXlsx;
  return std::nullopt;
}

// NextCodePoint advances `i`, so the loop has no step of its own. "表 1" gives 2 + 1 + 1 = 4.
size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = NextCodePoint(text, i);
    if (InRanges(cp, kZero)) continue;
    width += InRanges(cp, kWide) ? 2 : 1;
  }
  return width;
}

// A figure takes precedence over the text, which for such a cell holds the formula.
std::string CellText(const ReportCell& cell) {
  if (!cell.figure) return cell.text;
  Money value = *cell.figure;
  return support::FormatNumber(value);
}

// Works in two passes: the first finds each column's widest cell, the second pads every cell to
// that width. The first row is treated as the header.
std::string FormatTable(const ReportGrid& grid) {
  const size_t columns = ColumnCount(grid);
  std::vector<size_t> widths(columns, 0);
  for (const auto& row : grid) {
    for (size_t c = 0; c < row.size(); ++c) {
      widths[c] = std::max(widths[c], DisplayWidth(CellText(row[c])));
    }
  }
  std::string out;
  for (size_t r = 0; r < grid.size(); ++r) {
    std::string line;
    for (size_t c = 0; c < columns; ++c) {
      const ReportCell empty;
      const ReportCell& cell = c < grid[r].size() ? grid[r][c] : empty;
      const std::string text = CellText(cell);
      // The subtraction cannot wrap below zero: widths[c] is the maximum over these same texts,
      // and a cell missing from a short row has width 0.
      const std::string pad(widths[c] - DisplayWidth(text), ' ');
      if (c) line += "  ";
      // Figures are right-aligned so that their decimal points line up.
      line += cell.figure ? pad + text : text + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    // The rule is drawn only when rows follow the header.
    if (r == 0 && grid.size() > 1) {
      std::string rule;
      for (size_t c = 0; c < columns; ++c) rule += (c ? "  " : "") + std::string(widths[c], '-');
      out += rule + "\n";
    }
  }
  return out;
}

// Each record keeps its row's own length; short rows are not padded as in FormatTable.
std::string FormatCsvReport(const ReportGrid& grid) {
  CsvRecords records;
  for (const auto& row : grid) {
    std::vector<std::string> record;
    for (const ReportCell& cell : row) record.push_back(CellText(cell));
    records.push_back(std::move(record));
  }
  return FormatCsv(records);
}

std::string FormatJsonReport(const ReportGrid& grid) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : grid) {
    nlohmann::ordered_json cells = nlohmann::ordered_json::array();
    for (const ReportCell& cell : row) {
      if (cell.figure) {
        cells.push_back(cell.figure->ToDouble());
      } else {
        cells.push_back(cell.text);
      }
    }
    rows.push_back(std::move(cells));
  }
  // Invalid UTF-8 in a cell is replaced; the default handler would throw. An indent of -1 keeps
  // the output on one line.
  return rows.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The workbook owns the sheet and the formats, and workbook_close releases them all.
std::string WriteXlsx(const ReportGrid& grid, const std::string& path) {
  lxw_workbook* workbook = workbook_new(path.c_str());
  if (workbook == nullptr) return fmt::format("cannot create the workbook {}", path);
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "报表");
  lxw_format* bold = workbook_add_format(workbook);
  format_set_bold(bold);
  lxw_format* number = workbook_add_format(workbook);
  // The sections are for positive, negative and zero values; the empty third one makes a zero show
  // as blank.
  format_set_num_format(number, "#,##0.00;-#,##0.00;");
  lxw_format* bold_number = workbook_add_format(workbook);
  format_set_bold(bold_number);
  format_set_num_format(bold_number, "#,##0.00;-#,##0.00;");

  std::vector<size_t> widths(ColumnCount(grid), 0);
  for (size_t r = 0; r < grid.size(); ++r) {
    for (size_t c = 0; c < grid[r].size(); ++c) {
      const ReportCell& cell = grid[r][c];
      const auto row = static_cast<lxw_row_t>(r);
      const auto col = static_cast<lxw_col_t>(c);
      widths[c] = std::max(widths[c], DisplayWidth(CellText(cell)));
      if (cell.figure) {
        worksheet_write_number(sheet, row, col, cell.figure->ToDouble(),
                               r == 0 ? bold_number : number);
      } else if (!cell.text.empty()) {
        worksheet_write_string(sheet, row, col, cell.text.c_str(), r == 0 ? bold : nullptr);
      }
    }
  }
  // Columns are at least 6 characters wide, plus 2 of margin: a widest cell of 3 gives 8, one of
  // 12 gives 14.
  for (size_t c = 0; c < widths.size(); ++c) {
    worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                         static_cast<double>(std::max<size_t>(widths[c], 6) + 2), nullptr);
  }
  // The file is assembled here, so failures to write it surface in this result. The workbook,
  // sheet and format pointers must not be used afterwards.
  const lxw_error result = workbook_close(workbook);
  if (result != LXW_NO_ERROR) {
    return fmt::format("cannot write the workbook {}: {}", path, lxw_strerror(result));
  }
  return {};
}

// The temporary file is in the target's folder so that the rename stays on one file system. Until
// the rename succeeds, an existing file at `path` is untouched.
std::string WriteFileWhole(const std::string& path,
                           const std::function<std::string(const std::string&)>& write) {
  std::string failure;
  const std::optional<std::string> temporary = CreateTemporaryBeside(path, &failure);
  if (!temporary) return failure;
  failure = write(*temporary);
  std::error_code ec;
  if (failure.empty()) {
    std::filesystem::rename(*temporary, path, ec);
    if (ec) failure = fmt::format("cannot write {}: {}", path, ec.message());
  }
  // The failure text is already built, so reusing `ec` loses nothing, and an error from the
  // removal is ignored.
  if (!failure.empty()) std::filesystem::remove(*temporary, ec);
  return failure;
}

std::string WriteFileWhole(const std::string& path, std::string_view content) {
  // The return type is spelled out because `return {}` gives the compiler nothing to deduce.
  return WriteFileWhole(path, [&](const std::string& temporary) -> std::string {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer first, so the single check below covers a failed open, write or
    // flush.
    out.close();
    if (!out) return fmt::format("cannot write {}", temporary);
    return {};
  });
}

}  // namespace tallyweave::tool
