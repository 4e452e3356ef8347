// The figure of a plain request by its report data type: balances, period amounts, turnovers and
// sums of positive balances, computed with one to three statements over the year's vouchers.
//
// Each figure is first described as the statements it runs (FigureStatements, so that another
// caller can run or combine the very same statements) and then computed from them. Nothing here
// reaches the thread's context: the query context and the settings carry all there is.
#ifndef TALLYWEAVE_ENGINE_FIGURES_H_
#define TALLYWEAVE_ENGINE_FIGURES_H_

#include <string>
#include <vector>

#include "engine/query_context.h"
#include "engine/settings.h"
#include "engine/statement_writer.h"
#include "tallyweave/money.h"
#include "tallyweave/report_data_type.h"

namespace tallyweave::engine {

// The figure statement of a query context with a form, side and date condition, carrying the
// context's subject, period, dimension filters and carry-down exclusions.
FigureStatement StatementOf(const QueryContext& context, FigureForm form, Side side,
                            DateCondition date);

// One statement of a figure and whether its sum enters the figure with a minus.
struct SignedStatement {
  FigureStatement statement;
  bool negative = false;
};

// The statements of a figure, as both the figure and its lines run them. Types 0 to 7: the main
// statements, whose signed sums make the figure, and the 1900 addition, added once the main ones
// are in. Types 19 to 22: one grouped statement, whose positive groups are added. Other types
// have no statement.
struct FigurePlan {
  std::vector<SignedStatement> main;
  std::vector<SignedStatement> addition;
  bool grouped = false;
  FigureStatement groups;  // when grouped
};

// The plan of `rdt` for a query context. Types 19 to 22 read the subject's counterparty flag on
// `cn` first (its text goes to `last_sql`); the others run nothing.
FigurePlan PlanFigure(data::Connection& cn, const StatementWriter& writer,
                      const QueryContext& context, ReportDataType rdt, int M1,
                      std::string& last_sql);

// Computes the figure of `rdt` into `figure`, storing each step as it completes, so that when a
// statement throws, `figure` holds the value stored before the failure. `last_sql` receives the
// text of every statement as it is assembled, for the location of a warning. Types 8 and 9 keep
// the figure they came with; types without a figure of their own leave it unchanged.
void ComputeFigure(data::Connection& cn, const EvaluationSettings& settings,
                   const QueryContext& context, ReportDataType rdt, int M1, Money& figure,
                   std::string& last_sql);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_FIGURES_H_
