// Writers of filled reports.
#include "template/report_writers.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/numbers.h"
#include "tallyweave/caught_error.h"
#include "template/csv.h"
#include "template/expression.h"

namespace tallyweave::templates {
namespace {

// Collects a writer's pieces into one text.
template <typename Writer>
std::string Collect(const FilledGrid& grid, Writer write) {
  std::string text;
  write(grid, [&text](std::string_view piece) { text += piece; });
  return text;
}

// One value as the JSON form writes it: a figure as a JSON number of its exact decimals, never
// through a double.
std::string JsonValue(const FilledCell& cell) {
  if (cell.figure) return ExactNumberText(*cell.figure);
  nlohmann::ordered_json value = std::string(cell.text);
  if (cell.check != nullptr) {
    // A check's cell: what it shows, what it checks and whether it holds.
    value = {{"check", cell.check->description},
             {"statement", cell.check->statement},
             {"ok", cell.check->holds},
             {"shown", cell.check->shown}};
    if (!cell.check->holds) value["message"] = cell.check->message;
  }
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The number a text cell holds when its text is a number as it would be written (no sign but
// "-", no leading zero, no trailing zero after a point) of at most 15 digits, which a spreadsheet
// holds exactly: "12", "-3.5"; nothing for "0012", "1.50", a code of 20 digits or any other text.
std::optional<double> PlainNumber(const FilledCell& cell) {
  if (cell.check != nullptr || cell.text.empty() || cell.text.size() > 16) return std::nullopt;
  const std::optional<Money> value = ParseExactNumber(cell.text);
  if (!value || ExactNumberText(*value) != cell.text) return std::nullopt;
  size_t digits = 0;
  for (const char c : cell.text) digits += c >= '0' && c <= '9' ? 1 : 0;
  if (digits > 15) return std::nullopt;
  return value->ToDouble();
}

// What the table shows of a cell.
std::string TableText(const FilledCell& cell) {
  return cell.figure ? CellText(cell) : EscapeControls(cell.text);
}

}  // namespace

std::optional<OutputFormat> ParseOutputFormat(std::string_view name) {
  if (name == "table") return OutputFormat::kTable;
  if (name == "csv") return OutputFormat::kCsv;
  if (name == "json") return OutputFormat::kJson;
  if (name == "xlsx") return OutputFormat::kXlsx;
  return std::nullopt;
}

std::string CellText(const FilledCell& cell) {
  if (!cell.figure) return std::string(cell.text);
  return ShownFigure(*cell.figure).value_or(cell.figure->ToString());
}

std::optional<std::string> ShownFigure(Money figure) {
  try {
    return support::FormatNumber(figure);
  } catch (const CaughtError&) {
    return std::nullopt;  // rounded in double precision, it is beyond the range of money
  }
}

std::optional<std::pair<size_t, size_t>> FigureNotShown(const FilledGrid& grid) {
  for (size_t r = 0; r < grid.rows(); ++r) {
    for (size_t c = 0; c < grid.columns(r); ++c) {
      const FilledCell cell = grid.cell(r, c);
      if (cell.figure && !ShownFigure(*cell.figure)) return std::pair<size_t, size_t>{r, c};
    }
  }
  return std::nullopt;
}

std::string ExactNumberText(Money figure) {
  std::string text = figure.ToString();
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// Two passes over the grid: the widths of the columns (and which are empty below the first row,
// which go), then the rows.
void WriteTable(const FilledGrid& grid, const TextSink& out) {
  const size_t columns = grid.max_columns();
  std::vector<size_t> widths(columns, 0);
  std::vector<bool> shown(columns, grid.rows() <= 1);
  for (size_t r = 0; r < grid.rows(); ++r) {
    for (size_t c = 0; c < grid.columns(r); ++c) {
      const size_t width = DisplayWidth(TableText(grid.cell(r, c)));
      widths[c] = std::max(widths[c], width);
      if (r > 0 && width > 0) shown[c] = true;
    }
  }
  std::string line;
  for (size_t r = 0; r < grid.rows(); ++r) {
    line.clear();
    bool first = true;
    for (size_t c = 0; c < columns; ++c) {
      if (!shown[c]) continue;
      const FilledCell cell = grid.cell(r, c);
      const std::string text = TableText(cell);
      const std::string pad(widths[c] - DisplayWidth(text), ' ');
      if (!first) line += "  ";
      first = false;
      // Figures are right-aligned so that their decimal points line up.
      line += cell.figure ? pad + text : text + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += "\n";
    if (r == 0 && grid.rows() > 1) {
      first = true;
      for (size_t c = 0; c < columns; ++c) {
        if (!shown[c]) continue;
        line += (first ? "" : "  ") + std::string(widths[c], '-');
        first = false;
      }
      line += "\n";
    }
    out(line);
  }
}

void WriteCsvReport(const FilledGrid& grid, const TextSink& out) {
  std::string line;
  for (size_t r = 0; r < grid.rows(); ++r) {
    line.clear();
    for (size_t c = 0; c < grid.columns(r); ++c) {
      if (c) line.push_back(',');
      line += CsvField(CellText(grid.cell(r, c)));
    }
    line += "\r\n";
    out(line);
  }
}

// An array of rows on one line, as a JSON document written whole would be.
void WriteJsonReport(const FilledGrid& grid, const TextSink& out) {
  std::string row;
  out("[");
  for (size_t r = 0; r < grid.rows(); ++r) {
    row = r ? ",[" : "[";
    for (size_t c = 0; c < grid.columns(r); ++c) {
      if (c) row.push_back(',');
      row += JsonValue(grid.cell(r, c));
    }
    row.push_back(']');
    out(row);
  }
  out("]\n");
}

std::string FormatTable(const FilledGrid& grid) { return Collect(grid, WriteTable); }
std::string FormatCsvReport(const FilledGrid& grid) { return Collect(grid, WriteCsvReport); }
std::string FormatJsonReport(const FilledGrid& grid) { return Collect(grid, WriteJsonReport); }

std::string WriteXlsx(const FilledGrid& grid, const std::string& path) {
  return WriteXlsx(grid, path, grid.cells() > kRowByRowWorkbookCells);
}

// The column widths go first, so that a workbook written row by row has them too. Row by row is
// libxlsxwriter's constant-memory mode: each row goes to disk as the next one starts, its texts
// stored in the row rather than in a shared table.
std::string WriteXlsx(const FilledGrid& grid, const std::string& path, bool row_by_row) {
  return WriteXlsx(grid, path, row_by_row, nullptr);
}

std::string WriteXlsx(const FilledGrid& grid, const std::string& path, bool row_by_row,
                      const XlsxExtras* extras) {
  lxw_workbook_options options{};
  options.constant_memory = row_by_row ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* workbook = workbook_new_opt(path.c_str(), &options);
  if (workbook == nullptr) return fmt::format("cannot create the workbook {}", path);
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "报表");
  lxw_format* bold = workbook_add_format(workbook);
  format_set_bold(bold);
  lxw_format* number = workbook_add_format(workbook);
  format_set_num_format(number, "#,##0.00;-#,##0.00;");
  lxw_format* bold_number = workbook_add_format(workbook);
  format_set_bold(bold_number);
  format_set_num_format(bold_number, "#,##0.00;-#,##0.00;");

  if (extras != nullptr && extras->add_sheets) {
    if (std::string failure = extras->add_sheets(workbook); !failure.empty()) {
      workbook_close(workbook);
      return failure;
    }
  }

  // Printed landscape, each page as wide as the report.
  worksheet_set_landscape(sheet);
  worksheet_set_paper(sheet, 9);  // A4
  worksheet_fit_to_pages(sheet, 1, 0);
  worksheet_repeat_rows(sheet, 0, 0);

  std::vector<size_t> widths(grid.max_columns(), 0);
  for (size_t r = 0; r < grid.rows(); ++r) {
    for (size_t c = 0; c < grid.columns(r); ++c) {
      widths[c] = std::max(widths[c], DisplayWidth(CellText(grid.cell(r, c))));
    }
  }
  for (size_t c = 0; c < widths.size(); ++c) {
    worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                         static_cast<double>(std::max<size_t>(widths[c], 6) + 2), nullptr);
  }
  std::string text;
  for (size_t r = 0; r < grid.rows(); ++r) {
    for (size_t c = 0; c < grid.columns(r); ++c) {
      const FilledCell cell = grid.cell(r, c);
      const auto row = static_cast<lxw_row_t>(r);
      const auto col = static_cast<lxw_col_t>(c);
      if (cell.figure) {
        // A link is written first and the number over it: the cell keeps both.
        if (extras != nullptr && extras->link) {
          if (const std::optional<size_t> figure = grid.FigureAt(r, c)) {
            const std::string url = extras->link(*figure);
            if (!url.empty()) worksheet_write_url(sheet, row, col, url.c_str(), nullptr);
          }
        }
        worksheet_write_number(sheet, row, col, cell.figure->ToDouble(),
                               r == 0 ? bold_number : number);
      } else if (const std::optional<double> plain = PlainNumber(cell); plain && r > 0) {
        // A text that is a number (行次) is a number, as a spreadsheet reads it from the CSV.
        worksheet_write_number(sheet, row, col, *plain, nullptr);
      } else if (!cell.text.empty()) {
        text.assign(cell.text);
        worksheet_write_string(sheet, row, col, text.c_str(), r == 0 ? bold : nullptr);
      }
    }
  }
  const lxw_error result = workbook_close(workbook);
  if (result != LXW_NO_ERROR) {
    return fmt::format("cannot write the workbook {}: {}", path, lxw_strerror(result));
  }
  return {};
}

}  // namespace tallyweave::templates
