// The seam through which the figures run their figure statements.
//
// A figure asks its runner for the sum of each figure statement it needs, handing it both the
// statement as a value and its text. The plain runner runs the text on the connection, as every
// evaluation on its own does. A whole-report call hands in a runner that may answer a statement
// from results it computed beforehand for many requests at once (engine/grouped_report.h); what it
// cannot answer exactly it runs on the connection the same way, so the figure is the same either
// way.
//
// A runner belongs to one evaluation thread; its methods may throw as running the statement does.
#ifndef TALLYWEAVE_ENGINE_STATEMENT_RUNNER_H_
#define TALLYWEAVE_ENGINE_STATEMENT_RUNNER_H_

#include <optional>
#include <string>

#include "engine/statement_writer.h"
#include "tallyweave/money.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

class FigureRunner {
 public:
  virtual ~FigureRunner() = default;

  // The sum of a figure statement without grouping, read by the rule for reading a sum. `sql` is
  // the statement's text as `writer` wrote it. The plain runner runs it on `cn`.
  virtual Money Sum(data::Connection& cn, const StatementWriter& writer,
                    const FigureStatement& statement, const std::string& sql);

  // The figure of a positive-balance statement (grouped by subject, or by subject and company):
  // the sum of its positive groups, when the runner knows it without running the statement and
  // the sum stays within the range of money. Nothing means the caller runs the statement itself.
  // The plain runner knows nothing.
  virtual std::optional<Money> PositiveSum(const StatementWriter& writer,
                                           const FigureStatement& statement,
                                           const std::string& sql);
};

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_STATEMENT_RUNNER_H_
