// CSV reading and writing for report templates and csv output.
#include "csv.h"

#include <fmt/format.h>

#include "support/text.h"

namespace tallyweave::tool {

// Reads and writes CSV and names spreadsheet cells. ParseCsv walks the text once, gathering bytes
// into a field, fields into a record and records into the result, and gives up at the first
// malformed quote with the line number in its message. FormatCsv goes the other way and leaves the
// quoting of each field to CsvField. CellAddress builds on ColumnLetters and takes positions
// counted from 0, as the parsed records are indexed.
std::optional<CsvRecords> ParseCsv(std::string_view text, std::string* error) {
  auto fail = [error](std::string message) -> std::optional<CsvRecords> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  // Left in place, the mark would become part of the first field, and an opening quote after it
  // would be refused as a quote inside an unquoted field.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!support::IsValidUtf8(text)) return fail("the file is not UTF-8 text");
  CsvRecords records;
  std::vector<std::string> record;
  std::string field;
  size_t line = 1;
  size_t i = 0;
  bool record_open = false;  // something of the current record has been read
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' && field.empty()) {
      // A quoted field runs to the next lone quote.
      const size_t start_line = line;
      ++i;
      for (;;) {
        if (i >= text.size()) {
          return fail(fmt::format("line {}: a quoted field is not closed", start_line));
        }
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (text[i] == '\n') ++line;
        field.push_back(text[i++]);
      }
      // Needed for an empty quoted field: when the text ends in "" the field is empty, and the
      // check after the loop would otherwise drop it.
      record_open = true;
      if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
        return fail(fmt::format("line {}: text after the closing quote of a field", line));
      }
      continue;
    }
    if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
      record_open = true;
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
      record_open = false;
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      ++line;
      continue;
    }
    if (c == '"') return fail(fmt::format("line {}: a quote inside an unquoted field", line));
    field.push_back(c);
    record_open = true;
    ++i;
  }
  if (record_open || !field.empty()) {
    record.push_back(std::move(field));
    records.push_back(std::move(record));
  }
  return records;
}

std::string CsvField(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (const char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string FormatCsv(const CsvRecords& records) {
  std::string out;
  for (const auto& record : records) {
    for (size_t i = 0; i < record.size(); ++i) {
      if (i) out.push_back(',');
      out += CsvField(record[i]);
    }
    out += "\r\n";
  }
  return out;
}

std::string ColumnLetters(size_t column) {
  std::string letters;
  // Letters have no zero digit, so the count runs from 1 and each step takes 1 off before
  // dividing: column 27 starts at n = 28, gives B and n = 1, then A, so AB.
  size_t n = column + 1;
  while (n > 0) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return letters;
}

std::string CellAddress(size_t row, size_t column) {
  return ColumnLetters(column) + std::to_string(row + 1);
}

}  // namespace tallyweave::tool
