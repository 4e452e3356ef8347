// The cash inflow and outflow figures.
#include "engine/cash_flow.h"

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "context/app_context.h"
#include "data/connection.h"
#include "data/schema.h"
#include "engine/errors.h"
#include "engine/finance.h"
#include "engine/query_context.h"
#include "support/convert.h"
#include "support/reporting.h"
#include "support/text.h"

namespace tallyweave::engine {

namespace {

constexpr const char* kCashFlowLocation =
    "现金流量：MyFun.getReportData()->getReportCashFluxData()";

// The condition that a voucher line posts to one of the cash subjects of the list: one LIKE per
// code, in list order, joined with "or". Lines are separated by CR LF; only the text before a
// line's first blank counts, and blank lines are skipped.
std::string CashCondition(const std::string& list, const std::string& likeAllChr) {
  std::string condition;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find("\r\n", begin);
    if (end == std::string::npos) end = list.size();
    const std::string_view piece =
        support::TrimBlanks(std::string_view(list).substr(begin, end - begin));
    if (!piece.empty()) {
      if (!condition.empty()) condition += " or ";
      condition +=
          "@iii.subject_id like " + Quoted(std::string(support::FirstToken(piece)) + likeAllChr);
    }
    begin = end + 2;
  }
  return condition;
}

// Reads the sum of the cash-flow statement: a numeric first field gives the figure, anything
// else (a sum over no lines is null) gives 0.
Money ReadCashFlux(data::Connection& cn, const std::string& sql) {
  data::Recordset rs;
  rs.Open(sql, cn);
  Money figure;
  if (!rs.Eof()) {
    const Variant value = rs.Fields(0);
    if (value.is_number()) {
      figure = support::ReadSum(value);
    } else if (value.is_text()) {
      // An exact sum comes back as decimal text, read exactly; other numeric text by the
      // locale's rules.
      if (const auto exact = Money::TryFromDecimalText(support::TrimBlanks(value.text()))) {
        figure = *exact;
      } else if (const auto number = support::ParseNumericText(value.text())) {
        figure = support::MoneyFromDouble(*number);
      }
    }
  }
  rs.Close();
  return figure;
}

Money CashFlux(data::Connection* dCN, const std::string& Sid, ReportDataType rdt, int16_t M1,
               int16_t M2, int16_t YY, const DimensionCodes& codes, const std::string& Dx1,
               const std::string& Dx2) {
  const std::shared_ptr<MyAppClone> app = modReportDataInterface::App();
  const YearTables tables(YY);
  const std::shared_ptr<clsFinance> finance = app->Finance();
  if (!finance) throw NoConnectionError();
  if (finance->gstrChashFluxSbjs.empty()) finance->gstrChashFluxSbjs = finance->GetCashSbj(*app);
  const std::string cash = CashCondition(finance->gstrChashFluxSbjs, app->likeAllChr());
  if (cash.empty()) return Money();

  const std::string subquery =
      "select @iii.credence_id as credence_id from @iii,@kkk where (" + cash +
      ") and @kkk.credence_date>=" + DateLiteral(*app, PeriodStart(Dx1, YY, M1)) +
      " and @kkk.credence_date<" + DateLiteral(*app, PeriodEnd(Dx2, YY, M2)) +
      " and @iii.credence_id=@kkk.credence_id";
  const bool inflow = rdt == ReportDataType::流入;
  std::string sum;
  if (!finance->isChashFluxAfterCalc) {
    sum = inflow ? "sum(debit_money)" : "sum(lender_money)";
  } else {
    sum = inflow ? "sum(debit_money)-sum(lender_money)" : "sum(lender_money)-sum(debit_money)";
  }
  data::Connection& cn = RequireConnection(dCN);
  const std::string sql = "select " + sum + " as CashFlux from @iii where subject_id like " +
                          Quoted(Sid + app->likeAllChr()) + " and credence_id in (" + subquery +
                          ") " + BuildDimensionClause(cn, *app, codes);
  return ReadCashFlux(cn, ReplacePlaceholders(sql, tables.voucherLineTable, tables.voucherTable));
}

}  // namespace

// Measures the subject's movement in the period's cash vouchers. Catches every error of its own
// work, so that a failing cash figure leaves the rest of the request to go on.
Money getReportCashFluxData(data::Connection* dCN, const std::string& Sid, ReportDataType rdt,
                            int16_t M1, int16_t M2, int16_t YY, const std::string& companyCode,
                            const std::string& departmentCode, const std::string& projectCode,
                            const std::string& foreignCurrency, const std::string& goodsCode,
                            const std::string& Dx1, const std::string& Dx2) {
  support::ProcessHostEvents();
  try {
    DimensionCodes codes;
    codes.projectCode = projectCode;
    codes.departmentCode = departmentCode;
    codes.goodsCode = goodsCode;
    codes.companyCode = companyCode;
    codes.foreignCurrency = foreignCurrency;
    return CashFlux(dCN, Sid, rdt, M1, M2, YY, codes, Dx1, Dx2);
  } catch (const CaughtError& err) {
    support::ShowError(err, kCashFlowLocation);
  } catch (const std::exception& err) {
    support::ShowError(FromException(err), kCashFlowLocation);
  }
  return Money();
}

}  // namespace tallyweave::engine
