// Writers of the lines behind a figure.
#include "template/lines_writers.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "template/cell_names.h"
#include "template/csv.h"
#include "template/terminal_text.h"

namespace tallyweave::templates {
namespace {

// The columns, with the line's field each shows.
enum Column : size_t {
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

// Where column `column` is: one further right when the book's column comes first.
size_t At(Column column, bool books) { return column + (books ? 1 : 0); }
size_t ColumnCount(bool books) { return At(kColumnCount, books); }

// The last row of a walk that failed: "incomplete", and the reason as its 摘要.
std::vector<std::string> IncompleteRow(std::string_view reason, bool books) {
  std::vector<std::string> row(ColumnCount(books));
  row[At(kCredenceId, books)] = "incomplete";
  row[At(kSummary, books)] = std::string(reason);
  return row;
}

// The last row of a block or a table: "total" and the amount.
std::vector<std::string> TotalRow(Money value, bool books) {
  std::vector<std::string> row(ColumnCount(books));
  row[At(kCredenceId, books)] = "total";
  row[At(kAmount, books)] = value.ToString();
  return row;
}

// The table of the lines: every row kept for the widths, written at the end with the total.
class TableWriter : public LinesWriter {
 public:
  TableWriter(TextSink out, bool books) : out_(std::move(out)), books_(books) {}
  void Line(const ReportLine& line) override {
    std::vector<std::string> texts = LineTexts(line, books_);
    for (std::string& text : texts) text = EscapeControls(text);
    rows_.push_back(std::move(texts));
  }
  void End(Money value) override {
    std::vector<std::string> total = TotalRow(value, books_);
    if (!incomplete_.empty()) total = incomplete_;
    const std::vector<std::string> heading = LineColumns(books_);
    const size_t count = ColumnCount(books_);
    std::vector<size_t> widths(count, 0);
    const auto measure = [&widths](const std::vector<std::string>& row) {
      for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    };
    measure(heading);
    for (const auto& row : rows_) measure(row);
    measure(total);
    const auto write = [&](const std::vector<std::string>& row) {
      std::string text;
      for (size_t c = 0; c < row.size(); ++c) {
        const std::string pad(widths[c] - DisplayWidth(row[c]), ' ');
        if (c) text += "  ";
        text += IsAmountColumn(c, books_) ? pad + row[c] : row[c] + pad;
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out_(text + "\n");
    };
    const auto rule = [&] {
      std::string text;
      for (size_t c = 0; c < count; ++c) text += (c ? "  " : "") + std::string(widths[c], '-');
      out_(text + "\n");
    };
    write(heading);
    rule();
    for (const auto& row : rows_) write(row);
    rule();
    write(total);
  }
  void Incomplete(std::string_view reason) override {
    incomplete_ = IncompleteRow(EscapeControls(std::string(reason)), books_);
    End(Money());
  }

 private:
  TextSink out_;
  bool books_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> incomplete_;  // the last row instead of the total
};

class CsvWriter : public LinesWriter {
 public:
  CsvWriter(TextSink out, bool books) : out_(std::move(out)), books_(books) {
    Row(LineColumns(books_));
  }
  void Line(const ReportLine& line) override { Row(LineTexts(line, books_)); }
  void End(Money) override {}
  void Incomplete(std::string_view reason) override { Row(IncompleteRow(reason, books_)); }

