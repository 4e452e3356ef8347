// QueryContext: what every figure statement of one plain request shares, and the rules by which
// those statements are written and their sums read.
//
// A QueryContext is built once per plain request (a numeric subject code with no dimension code
// left to split) by BuildQueryContext, read by the figures and thrown away when the request ends;
// nothing in it is cached between requests. The statement helpers here are shared with the
// cash-flow figures. Everything runs on the caller's thread; errors are thrown as CaughtError and
// end the request in the evaluation's error outcome.
#ifndef TALLYWEAVE_ENGINE_QUERY_CONTEXT_H_
#define TALLYWEAVE_ENGINE_QUERY_CONTEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tallyweave/caught_error.h"
#include "tallyweave/money.h"
#include "tallyweave/report_data_type.h"

namespace tallyweave {
class MyAppClone;
namespace data {
class Connection;
class Recordset;
}  // namespace data
}  // namespace tallyweave

namespace tallyweave::engine {

// The normalised dimension codes of one evaluation: the text before the first blank of each code
// argument, and the currency without its surrounding blanks.
struct DimensionCodes {
  std::string projectCode;
  std::string departmentCode;
  std::string goodsCode;
  std::string companyCode;
  std::string foreignCurrency;
};

// The arguments of one plain request after the defaults of the request flow.
struct PlainRequest {
  data::Connection* dCN = nullptr;
  std::string Sid;  // trimmed and numeric
  ReportDataType rdt = ReportDataType::本月;
  int16_t M1 = 1;
  int16_t M2 = 1;
  int16_t YY = 0;
  DimensionCodes codes;
  bool isQuantity = false;
  bool isFCur2RMB = false;
  std::string Dx1;
  std::string Dx2;
};

// The names of one year's tables as the engine writes them ("D2007Subject" ...).
struct YearTables {
  explicit YearTables(int year);
  std::string subjectTable;
  std::string voucherTable;      // replaces "@kkk"
  std::string voucherLineTable;  // replaces "@iii"
};

struct QueryContext {
  std::string projectCode;
  std::string departmentCode;
  std::string goodsCode;
  std::string companyCode;
  std::string foreignCurrency;
  std::string subjectTable;
  std::string voucherTable;
  std::string voucherLineTable;
  std::string subjectCode;  // the code as the subject table stores it
  std::string balanceSide;  // first character of the balance direction; "借" for debit
  std::string carryDownClause;
  bool carryDownMatched = false;
  std::string periodStart;  // inclusive first day
  std::string periodEnd;    // exclusive, "yyyy-mm-dd"
  std::string dimensionClause;
  std::string amountColumn;
  bool perSideAmounts = false;
};

// Builds the context of a plain request on its connection. Empty when the year's subject table has
// no row for the subject code (the figure is then 0). Throws on a failing statement and on a null
// balance direction.
std::optional<QueryContext> BuildQueryContext(const PlainRequest& request, const MyAppClone& app);

// The connection of a request; throws NoConnectionError() when there is none.
data::Connection& RequireConnection(data::Connection* dCN);
// The error of a request that has no connection to run its statements on.
CaughtError NoConnectionError();

// The dimension conditions, in the order project, department, company, goods, currency, each
// beginning with " and "; columns are qualified with the placeholder "@iii". Runs one node lookup
// per non-empty project, department, company and goods code.
std::string BuildDimensionClause(data::Connection& cn, const MyAppClone& app,
                                 const DimensionCodes& codes);

// The bounds of a period: Dx1 itself when it is given, else the first day of month M1 of the
// year; the day after Dx2 when it is given, else the first day after month M2. A date is given
// when its text holds more than blanks, and must then read as a date. Throws an invalid request
// (error_number::kInvalidArgument) for a given text that is no date and for a bound after
// 9999-12-31, which the statements could not compare.
std::string PeriodStart(const std::string& Dx1, int year, int M1);
std::string PeriodEnd(const std::string& Dx2, int year, int M2);

// A date literal of a statement: the calendar day between the context's date brackets. Throws
// 0x800401F0 when the context has no delimiter (Create has not been called on this thread).
std::string DateLiteral(const MyAppClone& app, std::string date);

// A text between single quotes with every quote inside doubled.
std::string Quoted(std::string_view text);

// Replaces every "@iii" by the voucher-line table and every "@kkk" by the voucher table.
std::string ReplacePlaceholders(std::string sql, const std::string& voucherLineTable,
                                const std::string& voucherTable);

// Runs an aggregate statement and reads its first field by the rule for reading a sum.
Money RunSum(data::Connection& cn, const std::string& sql);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_QUERY_CONTEXT_H_
