// QueryContext: what every figure statement of one plain request shares, and the rules by which
// their sums are read.
//
// A QueryContext is built once per plain request (a numeric subject code with no dimension code
// left to split) by BuildQueryContext, read by the figures and thrown away when the request ends;
// nothing in it is cached between requests. The build reads the evaluation's settings, never the
// thread's context. Everything runs on the caller's thread; errors are thrown as CaughtError and
// end the request in the evaluation's error outcome.
#ifndef TALLYWEAVE_ENGINE_QUERY_CONTEXT_H_
#define TALLYWEAVE_ENGINE_QUERY_CONTEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "engine/statement_writer.h"
#include "tallyweave/caught_error.h"
#include "tallyweave/money.h"
#include "tallyweave/report_data_type.h"

namespace tallyweave::data {
class Connection;
}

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

// The carry-down exclusions and the dimension filters are kept as the parts they are made of; the
// statement writer writes them as the carry-down and dimension clauses of each statement.
struct QueryContext {
  std::string projectCode;
  std::string departmentCode;
  std::string goodsCode;
  std::string companyCode;
  std::string foreignCurrency;
  YearTables tables;        // subjectTable, voucherTable ("@kkk"), voucherLineTable ("@iii")
  std::string subjectCode;  // the code as the subject table stores it
  std::string balanceSide;  // first character of the balance direction; "借" for debit
  // The to-subject of every carry-down match, in the order the rules and their items are read.
  std::vector<std::string> carryDownToCodes;
  bool carryDownMatched = false;
  std::string periodStart;  // inclusive first day
  std::string periodEnd;    // exclusive, "yyyy-mm-dd"
  std::vector<DimensionFilter> dimensions;
  AmountColumn amountColumn = AmountColumn::kOriginalAmount;
  bool perSideAmounts = false;
};

// Builds the context of a plain request on its connection. Empty when the year's subject table has
// no row for the subject code (the figure is then 0). Throws on a failing statement, on a null
// balance direction, and (error_number::kNotCreated) when a carry-down rule matches while the
// settings have no date delimiter.
[[nodiscard]] std::optional<QueryContext> BuildQueryContext(const PlainRequest& request,
                                                            const EvaluationSettings& settings);

// The connection of a request; throws NoConnectionError() when there is none.
data::Connection& RequireConnection(data::Connection* dCN);
// The error of a request that has no connection to run its statements on.
CaughtError NoConnectionError();

// The dimension filters of the codes that are given, in the order project, department, company,
// goods, currency. Runs one node lookup per non-empty project, department, company and goods code.
std::vector<DimensionFilter> BuildDimensionFilters(data::Connection& cn,
                                                   const StatementWriter& writer,
                                                   const DimensionCodes& codes);

// The bounds of a period: Dx1 itself when it is given, else the first day of month M1 of the
// year; the day after Dx2 when it is given, else the first day after month M2. A date is given
// when its text holds more than blanks, and must then read as a date. Throws an invalid request
// (error_number::kInvalidArgument) for a given text that is no date and for a bound after
// 9999-12-31, which the statements could not compare.
std::string PeriodStart(const std::string& Dx1, int year, int M1);
std::string PeriodEnd(const std::string& Dx2, int year, int M2);

// What is wrong with a period that holds no day, its end not after its start, naming what gave
// each bound: "M1 5 is after M2 3: the period is empty", `Dx1 "2024-05-17" is after Dx2
// "2024-05-16": ...`, and with a date against a month, the month's year ("M2 3 of 2024"). Nothing
// for a period of a day or more, and for bounds that PeriodStart or PeriodEnd refuse (their own
// fault is reported). The figure of such a period is what its statements give: types that sum
// over the period select no line, balances up to its end are as they are.
std::optional<std::string> EmptyPeriod(const std::string& Dx1, const std::string& Dx2, int year,
                                       int M1, int M2);

// The warning text of a month outside 1 to 12 that the current month replaced: "M2 13 is not a
// month from 1 to 12: the current month, 6, is taken". A month of 0 is one left out, which takes
// the current month without a word.
std::string MonthReplaced(const char* name, int given, int taken);

// Runs an aggregate statement and reads its first field by the rule for reading a sum.
Money RunSum(data::Connection& cn, const std::string& sql);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_QUERY_CONTEXT_H_
