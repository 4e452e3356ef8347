// The figure of a plain request by its report data type: balances, period amounts, turnovers and
// sums of positive balances, computed with one to three statements over the year's vouchers.
#ifndef TALLYWEAVE_ENGINE_FIGURES_H_
#define TALLYWEAVE_ENGINE_FIGURES_H_

#include <string>

#include "engine/query_context.h"
#include "tallyweave/money.h"
#include "tallyweave/report_data_type.h"

namespace tallyweave::engine {

// Computes the figure of `rdt` into `figure`, storing each step as it completes, so that when a
// statement throws, `figure` holds the value stored before the failure. `last_sql` receives the
// text of every statement as it is assembled, for the location of a warning. Types 8 and 9 keep
// the figure they came with; types without a figure of their own leave it unchanged.
void ComputeFigure(data::Connection& cn, const MyAppClone& app, const QueryContext& context,
                   ReportDataType rdt, int M1, Money& figure, std::string& last_sql);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_FIGURES_H_
