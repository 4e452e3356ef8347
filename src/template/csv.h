// CSV as RFC 4180 has it: fields separated by ",", records by CR LF (a bare LF is accepted),
// fields that hold a comma, a quote or a line break enclosed in double quotes with inner quotes
// doubled. A UTF-8 byte order mark at the start is skipped.
#ifndef TALLYWEAVE_TEMPLATE_CSV_H_
#define TALLYWEAVE_TEMPLATE_CSV_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyweave::templates {

using CsvRecords = std::vector<std::vector<std::string>>;

// Receives the fields of a CSV text one by one, as they are read, so that a reader of a large
// file need not hold its records twice.
class CsvHandler {
 public:
  virtual ~CsvHandler() = default;
  // The next field of the current record; the view is valid during the call only.
  virtual void Field(std::string_view field) = 0;
  // The current record has ended.
  virtual void EndRecord() = 0;
};

// Reads `text`, handing every field and the end of every record to `handler` in order. False,
// with the reason in `*error`, for malformed quoting or text that is not UTF-8; the handler may
// then have received the records before the fault (nothing at all for text that is not UTF-8).
// A final line break does not start an empty record.
bool ReadCsv(std::string_view text, CsvHandler& handler, std::string* error);

// The records of `text`, as ReadCsv reads them; nothing, with the reason in `*error`, on a fault.
std::optional<CsvRecords> ParseCsv(std::string_view text, std::string* error);

// One field, quoted when it needs to be.
std::string CsvField(std::string_view field);

// Records joined with CR LF after each.
std::string FormatCsv(const CsvRecords& records);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_CSV_H_
