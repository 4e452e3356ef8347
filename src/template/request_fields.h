// The named parameters of GetReportData as the command's batch lines and template formulas name
// them ("Sid", "rdt", "M1", "Project", "isQuantity", ...), with the kind of value each takes.
#ifndef TALLYWEAVE_TEMPLATE_REQUEST_FIELDS_H_
#define TALLYWEAVE_TEMPLATE_REQUEST_FIELDS_H_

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
};

// The field of that exact name (case-sensitive, as GetReportData names its parameters); nullptr
// for any other name.
const RequestField* FindRequestField(std::string_view name);

// "a text", "a whole number from -32768 to 32767", "true or false", "a figure type name or
// number": how an error message describes what a field takes.
std::string_view DescribeKind(FieldKind kind);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_REQUEST_FIELDS_H_
