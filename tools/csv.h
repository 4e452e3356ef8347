// CSV as RFC 4180 has it: fields separated by ",", records by CR LF (a bare LF is accepted),
// fields that hold a comma, a quote or a line break enclosed in double quotes with inner quotes
// doubled. A UTF-8 byte order mark at the start is skipped.
#ifndef TALLYWEAVE_TOOLS_CSV_H_
#define TALLYWEAVE_TOOLS_CSV_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyweave::tool {

using CsvRecords = std::vector<std::vector<std::string>>;

// The records of `text`; nothing, with the reason in `*error`, for malformed quoting or text that
// is not UTF-8. A final line break does not start an empty record.
std::optional<CsvRecords> ParseCsv(std::string_view text, std::string* error);

// One field, quoted when it needs to be.
std::string CsvField(std::string_view field);

// Records joined with CR LF after each.
std::string FormatCsv(const CsvRecords& records);

// "A" for column 0, "Z" for 25, "AA" for 26; with the row (from 0) a cell address like "B7".
std::string ColumnLetters(size_t column);
std::string CellAddress(size_t row, size_t column);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_CSV_H_
