// The lines behind a figure as the command writes them: an aligned table that ends with the
// total, CSV, JSON ({"value": ..., "lines": [...]}) and an xlsx sheet.
//
// Texts from the books (summaries, names, codes) are data. In xlsx they are string cells. In CSV
// a text that a spreadsheet would take for a formula (one that begins with "=", "+", "-" or "@"
// and is not a plain number) gets a leading apostrophe, which spreadsheets show as text and do
// not evaluate: "=1+1" is written '=1+1. In the table, control characters are written out (see
// EscapeControls). Amounts are written as the lines carry them: exactly, with four decimals at
// least. The row of a statement's rounding (report_line.h) says "rounding" in the group column
// (JSON: "rounding": true). The lines of a group's books (ReportLine::book) are written with a
// first column "book" when the writer is asked for it, and JSON names the book of every line
// that has one.
//
// A LinesWriter takes the lines one at a time as the walk hands them on; the CSV, JSON and xlsx
// writers keep nothing of a line once it is written, the table keeps its rows for the widths of
// its columns.
#ifndef TALLYWEAVE_TEMPLATE_LINES_WRITERS_H_
#define TALLYWEAVE_TEMPLATE_LINES_WRITERS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallyweave/money.h"
#include "tallyweave/report_line.h"
#include "template/report_writers.h"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace tallyweave::templates {

class LinesWriter {
 public:
  virtual ~LinesWriter() = default;
  virtual void Line(const ReportLine& line) = 0;
  // Ends the output with the figure, which the lines add up to.
  virtual void End(Money value) = 0;
  // Ends the output of a walk that failed (`reason`) instead, so that it cannot pass for the
  // figure's lines: the table, CSV and xlsx with a last row "incomplete" and the reason in the
  // 摘要 column, JSON with "error".
  virtual void Incomplete(std::string_view reason) = 0;
};

// The table, CSV and JSON writers, handing their text to `out`; the table and CSV with the column
// "book" first when `books`. The JSON document opens with the figure, which its writer is given
// first.
std::unique_ptr<LinesWriter> TableLinesWriter(TextSink out, bool books = false);
std::unique_ptr<LinesWriter> CsvLinesWriter(TextSink out, bool books = false);
std::unique_ptr<LinesWriter> JsonLinesWriter(TextSink out, Money value);

// The JSON object of one line, as `lines --format json` and batch write it: texts as the books
// have them, "amount" exactly (and a group's "balance") as text with four decimals at least.
nlohmann::ordered_json LineJson(const ReportLine& line);

// A text as a CSV field: neutralised when a spreadsheet would read it as a formula, then quoted
// when it needs to be.
std::string CsvDataField(std::string_view text);

// The column titles of the lines, in the order every writer writes them ("book" first when
// `books`).
std::vector<std::string> LineColumns(bool books = false);
// The texts of a line's columns (amounts with four decimals).
std::vector<std::string> LineTexts(const ReportLine& line, bool books = false);
// Whether column `index` of LineColumns holds an amount.
bool IsAmountColumn(size_t index, bool books = false);

// The column widths that a sheet of lines gets, for the widest texts (in the columns a terminal
// counts, Chinese characters twice) that a sheet of lines holds.
class XlsxLineWidths {
 public:
  // With the column "book" first when `books`.
  explicit XlsxLineWidths(bool books = false);
  void Take(const ReportLine& line);
  // Sets the widths on `sheet`.
  void Apply(lxw_worksheet* sheet) const;

 private:
  bool books_;
  std::vector<size_t> widths_;
};

// The formats of a sheet of lines: amounts, dates.
struct XlsxLineFormats {
  lxw_format* number = nullptr;
  lxw_format* date = nullptr;
};

// Writes the lines as rows of an xlsx worksheet from `first_row` on: texts as string cells,
// amounts as numbers in `formats.number`, voucher ids and numbers as numbers, voucher dates as
// dates in `formats.date` (the opening voucher's number as 期初, without its date); its book first
// when `books`. Gives the next free row.
uint32_t WriteXlsxLine(lxw_worksheet* sheet, uint32_t row, const ReportLine& line,
                       const XlsxLineFormats& formats, bool books = false);
// The heading row of the lines.
void WriteXlsxLineHeading(lxw_worksheet* sheet, uint32_t row, lxw_format* bold, bool books = false);

// Adds a sheet `name` to `workbook` with one block of lines per request, in request order: a title
// row (`title(i)`), the heading, the lines that `walk(i, visitor)` hands on, and the total that it
// returns; a blank row between blocks. `block_rows` receives the title row of each block. The
// rows are written in order, so the workbook may be in constant-memory mode.
void AddLinesSheet(lxw_workbook* workbook, const char* name, size_t requests,
                   const std::function<std::string(size_t)>& title,
                   const std::function<Money(size_t, const ReportLineVisitor&)>& walk,
                   std::vector<uint32_t>* block_rows, bool books = false);

// The same blocks as a whole worksheet part (strings inline, no styles), for a sheet added to a
// filled workbook template. Characters that XML cannot hold are written as blanks.
std::string LinesSheetXml(size_t requests, const std::function<std::string(size_t)>& title,
                          const std::function<Money(size_t, const ReportLineVisitor&)>& walk,
                          std::vector<uint32_t>* block_rows, bool books = false);

// The running balance of a walk: the exact total of the amounts of the lines added so far, which
// after the last line of a figure's walk is the figure itself. A value that cannot be added
// exactly (more decimals than an exact sum keeps, a total beyond its range) makes it unusable
// (ok() false) from then on.
class RunningBalance {
 public:
  RunningBalance();
  ~RunningBalance();
  RunningBalance(const RunningBalance& other);
  RunningBalance& operator=(const RunningBalance& other);

  // Adds the line's exact amount; false once the total is unusable.
  bool Add(const ReportLine& line);
  bool ok() const;
  // The total as plain decimal text with four decimals at least ("1200.0000", "-0.00005").
  std::string Text() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An xlsx workbook of one sheet of lines at `path`, written row by row.
class XlsxLinesWriter : public LinesWriter {
 public:
  // Empty `*error` on success; the column "book" first when `books`.
  XlsxLinesWriter(const std::string& path, std::string* error, bool books = false);
  ~XlsxLinesWriter() override;
  void Line(const ReportLine& line) override;
  void End(Money value) override;
  void Incomplete(std::string_view reason) override;
  // Closes the workbook; empty on success, else the reason.
  std::string Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_LINES_WRITERS_H_
