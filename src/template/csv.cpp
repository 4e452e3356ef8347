// CSV reading and writing for report templates and csv output.
#include "template/csv.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/text.h"

namespace tallyweave::templates {

// A single pass over the text: unquoted fields and quoted fields without doubled quotes are
// handed over as views into the text; only a field with a doubled quote is copied, into a buffer
// reused from field to field.
bool ReadCsv(std::string_view text, CsvHandler& handler, std::string* error) {
  auto fail = [error](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!support::IsValidUtf8(text)) return fail("the file is not UTF-8 text");
  std::string unquoted;
  size_t line = 1;
  size_t i = 0;
  bool record_open = false;  // something of the current record has been read
  while (i < text.size()) {
    // One field, from i to the separator after it.
    std::string_view field;
    if (text[i] == '"') {
      // A quoted field runs to the next lone quote.
      const size_t start_line = line;
      const size_t start = ++i;
      bool doubled = false;
      for (;;) {
        if (i >= text.size()) {
          return fail(fmt::format("line {}: a quoted field is not closed", start_line));
        }
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            if (!doubled) unquoted.assign(text.substr(start, i - start));
            doubled = true;
            unquoted.push_back('"');
            i += 2;
            continue;
          }
          break;
        }
        if (text[i] == '\n') ++line;
        if (doubled) unquoted.push_back(text[i]);
        ++i;
      }
      field = doubled ? std::string_view(unquoted) : text.substr(start, i - start);
      ++i;  // the closing quote
      if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
        return fail(fmt::format("line {}: text after the closing quote of a field", line));
      }
    } else {
      const size_t end = std::min(text.find_first_of(",\r\n\"", i), text.size());
      if (end < text.size() && text[end] == '"') {
        return fail(fmt::format("line {}: a quote inside an unquoted field", line));
      }
      field = text.substr(i, end - i);
      i = end;
    }
    record_open = true;
    handler.Field(field);
    if (i >= text.size()) break;
    if (text[i] == ',') {
      ++i;
      // A separator at the very end leaves one more, empty, field.
      if (i == text.size()) handler.Field({});
      continue;
    }
    // A line break ends the record.
    handler.EndRecord();
    record_open = false;
    i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    ++line;
  }
  if (record_open) handler.EndRecord();
  return true;
}

std::optional<CsvRecords> ParseCsv(std::string_view text, std::string* error) {
  struct Collect final : CsvHandler {
    void Field(std::string_view field) override { record.emplace_back(field); }
    void EndRecord() override {
      records.push_back(std::move(record));
      record.clear();
    }
    CsvRecords records;
    std::vector<std::string> record;
  } collect;
  if (!ReadCsv(text, collect, error)) return std::nullopt;
  return std::move(collect.records);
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

}  // namespace tallyweave::templates