 private:
  void Row(const std::vector<std::string>& texts) {
    row_.clear();
    for (size_t c = 0; c < texts.size(); ++c) {
      if (c) row_.push_back(',');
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
    out_(fmt::format("{{\"value\": \"{}\", \"lines\": [", value.ToString()));
  }
  void Line(const ReportLine& line) override {
    out_((first_ ? "\n  " : ",\n  ") +
         LineJson(line).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    first_ = false;
  }
  void End(Money) override { out_(first_ ? "]}\n" : "\n]}\n"); }
  void Incomplete(std::string_view reason) override {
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
  return line.exact_amount.empty() ? line.amount.ToString() : line.exact_amount;
}

}  // namespace

std::vector<std::string> LineColumns(bool books) {
  std::vector<std::string> columns = {
      "credence_id", "credence_no", "credence_date", "摘要",       "subject_id", "subject_name",
      "debit",       "credit",      "project",       "department", "company",    "goods",
      "currency",    "part",        "group",         "balance",    "amount"};
  if (books) columns.insert(columns.begin(), "book");
  return columns;
}

bool IsAmountColumn(size_t index, bool books) {
  if (books) {
    if (index == 0) return false;
    --index;
  }
  return index == kDebit || index == kCredit || index == kBalance || index == kAmount;
}

std::vector<std::string> LineTexts(const ReportLine& line, bool books) {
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
  if (line.group) {
    texts[kGroup] = line.counts ? "counts" : "does not count";
    texts[kBalance] = line.balance.ToString();
  }
  if (line.rounding) texts[kGroup] = "rounding";
  texts[kAmount] = AmountTextOf(line);
  if (books) texts.insert(texts.begin(), line.book);
  return texts;
}

nlohmann::ordered_json LineJson(const ReportLine& line) {
  nlohmann::ordered_json json;
  if (!line.book.empty()) json["book"] = line.book;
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

// Amounts are numbers (the stored debit and credit too, when they read as numbers); every other
// text is a string cell, whatever it begins with.
uint32_t WriteXlsxLine(lxw_worksheet* sheet, uint32_t row, const ReportLine& line,
                       lxw_format* number, bool books) {
  const std::vector<std::string> texts = LineTexts(line, books);
  for (size_t c = 0; c < texts.size(); ++c) {
    if (texts[c].empty()) continue;
    const auto col = static_cast<lxw_col_t>(c);
    if (IsAmountColumn(c, books) && IsPlainNumber(texts[c])) {
      worksheet_write_number(sheet, row, col, std::stod(texts[c]), number);
    } else {
      worksheet_write_string(sheet, row, col, texts[c].c_str(), nullptr);
    }
  }
  return row + 1;
}

void AddLinesSheet(lxw_workbook* workbook, const char* name, size_t requests,
                   const std::function<std::string(size_t)>& title,
                   const std::function<Money(size_t, const ReportLineVisitor&)>& walk,
                   std::vector<uint32_t>* block_rows, bool books) {
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, name);
  lxw_format* bold = workbook_add_format(workbook);
  format_set_bold(bold);
  lxw_format* number = workbook_add_format(workbook);
  format_set_num_format(number, "#,##0.0000");
  for (size_t c = 0; c < ColumnCount(books); ++c) {
    worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                         IsAmountColumn(c, books) ? 16 : 12, nullptr);
  }
  uint32_t row = 0;
  for (size_t i = 0; i < requests; ++i) {
    block_rows->push_back(row);
    worksheet_write_string(sheet, row++, 0, title(i).c_str(), bold);
    WriteXlsxLineHeading(sheet, row++, bold, books);
    const Money total = walk(i, [&](const ReportLine& line) {
      row = WriteXlsxLine(sheet, row, line, number, books);
      return true;
    });
    worksheet_write_string(sheet, row, static_cast<lxw_col_t>(At(kCredenceId, books)), "total",
                           bold);
    worksheet_write_number(sheet, row++, static_cast<lxw_col_t>(At(kAmount, books)),
                           total.ToDouble(), number);
    ++row;
  }
}

namespace {

// A text as the content of an XML element: escaped, and the control characters XML cannot hold
// (every one below a blank but tab, line feed and carriage return) as blanks.
void AppendXmlText(std::string& out, std::string_view text) {
  for (const char c : text) {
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
  out += fmt::format("<row r=\"{}\">", row + 1);
  for (size_t c = 0; c < texts.size(); ++c) {
    if (texts[c].empty()) continue;
    const std::string ref = CellName(row, c);
    if (amounts && IsAmountColumn(c, books) && IsPlainNumber(texts[c])) {
      out += fmt::format("<c r=\"{}\"><v>{}</v></c>", ref, texts[c]);
    } else {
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
    block_rows->push_back(row);
    AppendXmlRow(xml, row++, {title(i)}, false);
    AppendXmlRow(xml, row++, LineColumns(books), false);
    const Money total = walk(i, [&](const ReportLine& line) {
      AppendXmlRow(xml, row++, LineTexts(line, books), true, books);
      return true;
    });
    AppendXmlRow(xml, row++, TotalRow(total, books), true, books);
    ++row;
  }
  xml += "</sheetData></worksheet>";
  return xml;
}

struct XlsxLinesWriter::State {
  std::string path;
  lxw_workbook* workbook = nullptr;
  lxw_worksheet* sheet = nullptr;
  lxw_format* bold = nullptr;
  lxw_format* number = nullptr;
  uint32_t row = 0;
  bool books = false;
};

XlsxLinesWriter::XlsxLinesWriter(const std::string& path, std::string* error, bool books)
    : state_(std::make_unique<State>()) {
  state_->path = path;
  state_->books = books;
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  state_->workbook = workbook_new_opt(path.c_str(), &options);
  if (state_->workbook == nullptr) {
    *error = fmt::format("cannot create the workbook {}", path);
    return;
  }
  state_->sheet = workbook_add_worksheet(state_->workbook, "明细");
  state_->bold = workbook_add_format(state_->workbook);
  format_set_bold(state_->bold);
  state_->number = workbook_add_format(state_->workbook);
  format_set_num_format(state_->number, "#,##0.0000");
  for (size_t c = 0; c < ColumnCount(books); ++c) {
    worksheet_set_column(state_->sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                         IsAmountColumn(c, books) ? 16 : 12, nullptr);
  }
  WriteXlsxLineHeading(state_->sheet, state_->row++, state_->bold, books);
}

XlsxLinesWriter::~XlsxLinesWriter() { Close(); }

void XlsxLinesWriter::Line(const ReportLine& line) {
  if (state_->sheet == nullptr) return;
  state_->row = WriteXlsxLine(state_->sheet, state_->row, line, state_->number, state_->books);
}

void XlsxLinesWriter::End(Money value) {
  if (state_->sheet == nullptr) return;
  const bool books = state_->books;
  worksheet_write_string(state_->sheet, state_->row, static_cast<lxw_col_t>(At(kCredenceId, books)),
                         "total", state_->bold);
  worksheet_write_number(state_->sheet, state_->row, static_cast<lxw_col_t>(At(kAmount, books)),
                         value.ToDouble(), state_->number);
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
  if (state_->workbook == nullptr) return {};
  const lxw_error result = workbook_close(state_->workbook);
  state_->workbook = nullptr;
  state_->sheet = nullptr;
  if (result != LXW_NO_ERROR) {
    return fmt::format("cannot write the workbook {}: {}", state_->path, lxw_strerror(result));
  }
  return {};
}

}  // namespace tallyweave::templates
