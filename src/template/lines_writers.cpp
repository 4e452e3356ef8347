// Writers of the lines behind a figure.
#include "template/lines_writers.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/exact_decimal.h"
#include "template/cell_names.h"
#include "template/csv.h"
#include "template/terminal_text.h"

namespace tallyweave::templates {
namespace {

// The columns, with the line's field each shows.
enum Column : size_t {
  // The values are positions in the texts of LineTexts and the titles of LineColumns, so a column
  // added or moved here must change at the same place there. They count without the column "book",
  // and At shifts them when that comes first.
  kCredenceId,
  kCredenceNo,
  kCredenceDate,
  kSummary,
  kSubjectId,
  kSubjectName,
  kDebit,
  kCredit,
  kProject,
  kDepartment,
  kCompany,
  kGoods,
  kCurrency,
  kPart,
  kGroup,
  kBalance,
  kAmount,
  kColumnCount
};

// Whether a text is a plain decimal number ("-1", "12.50"), which no spreadsheet takes for a
// formula however it begins.
bool IsPlainNumber(std::string_view text) {
  // At least one digit is required, so "", "-" and "." are no numbers, while "5." and ".5" are. A
  // second point, an exponent or a comma also ends it with false.
  size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  bool digits = false;
  bool point = false;
  for (; at < text.size(); ++at) {
    if (text[at] >= '0' && text[at] <= '9') {
      digits = true;
    } else if (text[at] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

// Whether a line is on the opening voucher, which the books number -1 and date 1900-01-01.
bool IsOpeningVoucher(const ReportLine& line) {
  // The rows of a group and of the rounding are ruled out first, since neither is a voucher. The
  // date is matched by its beginning, so a time after it does not matter.
  return !line.group && !line.rounding && line.credence_no == "-1" &&
         line.credence_date.starts_with("1900-01-01");
}

// An amount as the table shows it: its digits grouped by threes before the point, every
// decimal kept ("1,200.5000"); a text that is no plain number as it is.
std::string GroupedAmount(const std::string& text) {
  // Texts that are no plain number go through EscapeControls, so what comes back can go to the
  // table as it is.
  if (!IsPlainNumber(text)) return EscapeControls(text);
  const size_t sign = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // Without a point, find gives npos and the minimum makes `point` the length, so every digit is
  // grouped and the last substr is empty.
  const size_t point = std::min(text.find('.'), text.size());
  std::string out = text.substr(0, sign);
  for (size_t i = sign; i < point; ++i) {
    // A comma goes before a digit that has a multiple of three digits from it to the point. For
    // "-1234567.50" the point is at 8, so commas come at 2 and 5: "-1,234,567.50". The test
    // against `sign` keeps one from the front of "123456".
    if (i > sign && (point - i) % 3 == 0) out.push_back(',');
    out.push_back(text[i]);
  }
  return out + text.substr(point);
}

// Where column `column` is: one further right when the book's column comes first.
size_t At(Column column, bool books) { return column + (books ? 1 : 0); }
size_t ColumnCount(bool books) { return At(kColumnCount, books); }

// The last row of a walk that failed: "incomplete", and the reason as its 摘要.
std::vector<std::string> IncompleteRow(std::string_view reason, bool books) {
  // The row has its full width, with the other cells empty, because the writers go by position
  // when they align amounts and drop empty columns.
  std::vector<std::string> row(ColumnCount(books));
  row[At(kCredenceId, books)] = "incomplete";
  row[At(kSummary, books)] = std::string(reason);
  return row;
}

// The last row of a block or a table: "total" and the amount as `amount` writes it.
std::vector<std::string> TotalRow(const std::string& amount, bool books) {
  std::vector<std::string> row(ColumnCount(books));
  row[At(kCredenceId, books)] = "total";
  row[At(kAmount, books)] = amount;
  return row;
}

// The table of the lines: every row kept for the widths, written at the end with the total.
class TableWriter : public LinesWriter {
 public:
  TableWriter(TextSink out, bool books) : out_(std::move(out)), books_(books) {}
  void Line(const ReportLine& line) override {
    // The texts are taken without the book, so that the Column values and IsAmountColumn(c) fit as
    // they are. The book goes in front only after the last use of those positions.
    std::vector<std::string> texts = LineTexts(line);
    // The opening voucher (number -1 of 1900-01-01) is the opening balance.
    if (IsOpeningVoucher(line)) {
      texts[kCredenceNo] = "期初";
      texts[kCredenceDate].clear();
    }
    // Grouping and escaping come before the row is kept, because End measures the kept texts and
    // pads them by those widths.
    for (size_t c = 0; c < texts.size(); ++c) {
      texts[c] = IsAmountColumn(c) ? GroupedAmount(texts[c]) : EscapeControls(texts[c]);
    }
    if (books_) texts.insert(texts.begin(), EscapeControls(line.book));
    rows_.push_back(std::move(texts));
  }
  void End(Money value) override {
    std::vector<std::string> total = TotalRow(GroupedAmount(value.ToString()), books_);
    // After Incomplete the last row is the reason's, and the value handed to End is not shown.
    if (!incomplete_.empty()) total = incomplete_;
    const std::vector<std::string> heading = LineColumns(books_);
    // The columns that no line fills (the dimensions a report does not use, the groups of
    // figures that have none) are left out.
    const size_t count = ColumnCount(books_);
    std::vector<size_t> widths(count, 0);
    std::vector<bool> shown(count, false);
    // `counts` tells whether a row can make a column visible. The heading only widens columns: if
    // it counted, every column would show, as each has a title.
    const auto measure = [&](const std::vector<std::string>& row, bool counts) {
      for (size_t c = 0; c < row.size(); ++c) {
        widths[c] = std::max(widths[c], DisplayWidth(row[c]));
        if (counts && !row[c].empty()) shown[c] = true;
      }
    };
    measure(heading, false);
    for (const auto& row : rows_) measure(row, true);
    // The last row counts too, so a table without lines still shows credence_id and amount, the
    // two columns that "total" and its figure fill.
    measure(total, true);
    const auto write = [&](const std::vector<std::string>& row) {
      std::string text;
      bool first = true;
      for (size_t c = 0; c < row.size(); ++c) {
        if (!shown[c]) continue;
        // The difference is unsigned and would wrap to a huge pad if a row were wider than its
        // column. Every row written below has been measured above, which rules that out.
        const std::string pad(widths[c] - DisplayWidth(row[c]), ' ');
        if (!first) text += "  ";
        first = false;
        // Amounts are padded on the left, so that their ends line up, and other texts on the
        // right. The blanks this leaves at the end of a row are cut off below.
        text += IsAmountColumn(c, books_) ? pad + row[c] : row[c] + pad;
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out_(text + "\n");
    };
    const auto rule = [&] {
      std::string text;
      bool first = true;
      for (size_t c = 0; c < count; ++c) {
        if (!shown[c]) continue;
        text += (first ? "" : "  ") + std::string(widths[c], '-');
        first = false;
      }
      out_(text + "\n");
    };
    write(heading);
    rule();
    for (const auto& row : rows_) write(row);
    rule();
    write(total);
  }
  void Incomplete(std::string_view reason) override {
    // The reason may hold control characters like any other text, so it is escaped before it is
    // measured. End then writes the rows gathered so far, and the zero given to it is ignored.
    incomplete_ = IncompleteRow(EscapeControls(std::string(reason)), books_);
    End(Money());
  }

 private:
  TextSink out_;
  bool books_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> incomplete_;  // the last row instead of the total
};

// Each row goes to the sink as soon as it is made. The heading goes out on construction, so a walk
// without lines still gives a CSV with its titles.
class CsvWriter : public LinesWriter {
 public:
  CsvWriter(TextSink out, bool books) : out_(std::move(out)), books_(books) {
    Row(LineColumns(books_));
  }
  void Line(const ReportLine& line) override { Row(LineTexts(line, books_)); }
  // The CSV has no total row: after a walk that succeeds it holds the heading and the lines, so a
  // reader can add up the amount column without counting the figure twice.
  void End(Money) override {}
  void Incomplete(std::string_view reason) override { Row(IncompleteRow(reason, books_)); }

 private:
  void Row(const std::vector<std::string>& texts) {
    // The buffer is a member so that its memory serves again for the next row; it must be emptied
    // first, or the rows before would be written again.
    row_.clear();
    for (size_t c = 0; c < texts.size(); ++c) {
      if (c) row_.push_back(',');
      // Every field takes this way, the titles and the reason of a failed walk included.
      row_ += CsvDataField(texts[c]);
    }
    row_ += "\r\n";
    out_(row_);
  }
  TextSink out_;
  bool books_;
  std::string row_;
};

// The figure first, then the lines one object at a time.
class JsonWriter : public LinesWriter {
 public:
  JsonWriter(TextSink out, Money value) : out_(std::move(out)) {
    // The object and its array are left open here. Line adds to the array, and exactly one of End
    // and Incomplete must close both for the document to be valid JSON.
    out_(fmt::format("{{\"value\": \"{}\", \"lines\": [", value.ToString()));
  }
  void Line(const ReportLine& line) override {
    // The separator is written before a line, not after it, so no comma is left behind the last
    // one. Bytes that are not valid UTF-8 are replaced; with the default handler dump would throw
    // in the middle of the document.
    out_((first_ ? "\n  " : ",\n  ") +
         LineJson(line).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    first_ = false;
  }
  // Without lines the array closes at once, as "[]"; otherwise the bracket gets a row of its own.
  void End(Money) override { out_(first_ ? "]}\n" : "\n]}\n"); }
  void Incomplete(std::string_view reason) override {
    // The message is made a JSON string first, so that dump escapes quotes and line feeds in the
    // reason. The "value" at the front is already out by then, so a reader must look for "error"
    // before using it.
    const nlohmann::ordered_json error = "the lines are incomplete: " + std::string(reason);
    out_((first_ ? "], \"error\": " : "\n], \"error\": ") +
         error.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "}\n");
  }

 private:
  TextSink out_;
  bool first_ = true;
};

// A row's amount exactly as the walk gives it (four decimals at least).
std::string AmountTextOf(const ReportLine& line) {
  // The exact text wins when the line carries one, because it may have more decimals than Money's
  // text.
  return line.exact_amount.empty() ? line.amount.ToString() : line.exact_amount;
}

}  // namespace

// Kept here so that the header does not need the exact decimal type. The constructors, the
// destructor and the assignment must stay in this file too, where State is complete.
struct RunningBalance::State {
  support::ExactDecimal total;
};

RunningBalance::RunningBalance() : state_(std::make_unique<State>()) {}
RunningBalance::~RunningBalance() = default;
// The total is copied, not shared, so a copy can go on adding lines without changing the balance
// it was taken from.
RunningBalance::RunningBalance(const RunningBalance& other)
    : state_(std::make_unique<State>(*other.state_)) {}
RunningBalance& RunningBalance::operator=(const RunningBalance& other) {
  *state_ = *other.state_;
  return *this;
}

bool RunningBalance::Add(const ReportLine& line) {
  // A total that has failed is not added to again, so the first line that cannot be added ends the
  // balance for good.
  return state_->total.ok() && state_->total.Add(AmountTextOf(line));
}

bool RunningBalance::ok() const { return state_->total.ok(); }

std::string RunningBalance::Text() const {
  std::string text = state_->total.Text();
  // The text is only ever lengthened. "1200" has no point, so it gets one and four zeros:
  // "1200.0000"; "0.5" gets three: "0.5000"; "-0.00005" has five decimals already and stays.
  const size_t point = text.find('.');
  const size_t decimals = point == std::string::npos ? 0 : text.size() - point - 1;
  if (point == std::string::npos) text.push_back('.');
  if (decimals < 4) text.append(4 - decimals, '0');
  return text;
}

std::vector<std::string> LineColumns(bool books) {
  // The order is that of Column, since LineTexts puts each text at its Column position under these
  // titles.
  std::vector<std::string> columns = {
      "credence_id", "credence_no", "credence_date", "摘要",       "subject_id", "subject_name",
      "debit",       "credit",      "project",       "department", "company",    "goods",
      "currency",    "part",        "group",         "balance",    "amount"};
  if (books) columns.insert(columns.begin(), "book");
  return columns;
}

bool IsAmountColumn(size_t index, bool books) {
  if (books) {
    // With the book in front, position 0 is a text and the rest stand one further right, so the
    // index is moved back before it is compared: with books, 7 is the debit, as 6 is without.
    if (index == 0) return false;
    --index;
  }
  return index == kDebit || index == kCredit || index == kBalance || index == kAmount;
}

std::vector<std::string> LineTexts(const ReportLine& line, bool books) {
  // Every text starts empty, and an empty one means that the line has nothing to show there: the
  // table can drop the column and the worksheet writers leave the cell out.
  std::vector<std::string> texts(kColumnCount);
  texts[kCredenceId] = line.credence_id;
  texts[kCredenceNo] = line.credence_no;
  texts[kCredenceDate] = line.credence_date;
  texts[kSummary] = line.summary;
  texts[kSubjectId] = line.subject_id;
  texts[kSubjectName] = line.subject_name;
  texts[kDebit] = line.debit;
  texts[kCredit] = line.credit;
  texts[kProject] = line.project;
  texts[kDepartment] = line.department;
  texts[kCompany] = line.company;
  texts[kGoods] = line.goods;
  texts[kCurrency] = line.currency;
  texts[kPart] = line.part;
  // Only the row of a group has a balance and says whether it counts; on voucher lines both
  // columns stay empty.
  if (line.group) {
    texts[kGroup] = line.counts ? "counts" : "does not count";
    texts[kBalance] = line.balance.ToString();
  }
  // This comes after the group's text and replaces it, so a line with both marks reads "rounding".
  // LineJson keeps the same precedence by testing rounding first.
  if (line.rounding) texts[kGroup] = "rounding";
  texts[kAmount] = AmountTextOf(line);
  // The book is put in last, since it moves every Column position one to the right.
  if (books) texts.insert(texts.begin(), line.book);
  return texts;
}

nlohmann::ordered_json LineJson(const ReportLine& line) {
  nlohmann::ordered_json json;
  // The object names the book whenever the line has one; unlike LineTexts there is no switch for
  // it.
  if (!line.book.empty()) json["book"] = line.book;
  // One of three shapes is chosen: a rounding has just its mark, a group its subject and balance,
  // a voucher line its voucher and subject fields. "part" and "amount" follow in all three.
  if (line.rounding) {
    json["rounding"] = true;
  } else if (line.group) {
    json["group"] = true;
    json["subject_id"] = line.subject_id;
    json["subject_name"] = line.subject_name;
    if (!line.company.empty()) json["company"] = line.company;
    json["balance"] = line.balance.ToString();
    json["counts"] = line.counts;
  } else {
    json["credence_id"] = line.credence_id;
    json["credence_no"] = line.credence_no;
    json["credence_date"] = line.credence_date;
    json["摘要"] = line.summary;
    json["subject_id"] = line.subject_id;
    json["subject_name"] = line.subject_name;
    json["debit"] = line.debit;
    json["credit"] = line.credit;
    // The five dimensions are named only when the line has them, while the voucher fields above
    // are written even when empty. Pointers spare a copy of each text.
    const std::pair<const char*, const std::string*> dimensions[] = {
        {"project", &line.project},
        {"department", &line.department},
        {"company", &line.company},
        {"goods", &line.goods},
        {"currency", &line.currency}};
    for (const auto& [name, value] : dimensions) {
      if (!value->empty()) json[name] = *value;
    }
  }
  json["part"] = line.part;
  json["amount"] = AmountTextOf(line);
  return json;
}

std::string CsvDataField(std::string_view text) {
  // Plain numbers are let through, so that a negative amount such as "-12.50" stays a number in
  // the spreadsheet, while "-1+2" gets the apostrophe. The apostrophe goes in before CsvField, so
  // that it ends up inside any quotes.
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@') &&
      !IsPlainNumber(text)) {
    return CsvField("'" + std::string(text));
  }
  return CsvField(text);
}

std::unique_ptr<LinesWriter> TableLinesWriter(TextSink out, bool books) {
  return std::make_unique<TableWriter>(std::move(out), books);
}
std::unique_ptr<LinesWriter> CsvLinesWriter(TextSink out, bool books) {
  return std::make_unique<CsvWriter>(std::move(out), books);
}
std::unique_ptr<LinesWriter> JsonLinesWriter(TextSink out, Money value) {
  return std::make_unique<JsonWriter>(std::move(out), value);
}

void WriteXlsxLineHeading(lxw_worksheet* sheet, uint32_t row, lxw_format* bold, bool books) {
  const std::vector<std::string> columns = LineColumns(books);
  for (size_t c = 0; c < columns.size(); ++c) {
    worksheet_write_string(sheet, row, static_cast<lxw_col_t>(c), columns[c].c_str(), bold);
  }
}

// A voucher's date "yyyy-mm-dd" (a time after it allowed) as a spreadsheet date; nothing for a
// text of another form.
std::optional<lxw_datetime> XlsxDate(std::string_view text) {
  // The length is tested first, so that the fixed positions read here and by `number` all exist.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Reads `count` digits from `at`; anything but a digit gives nothing, so a sign or a blank does
  // not pass as part of a date.
  const auto number = [&](size_t at, size_t count) -> std::optional<int> {
    int n = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  const std::optional<int> year = number(0, 4);
  const std::optional<int> month = number(5, 2);
  const std::optional<int> day = number(8, 2);
  // Years before 1900 are refused because the spreadsheet's dates begin there. The caller then
  // writes the text as a string cell.
  if (!year || !month || !day || *year < 1900 || *month < 1 || *month > 12 || *day < 1 ||
      *day > 31) {
    return std::nullopt;
  }
  // A time after the date is dropped: "2024-03-05 10:20:00" gives 2024-03-05 at midnight.
  return lxw_datetime{*year, *month, *day, 0, 0, 0.0};
}

// A whole number of at most 15 digits, as a spreadsheet holds one exactly.
std::optional<double> WholeNumber(std::string_view text) {
  const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  // The first test catches "" and a lone "-". Beyond 15 digits a spreadsheet would round the
  // number, so a longer id stays text with all its digits.
  if (text.size() <= sign || text.size() - sign > 15) return std::nullopt;
  for (size_t i = sign; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // "007" stays text, as a number would lose its zeros; a single "0" is a number.
  if (text.size() - sign > 1 && text[sign] == '0') return std::nullopt;  // a code, not a number
  return std::stod(std::string(text));
}

// Amounts are numbers (the stored debit and credit too, when they read as numbers), and so are
// the voucher's id and number; the voucher's date is a date; every other text is a string cell,
// whatever it begins with.
uint32_t WriteXlsxLine(lxw_worksheet* sheet, uint32_t row, const ReportLine& line,
                       const XlsxLineFormats& formats, bool books) {
  // Taken without the book, so that the Column values index the texts directly. At gives the place
  // on the sheet, and the book is written by itself in column 0.
  std::vector<std::string> texts = LineTexts(line);
  const bool opening = IsOpeningVoucher(line);
  if (opening) {
    // 期初 is no whole number, so it falls through to the string cell below, and the emptied date
    // gets no cell.
    texts[kCredenceNo] = "期初";
    texts[kCredenceDate].clear();
  }
  if (books && !line.book.empty())
    worksheet_write_string(sheet, row, 0, line.book.c_str(), nullptr);
  for (size_t c = 0; c < texts.size(); ++c) {
    if (texts[c].empty()) continue;
    const auto col = static_cast<lxw_col_t>(At(static_cast<Column>(c), books));
    // An amount that does not read as a plain number, which a stored debit or credit may be, falls
    // through and is written as the text it is.
    if (IsAmountColumn(c) && IsPlainNumber(texts[c])) {
      worksheet_write_number(sheet, row, col, std::stod(texts[c]), formats.number);
      continue;
    }
    if (c == kCredenceId || c == kCredenceNo) {
      if (const std::optional<double> n = WholeNumber(texts[c])) {
        worksheet_write_number(sheet, row, col, *n, nullptr);
        continue;
      }
    }
    if (c == kCredenceDate) {
      if (std::optional<lxw_datetime> date = XlsxDate(texts[c])) {
        worksheet_write_datetime(sheet, row, col, &*date, formats.date);
        continue;
      }
    }
    worksheet_write_string(sheet, row, col, texts[c].c_str(), nullptr);
  }
  return row + 1;
}

XlsxLineWidths::XlsxLineWidths(bool books) : books_(books), widths_(ColumnCount(books), 0) {
  const std::vector<std::string> columns = LineColumns(books);
  // The titles set the least width, so that a sheet without lines still shows its heading in full.
  for (size_t c = 0; c < columns.size(); ++c) widths_[c] = DisplayWidth(columns[c]);
  size_t& date = widths_[At(kCredenceDate, books)];
  // The cell shows the ten characters of "yyyy-mm-dd".
  date = std::max<size_t>(date, 10);
}

void XlsxLineWidths::Take(const ReportLine& line) {
  // The texts are taken with the same `books_` that sized `widths_`, so the positions agree and
  // none runs past its end.
  const std::vector<std::string> texts = LineTexts(line, books_);
  for (size_t c = 0; c < texts.size(); ++c) {
    // An amount shows grouped, with its two decimals at least.
    const size_t width =
        IsAmountColumn(c, books_) ? GroupedAmount(texts[c]).size() : DisplayWidth(texts[c]);
    widths_[c] = std::max(widths_[c], width);
  }
}

void XlsxLineWidths::Apply(lxw_worksheet* sheet) const {
  for (size_t c = 0; c < widths_.size(); ++c) {
    // Room for the spreadsheet's margins; a 摘要 of a few hundred characters does not make its
    // column as wide.
    const double width = static_cast<double>(std::min<size_t>(widths_[c], 60) + 2);
    worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), width,
                         nullptr);
  }
}

void AddLinesSheet(lxw_workbook* workbook, const char* name, size_t requests,
                   const std::function<std::string(size_t)>& title,
                   const std::function<Money(size_t, const ReportLineVisitor&)>& walk,
                   std::vector<uint32_t>* block_rows, bool books) {
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, name);
  lxw_format* bold = workbook_add_format(workbook);
  format_set_bold(bold);
  XlsxLineFormats formats;
  // The formats belong to the workbook, which frees them when it closes.
  formats.number = workbook_add_format(workbook);
  format_set_num_format(formats.number, "#,##0.0000");
  formats.date = workbook_add_format(workbook);
  format_set_num_format(formats.date, "yyyy-mm-dd");
  XlsxLineWidths widths(books);
  uint32_t row = 0;
  for (size_t i = 0; i < requests; ++i) {
    // The rows count from 0 and are appended, so entry i is block i only if the caller hands over
    // an empty vector.
    block_rows->push_back(row);
    worksheet_write_string(sheet, row++, 0, title(i).c_str(), bold);
    WriteXlsxLineHeading(sheet, row++, bold, books);
    // `row` is moved on by the visitor itself, so the walk must have handed on its last line by
    // the time it returns; the total then goes right below. With two lines the first block has its
    // title in row 0, heading in 1, lines in 2 and 3, total in 4, and the next title is in row 6.
    const Money total = walk(i, [&](const ReportLine& line) {
      row = WriteXlsxLine(sheet, row, line, formats, books);
      widths.Take(line);
      return true;
    });
    // `row` is not moved on yet, because the amount goes in the same row.
    worksheet_write_string(sheet, row, static_cast<lxw_col_t>(At(kCredenceId, books)), "total",
                           bold);
    worksheet_write_number(sheet, row++, static_cast<lxw_col_t>(At(kAmount, books)),
                           total.ToDouble(), formats.number);
    ++row;
  }
  // The widths are a part of the sheet before its rows, written when the workbook closes.
  widths.Apply(sheet);
}

namespace {

// A text as the content of an XML element: escaped, and the control characters XML cannot hold
// (every one below a blank but tab, line feed and carriage return) as blanks.
void AppendXmlText(std::string& out, std::string_view text) {
  for (const char c : text) {
    // Where char is signed, the bytes of Chinese characters are negative and would pass the test
    // for control characters below; unsigned, they are 0x80 or more and go through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
}

// One row of cells: texts inline, amounts as numbers.
void AppendXmlRow(std::string& out, uint32_t row, const std::vector<std::string>& texts,
                  bool amounts, bool books = false) {
  // Rows count from 0 in this code and from 1 in the worksheet's XML.
  out += fmt::format("<row r=\"{}\">", row + 1);
  for (size_t c = 0; c < texts.size(); ++c) {
    if (texts[c].empty()) continue;
    const std::string ref = CellName(row, c);
    if (amounts && IsAmountColumn(c, books) && IsPlainNumber(texts[c])) {
      out += fmt::format("<c r=\"{}\"><v>{}</v></c>", ref, texts[c]);
    } else {
      // The text stands in the cell itself, so the sheet needs no entry in the workbook's shared
      // strings. xml:space keeps blanks at the ends of a text.
      out += fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t xml:space=\"preserve\">", ref);
      AppendXmlText(out, texts[c]);
      out += "</t></is></c>";
    }
  }
  out += "</row>";
}

}  // namespace

std::string LinesSheetXml(size_t requests, const std::function<std::string(size_t)>& title,
                          const std::function<Money(size_t, const ReportLineVisitor&)>& walk,
                          std::vector<uint32_t>* block_rows, bool books) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  uint32_t row = 0;
  for (size_t i = 0; i < requests; ++i) {
    // The rows are laid out as in AddLinesSheet, so the title rows mean the same to whoever links
    // to them.
    block_rows->push_back(row);
    AppendXmlRow(xml, row++, {title(i)}, false);
    AppendXmlRow(xml, row++, LineColumns(books), false);
    const Money total = walk(i, [&](const ReportLine& line) {
      // Only the amount columns become numbers here; voucher ids and dates stay inline text.
      AppendXmlRow(xml, row++, LineTexts(line, books), true, books);
      return true;
    });
    AppendXmlRow(xml, row++, TotalRow(total.ToString(), books), true, books);
    ++row;
  }
  xml += "</sheetData></worksheet>";
  return xml;
}

// A null `sheet` means that there is nothing to write to, because the workbook could not be
// created or is closed. The sheet and the formats are the workbook's and must not be used after it
// closes.
struct XlsxLinesWriter::State {
  std::string path;
  lxw_workbook* workbook = nullptr;
  lxw_worksheet* sheet = nullptr;
  lxw_format* bold = nullptr;
  XlsxLineFormats formats;
  XlsxLineWidths widths;
  uint32_t row = 0;
  bool books = false;
};

XlsxLinesWriter::XlsxLinesWriter(const std::string& path, std::string* error, bool books)
    : state_(std::make_unique<State>()) {
  state_->path = path;
  state_->books = books;
  // The widths made with State have no column for the book, so they are replaced before the first
  // line is taken.
  state_->widths = XlsxLineWidths(books);
  lxw_workbook_options options{};
  // In this mode a row is written out once a later one begins, which keeps memory small for long
  // walks. Rows must therefore be written from top to bottom, with no return to an earlier one.
  options.constant_memory = LXW_TRUE;
  state_->workbook = workbook_new_opt(path.c_str(), &options);
  // The object stays usable after a failure: every call does nothing, and Close gives an empty
  // text. The failure is told through `*error` alone, so the caller must look at it.
  if (state_->workbook == nullptr) {
    *error = fmt::format("cannot create the workbook {}", path);
    return;
  }
  state_->sheet = workbook_add_worksheet(state_->workbook, "明细");
  state_->bold = workbook_add_format(state_->workbook);
  format_set_bold(state_->bold);
  state_->formats.number = workbook_add_format(state_->workbook);
  format_set_num_format(state_->formats.number, "#,##0.0000");
  state_->formats.date = workbook_add_format(state_->workbook);
  format_set_num_format(state_->formats.date, "yyyy-mm-dd");
  WriteXlsxLineHeading(state_->sheet, state_->row++, state_->bold, books);
}

// Closes a workbook that the caller has not closed. The reason of a failure is lost here, so a
// caller who needs it calls Close first.
XlsxLinesWriter::~XlsxLinesWriter() { Close(); }

void XlsxLinesWriter::Line(const ReportLine& line) {
  if (state_->sheet == nullptr) return;
  state_->row = WriteXlsxLine(state_->sheet, state_->row, line, state_->formats, state_->books);
  state_->widths.Take(line);
}

void XlsxLinesWriter::End(Money value) {
  if (state_->sheet == nullptr) return;
  const bool books = state_->books;
  worksheet_write_string(state_->sheet, state_->row, static_cast<lxw_col_t>(At(kCredenceId, books)),
                         "total", state_->bold);
  worksheet_write_number(state_->sheet, state_->row, static_cast<lxw_col_t>(At(kAmount, books)),
                         value.ToDouble(), state_->formats.number);
  ++state_->row;
}

void XlsxLinesWriter::Incomplete(std::string_view reason) {
  if (state_->sheet == nullptr) return;
  const bool books = state_->books;
  worksheet_write_string(state_->sheet, state_->row, static_cast<lxw_col_t>(At(kCredenceId, books)),
                         "incomplete", state_->bold);
  worksheet_write_string(state_->sheet, state_->row, static_cast<lxw_col_t>(At(kSummary, books)),
                         std::string(reason).c_str(), nullptr);
  ++state_->row;
}

std::string XlsxLinesWriter::Close() {
  // A second call, such as the destructor's after an explicit one, ends here.
  if (state_->workbook == nullptr) return {};
  // The widths are known only after the last line, and must be set before workbook_close, which
  // puts the file together.
  state_->widths.Apply(state_->sheet);
  const lxw_error result = workbook_close(state_->workbook);
  // workbook_close frees the workbook even when it fails, so both pointers are cleared before the
  // result is looked at, and later calls find nothing to write to.
  state_->workbook = nullptr;
  state_->sheet = nullptr;
  if (result != LXW_NO_ERROR) {
    return fmt::format("cannot write the workbook {}: {}", state_->path, lxw_strerror(result));
  }
  return {};
}

}  // namespace tallyweave::templates
