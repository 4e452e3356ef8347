// The cash inflow and outflow of a subject: its credit (inflow) or debit (outflow) amounts in the
// vouchers of the period that also post to a cash subject.
#ifndef TALLYWEAVE_ENGINE_CASH_FLOW_H_
#define TALLYWEAVE_ENGINE_CASH_FLOW_H_

#include <cstdint>
#include <string>

#include "tallyweave/money.h"
#include "tallyweave/report_data_type.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

// The cash-flow figure of a plain request of type 8 or 9, after the defaults of the request flow.
// Reads the cash-subject list of the context's finance object once while it is empty. Never
// throws: every failure shows a warning located in the cash-flow figure and gives 0.
Money getReportCashFluxData(data::Connection* dCN, const std::string& Sid, ReportDataType rdt,
                            int16_t M1, int16_t M2, int16_t YY, const std::string& companyCode,
                            const std::string& departmentCode, const std::string& projectCode,
                            const std::string& foreignCurrency, const std::string& goodsCode,
                            const std::string& Dx1, const std::string& Dx2);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_CASH_FLOW_H_
