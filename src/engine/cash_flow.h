// The cash inflow and outflow of a subject: its credit (inflow) or debit (outflow) amounts in the
// vouchers of the period that also post to a cash subject.
#ifndef TALLYWEAVE_ENGINE_CASH_FLOW_H_
#define TALLYWEAVE_ENGINE_CASH_FLOW_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/query_context.h"
#include "engine/settings.h"
#include "engine/statement_writer.h"
#include "tallyweave/money.h"
#include "tallyweave/report_data_type.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

// The codes of a cash-subject list, in list order: lines are separated by CR LF, only the text
// before a line's first blank counts, and blank lines are skipped.
std::vector<std::string> CashCodes(const std::string& list);

// Where a failing cash-flow figure (or its lines) is reported.
inline constexpr const char* kCashFlowLocation =
    "现金流量：MyFun.getReportData()->getReportCashFluxData()";

// Runs `work`, the work of a cash-flow figure or of its lines, after letting the host process its
// events once. Never throws: every failure of `work` shows a warning located in the cash-flow
// figure and gives 0, so that the rest of the request goes on.
Money ShowingCashFlowErrors(const std::function<Money()>& work);

// The cash-flow statement of a plain request of type 8 or 9, as CashFlowFigure runs it; nothing
// when there is no cash subject. Fills the cash-subject list as CashFlowFigure does and runs the
// node lookups of the dimension codes. Throws on every failure.
std::optional<CashFlowStatement> CashFlowStatementOf(
    data::Connection* dCN, const EvaluationSettings& settings, const std::string& Sid,
    ReportDataType rdt, int16_t M1, int16_t M2, int16_t YY, const DimensionCodes& codes,
    const std::string& Dx1, const std::string& Dx2);

// The sum of a cash-flow statement as the cash-flow figure reads it. Throws on failure.
Money CashFlowSum(data::Connection& cn, const StatementWriter& writer,
                  const CashFlowStatement& statement);

// The cash-flow figure of a plain request of type 8 or 9 with the given settings, after the
// defaults of the request flow. Fills the cash-subject list of the settings' finance object when
// it is empty (no statement runs when there is no cash subject). Throws on every failure.
Money CashFlowFigure(data::Connection* dCN, const EvaluationSettings& settings,
                     const std::string& Sid, ReportDataType rdt, int16_t M1, int16_t M2, int16_t YY,
                     const DimensionCodes& codes, const std::string& Dx1, const std::string& Dx2);

// The cash-flow figure as the request flow asks for it: lets the host process its events once,
// then reads the thread's context afresh for its settings (the events may have released or
// re-created it) and computes the figure. Never throws: every failure shows a warning located in
// the cash-flow figure and gives 0.
Money getReportCashFluxData(data::Connection* dCN, const std::string& Sid, ReportDataType rdt,
                            int16_t M1, int16_t M2, int16_t YY, const std::string& companyCode,
                            const std::string& departmentCode, const std::string& projectCode,
                            const std::string& foreignCurrency, const std::string& goodsCode,
                            const std::string& Dx1, const std::string& Dx2);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_CASH_FLOW_H_
