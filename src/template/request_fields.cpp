// The table of GetReportData's named parameters.
#include "template/request_fields.h"

#include <array>

namespace tallyweave::templates {
namespace {

// The member is a template argument, so each instantiation is a plain function whose address fits
// the table's function pointer. The pointer it returns points into `r` and lasts only as long as
// that request.
template <std::string ReportRequest::*member>
std::string* Text(ReportRequest& r) {
  return &(r.*member);
}
template <int16_t ReportRequest::*member>
int16_t* Int(ReportRequest& r) {
  return &(r.*member);
}
template <bool ReportRequest::*member>
bool* Flag(ReportRequest& r) {
  return &(r.*member);
}

// Copies one member from a request to another.
template <auto member>
void Copy(const ReportRequest& from, ReportRequest* to) {
  to->*member = from.*member;
}

// Only the accessor matching the kind is set and the other two are null, so callers must look at
// `kind` before calling one.
template <std::string ReportRequest::*member>
constexpr RequestField TextField(std::string_view name) {
  return {name, FieldKind::kText, &Text<member>, nullptr, nullptr, &Copy<member>};
}
template <int16_t ReportRequest::*member>
constexpr RequestField IntField(std::string_view name) {
  return {name, FieldKind::kInt16, nullptr, &Int<member>, nullptr, &Copy<member>};
}
template <bool ReportRequest::*member>
constexpr RequestField FlagField(std::string_view name) {
  return {name, FieldKind::kBool, nullptr, nullptr, &Flag<member>, &Copy<member>};
}

// An entry's position is its number and its FieldSet bit, so reordering entries changes both. With
// too few entries the array would still compile, its tail filled with empty names and null
// pointers. `rdt` has no accessor at all, only `copy`.
constexpr std::array<RequestField, kRequestFieldCount> kFields = {
    TextField<&ReportRequest::Sid>("Sid"),
    RequestField{"rdt", FieldKind::kType, nullptr, nullptr, nullptr, &Copy<&ReportRequest::rdt>},
    IntField<&ReportRequest::M1>("M1"),
    IntField<&ReportRequest::M2>("M2"),
    IntField<&ReportRequest::YY>("YY"),
    TextField<&ReportRequest::Project>("Project"),
    TextField<&ReportRequest::Department>("Department"),
    TextField<&ReportRequest::Goods>("Goods"),
    TextField<&ReportRequest::Company>("Company"),
    TextField<&ReportRequest::ForeignCur>("ForeignCur"),
    FlagField<&ReportRequest::isQuantity>("isQuantity"),
    FlagField<&ReportRequest::isIgnoreACL>("isIgnoreACL"),
    TextField<&ReportRequest::Dx1>("Dx1"),
    TextField<&ReportRequest::Dx2>("Dx2"),
    FlagField<&ReportRequest::isFCur2RMB>("isFCur2RMB"),
};

}  // namespace

const RequestField* FindRequestField(std::string_view name) {
  for (const RequestField& field : kFields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

const RequestField& RequestFieldAt(size_t index) { return kFields[index]; }

// Works by pointer distance, so `field` must be the table's own element, not a copy of it.
size_t RequestFieldIndex(const RequestField& field) {
  return static_cast<size_t>(&field - kFields.data());
}

// "M1" is at place 2, so its bit is 1 << 2 = 4; an unknown name gives 0, which adds nothing to a
// set.
FieldSet FieldBit(std::string_view name) {
  const RequestField* field = FindRequestField(name);
  return field == nullptr ? 0 : static_cast<FieldSet>(1u << RequestFieldIndex(*field));
}

std::string_view DescribeKind(FieldKind kind) {
  switch (kind) {
    case FieldKind::kText:
      return "a text";
    case FieldKind::kInt16:
      return "a whole number from -32768 to 32767";
    case FieldKind::kBool:
      return "true or false";
    case FieldKind::kType:
      return "a figure type name or number";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

}  // namespace tallyweave::templates
