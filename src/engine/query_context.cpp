// The query context of a plain request.
#include "engine/query_context.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "data/connection.h"
#include "engine/schema.h"
#include "support/convert.h"
#include "support/text.h"
#include "tallyweave/caught_error.h"
#include "tallyweave/date.h"

namespace tallyweave::engine {

namespace {

constexpr int32_t kObjectNotSet = 91;
constexpr const char* kObjectNotSetText = "对象变量或 With 块变量未设置";

// The filter of one code dimension, with the node path its code table holds for the code. A code
// that its table does not hold, or whose node path is null or empty, is compared with the
// voucher-line column directly. (An empty path would otherwise select every code stored without a
// path, and the children of none.)
DimensionFilter CodeFilter(data::Connection& cn, const StatementWriter& writer, Dimension dimension,
                           const std::string& code) {
  DimensionFilter filter{dimension, code, std::string()};
  data::Recordset rs;
  rs.Open(writer.NodeLookup(dimension, code), cn);
  if (!rs.Eof()) filter.node = support::ToTextOrEmpty(rs.Fields(0));
  rs.Close();
  return filter;
}

// Whether the requested code begins with a from-code of a carry-down rule.
bool BeginsWith(std::string_view code, std::string_view prefix) {
  return prefix.size() <= code.size() && code.substr(0, prefix.size()) == prefix;
}

// The carry-down exclusions of a subject code: for every from-code that the code begins with, the
// vouchers dated after 1900 that post to the rule's to-subject are left out. Each match adds its
// own exclusion, in the order the rules and their items are read.
void ReadCarryDownRules(data::Connection& cn, const StatementWriter& writer, const std::string& Sid,
                        QueryContext& context) {
  data::Recordset rs;
  rs.Open(writer.CarryDownRules(), cn);
  while (!rs.Eof()) {
    const std::string from_text = support::ToTextOrEmpty(rs.Fields(schema::kCarryDownFrom));
    const std::string to_text = support::ToTextOrEmpty(rs.Fields(schema::kCarryDownTo));
    const std::string_view from_token = support::FirstToken(from_text);
    const std::string to_code(support::FirstToken(to_text));
    size_t begin = 0;
    while (begin <= from_token.size()) {
      size_t end = from_token.find(',', begin);
      if (end == std::string_view::npos) end = from_token.size();
      const std::string_view from_code = from_token.substr(begin, end - begin);
      if (!from_code.empty() && BeginsWith(Sid, from_code)) {
        // The exclusion is written with a date: without a delimiter the request ends here, at
        // the match, before the node lookups run.
        writer.RequireDateDelimiter();
        context.carryDownToCodes.push_back(to_code);
        context.carryDownMatched = true;
      }
      begin = end + 1;
    }
    rs.MoveNext();
  }
  rs.Close();
}

// Whether a report data type reads the carry-down rules.
bool ReadsCarryDown(ReportDataType rdt) {
  switch (rdt) {
    case ReportDataType::年初:
    case ReportDataType::期初:
    case ReportDataType::期末:
    case ReportDataType::借方:
    case ReportDataType::贷方:
    case ReportDataType::借余:
    case ReportDataType::贷余:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Gives the connection a statement runs on, or fails as the use of a missing object does, so
// that a request without a connection ends in the error outcome instead of a crash.
data::Connection& RequireConnection(data::Connection* dCN) {
  if (dCN == nullptr) throw NoConnectionError();
  return *dCN;
}

// Words a missing connection as the platform words the use of an object variable that holds no
// object.
CaughtError NoConnectionError() {
  return CaughtError(kObjectNotSet, "GetReportData", kObjectNotSetText);
}

// Reads one sum: the first field of the first row of an aggregate statement, null as 0.
Money RunSum(data::Connection& cn, const std::string& sql) {
  data::Recordset rs;
  rs.Open(sql, cn);
  const Money sum = support::ReadSum(rs.Fields(0));
  rs.Close();
  return sum;
}

namespace {

// The last day that a bound can be: statements compare bounds with voucher dates as text, which
// orders dates only while their years have four digits.
constexpr CivilDate kLastBound{9999, 12, 31};

[[noreturn]] void ThrowInvalidRequest(std::string description) {
  throw CaughtError(error_number::kInvalidArgument, "GetReportData", std::move(description));
}

// The date of a bound that the caller gave, or none when the text is empty or blanks only (the
// bound then comes from the months). Given text that is no date is the request's error.
std::optional<Date> GivenDate(const char* name, const std::string& text) {
  if (support::TrimBlanks(text).empty()) return std::nullopt;
  const std::optional<Date> date = support::ParseDateText(text);
  if (!date) {
    ThrowInvalidRequest(std::string(name) + " \"" + text +
                        "\" is not a date: a date is written yyyy-m-d or yyyy/m/d, with an "
                        "optional time of day");
  }
  return date;
}

}  // namespace

// The first day of a period, as the statements compare it with voucher dates.
std::string PeriodStart(const std::string& Dx1, int year, int M1) {
  if (GivenDate("Dx1", Dx1)) return Dx1;
  const Date start = Date::FromCivil(year, M1, 1);
  if (start.civil() > kLastBound) {
    ThrowInvalidRequest(
        fmt::format("month {} of year {} cannot start a period: the last day a "
                    "period can start on is 9999-12-31",
                    M1, year));
  }
  return start.ToIsoDate();
}

// The day after the last day of a period: periods end before this day.
std::string PeriodEnd(const std::string& Dx2, int year, int M2) {
  if (const std::optional<Date> last = GivenDate("Dx2", Dx2)) {
    const CivilDate day = last->civil();
    const Date end = Date::FromCivil(day.year, day.month, day.day + 1);
    if (end.civil() > kLastBound) {
      ThrowInvalidRequest("Dx2 \"" + Dx2 +
                          "\" cannot end a period: the last day a period can end on is "
                          "9999-12-30");
    }
    return end.ToIsoDate();
  }
  const Date end = Date::FromCivil(year, M2 + 1, 1);
  if (end.civil() > kLastBound) {
    ThrowInvalidRequest(
        fmt::format("month {} of year {} cannot end a period: the last day a "
                    "period can end on is 9999-12-30",
                    M2, year));
  }
  return end.ToIsoDate();
}

std::optional<std::string> EmptyPeriod(const std::string& Dx1, const std::string& Dx2, int year,
                                       int M1, int M2) {
  std::optional<Date> first;
  std::optional<Date> last;
  try {
    first = GivenDate("Dx1", Dx1);
    last = GivenDate("Dx2", Dx2);
  } catch (const CaughtError&) {
    return std::nullopt;
  }
  // Whole days: the first day of the period and the day after its last.
  const int64_t start = first ? first->day_number() : Date::FromCivil(year, M1, 1).day_number();
  const int64_t end = last ? last->day_number() + 1 : Date::FromCivil(year, M2 + 1, 1).day_number();
  if (end > start) return std::nullopt;
  // A month against a date names its year too.
  const std::string year_of =
      first.has_value() != last.has_value() ? fmt::format(" of {}", year) : std::string();
  const std::string from =
      first ? fmt::format("Dx1 \"{}\"", Dx1) : fmt::format("M1 {}{}", M1, year_of);
  const std::string to =
      last ? fmt::format("Dx2 \"{}\"", Dx2) : fmt::format("M2 {}{}", M2, year_of);
  return fmt::format("{} is after {}: the period is empty", from, to);
}

std::string MonthReplaced(const char* name, int given, int taken) {
  return fmt::format("{} {} is not a month from 1 to 12: the current month, {}, is taken", name,
                     given, taken);
}

// Builds the filters of the dimension codes that are given, in their fixed order.
std::vector<DimensionFilter> BuildDimensionFilters(data::Connection& cn,
                                                   const StatementWriter& writer,
                                                   const DimensionCodes& codes) {
  std::vector<DimensionFilter> filters;
  if (!codes.projectCode.empty()) {
    filters.push_back(CodeFilter(cn, writer, Dimension::kProject, codes.projectCode));
  }
  if (!codes.departmentCode.empty()) {
    filters.push_back(CodeFilter(cn, writer, Dimension::kDepartment, codes.departmentCode));
  }
  if (!codes.companyCode.empty()) {
    filters.push_back(CodeFilter(cn, writer, Dimension::kCompany, codes.companyCode));
  }
  if (!codes.goodsCode.empty()) {
    filters.push_back(CodeFilter(cn, writer, Dimension::kGoods, codes.goodsCode));
  }
  if (!codes.foreignCurrency.empty()) {
    filters.push_back({Dimension::kCurrency, codes.foreignCurrency, std::string()});
  }
  return filters;
}

// Gathers what the figure statements of one plain request share, reading the subject row, the
// carry-down rules and the dimension nodes afresh.
std::optional<QueryContext> BuildQueryContext(const PlainRequest& request,
                                              const EvaluationSettings& settings) {
  data::Connection& cn = RequireConnection(request.dCN);
  const StatementWriter writer(settings);
  QueryContext context;
  context.projectCode = request.codes.projectCode;
  context.departmentCode = request.codes.departmentCode;
  context.goodsCode = request.codes.goodsCode;
  context.companyCode = request.codes.companyCode;
  context.foreignCurrency = request.codes.foreignCurrency;
  context.tables = YearTables(request.YY);

  {
    data::Recordset rs;
    rs.Open(writer.SubjectLookup(context.tables.subjectTable, request.Sid), cn);
    if (rs.Eof()) return std::nullopt;
    context.subjectCode = support::ToTextOrEmpty(rs.Fields(schema::kSubjectCode));
    const Variant direction = rs.Fields(schema::kBalanceDirection);
    if (direction.is_null()) {
      throw CaughtError(error_number::kInvalidUseOfNull, "GetReportData", "无效使用 Null");
    }
    context.balanceSide = std::string(support::FirstCodePoint(support::ToText(direction)));
    rs.Close();
  }

  if (ReadsCarryDown(request.rdt)) ReadCarryDownRules(cn, writer, request.Sid, context);

  context.periodStart = PeriodStart(request.Dx1, request.YY, request.M1);
  context.periodEnd = PeriodEnd(request.Dx2, request.YY, request.M2);

  context.dimensions = BuildDimensionFilters(cn, writer, request.codes);

  context.amountColumn =
      request.isQuantity ? AmountColumn::kQuantity : AmountColumn::kOriginalAmount;
  context.perSideAmounts =
      request.isQuantity || (!context.foreignCurrency.empty() && !request.isFCur2RMB);
  return context;
}

}  // namespace tallyweave::engine
