// The named parameters of GetReportData as batch lines, figure calls and fill defaults name them
// ("Sid", "rdt", "M1", "Project", "isQuantity", ...), with the kind of value each takes. Each has
// a number (its place in the table, 0 to kRequestFieldCount - 1), by which a set of them is a
// bit mask (FieldSet).
#ifndef TALLYWEAVE_TEMPLATE_REQUEST_FIELDS_H_
#define TALLYWEAVE_TEMPLATE_REQUEST_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tallyweave/dev.h"

namespace tallyweave::templates {

enum class FieldKind { kText, kInt16, kBool, kType };

struct RequestField {
  std::string_view name;
  FieldKind kind;
  std::string* (*text)(ReportRequest&);  // kText
  int16_t* (*int16)(ReportRequest&);     // kInt16
  bool* (*flag)(ReportRequest&);         // kBool
  // Copies the field from one request to another.
  void (*copy)(const ReportRequest& from, ReportRequest* to);
};

inline constexpr size_t kRequestFieldCount = 15;

// A set of fields, bit i for the field numbered i.
using FieldSet = uint16_t;

// The field of that exact name (case-sensitive, as GetReportData names its parameters); nullptr
// for any other name.
const RequestField* FindRequestField(std::string_view name);
// The field numbered `index` (below kRequestFieldCount), and the number of a field of the table.
const RequestField& RequestFieldAt(size_t index);
size_t RequestFieldIndex(const RequestField& field);
// The bit of the field named `name` in a FieldSet (the name must be one of the table's).
FieldSet FieldBit(std::string_view name);

// "a text", "a whole number from -32768 to 32767", "true or false", "a figure type name or
// number": how an error message describes what a field takes.
std::string_view DescribeKind(FieldKind kind);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_REQUEST_FIELDS_H_
