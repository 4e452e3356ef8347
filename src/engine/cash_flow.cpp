// The cash inflow and outflow figures.
#include "engine/cash_flow.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/connection.h"
#include "engine/finance.h"
#include "engine/statement_writer.h"
#include "reporting/reporting.h"
#include "support/convert.h"
#include "support/errors.h"
#include "support/text.h"

namespace tallyweave::engine {

namespace {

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

}  // namespace

std::vector<std::string> CashCodes(const std::string& list) {
  std::vector<std::string> codes;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find("\r\n", begin);
    if (end == std::string::npos) end = list.size();
    const std::string_view piece =
        support::TrimBlanks(std::string_view(list).substr(begin, end - begin));
    if (!piece.empty()) codes.emplace_back(support::FirstToken(piece));
    begin = end + 2;
  }
  return codes;
}

// The list is read once while it is empty; its codes give the voucher subquery, the dimension
// codes the filters of the outer statement.
std::optional<CashFlowStatement> CashFlowStatementOf(
    data::Connection* dCN, const EvaluationSettings& settings, const std::string& Sid,
    ReportDataType rdt, int16_t M1, int16_t M2, int16_t YY, const DimensionCodes& codes,
    const std::string& Dx1, const std::string& Dx2) {
  const std::shared_ptr<clsFinance> finance = settings.Finance;
  if (!finance) throw NoConnectionError();
  if (finance->gstrChashFluxSbjs.empty()) finance->gstrChashFluxSbjs = GetCashSbj(settings);

  CashFlowStatement statement;
  statement.cashCodes = CashCodes(finance->gstrChashFluxSbjs);
  if (statement.cashCodes.empty()) return std::nullopt;
  statement.tables = YearTables(YY);
  statement.inflow = rdt == ReportDataType::流入;
  statement.net = finance->isChashFluxAfterCalc;
  statement.subjectCode = Sid;
  statement.periodStart = PeriodStart(Dx1, YY, M1);
  statement.periodEnd = PeriodEnd(Dx2, YY, M2);

  const StatementWriter writer(settings);
  // The statement is dated: without a delimiter it ends here, before the node lookups run.
  writer.RequireDateDelimiter();
  data::Connection& cn = RequireConnection(dCN);
  statement.dimensions = BuildDimensionFilters(cn, writer, codes);
  return statement;
}

Money CashFlowFigure(data::Connection* dCN, const EvaluationSettings& settings,
                     const std::string& Sid, ReportDataType rdt, int16_t M1, int16_t M2, int16_t YY,
                     const DimensionCodes& codes, const std::string& Dx1, const std::string& Dx2) {
  const std::optional<CashFlowStatement> statement =
      CashFlowStatementOf(dCN, settings, Sid, rdt, M1, M2, YY, codes, Dx1, Dx2);
  if (!statement) return Money();
  return CashFlowSum(RequireConnection(dCN), StatementWriter(settings), *statement);
}

Money CashFlowSum(data::Connection& cn, const StatementWriter& writer,
                  const CashFlowStatement& statement) {
  return ReadCashFlux(cn, writer.CashFlow(statement));
}

// One place turns a failing cash-flow figure into its warning, for the figure and its lines.
Money ShowingCashFlowErrors(const std::function<Money()>& work) {
  support::ProcessHostEvents();
  try {
    return work();
  } catch (const CaughtError& err) {
    support::ShowError(err, kCashFlowLocation);
  } catch (const std::exception& err) {
    support::ShowError(support::ToCaughtError(err), kCashFlowLocation);
  }
  return Money();
}

// Measures the subject's movement in the period's cash vouchers. Catches every error of its own
// work, so that a failing cash figure leaves the rest of the request to go on.
Money getReportCashFluxData(data::Connection* dCN, const std::string& Sid, ReportDataType rdt,
                            int16_t M1, int16_t M2, int16_t YY, const std::string& companyCode,
                            const std::string& departmentCode, const std::string& projectCode,
                            const std::string& foreignCurrency, const std::string& goodsCode,
                            const std::string& Dx1, const std::string& Dx2) {
  return ShowingCashFlowErrors([&] {
    const EvaluationSettings settings = ThreadSettings();
    DimensionCodes codes;
    codes.projectCode = projectCode;
    codes.departmentCode = departmentCode;
    codes.goodsCode = goodsCode;
    codes.companyCode = companyCode;
    codes.foreignCurrency = foreignCurrency;
    return CashFlowFigure(dCN, settings, Sid, rdt, M1, M2, YY, codes, Dx1, Dx2);
  });
}

}  // namespace tallyweave::engine
