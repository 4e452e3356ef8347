// The table of GetReportData's named parameters.
#include "template/request_fields.h"

#include <array>

namespace tallyweave::templates {
namespace {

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

constexpr RequestField TextField(std::string_view name, std::string* (*get)(ReportRequest&)) {
  return {name, FieldKind::kText, get, nullptr, nullptr};
}
constexpr RequestField IntField(std::string_view name, int16_t* (*get)(ReportRequest&)) {
  return {name, FieldKind::kInt16, nullptr, get, nullptr};
}
constexpr RequestField FlagField(std::string_view name, bool* (*get)(ReportRequest&)) {
  return {name, FieldKind::kBool, nullptr, nullptr, get};
}

constexpr std::array<RequestField, kRequestFieldCount> kFields = {
    TextField("Sid", &Text<&ReportRequest::Sid>),
    RequestField{"rdt", FieldKind::kType, nullptr, nullptr, nullptr},
    IntField("M1", &Int<&ReportRequest::M1>),
    IntField("M2", &Int<&ReportRequest::M2>),
    IntField("YY", &Int<&ReportRequest::YY>),
    TextField("Project", &Text<&ReportRequest::Project>),
    TextField("Department", &Text<&ReportRequest::Department>),
    TextField("Goods", &Text<&ReportRequest::Goods>),
    TextField("Company", &Text<&ReportRequest::Company>),
    TextField("ForeignCur", &Text<&ReportRequest::ForeignCur>),
    FlagField("isQuantity", &Flag<&ReportRequest::isQuantity>),
    FlagField("isIgnoreACL", &Flag<&ReportRequest::isIgnoreACL>),
    TextField("Dx1", &Text<&ReportRequest::Dx1>),
    TextField("Dx2", &Text<&ReportRequest::Dx2>),
    FlagField("isFCur2RMB", &Flag<&ReportRequest::isFCur2RMB>),
};

}  // namespace

const RequestField* FindRequestField(std::string_view name) {
  for (const RequestField& field : kFields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

const RequestField& RequestFieldAt(size_t index) { return kFields[index]; }

size_t RequestFieldIndex(const RequestField& field) {
  return static_cast<size_t>(&field - kFields.data());
}

FieldSet FieldBit(std::string_view name) {
  const RequestField* field = FindRequestField(name);
  return field == nullptr ? 0 : static_cast<FieldSet>(1u << RequestFieldIndex(*field));
}

void CopyRequestField(const RequestField& field, const ReportRequest& from, ReportRequest* to) {
  ReportRequest& source = const_cast<ReportRequest&>(from);  // the accessors only read it here
  switch (field.kind) {
    case FieldKind::kText:
      *field.text(*to) = *field.text(source);
      break;
    case FieldKind::kInt16:
      *field.int16(*to) = *field.int16(source);
      break;
    case FieldKind::kBool:
      *field.flag(*to) = *field.flag(source);
      break;
    case FieldKind::kType:
      to->rdt = from.rdt;
      break;
  }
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
  return "";
}

}  // namespace tallyweave::templates
