// The plain figure runner (see statement_runner.h).
#include "engine/statement_runner.h"

#include "engine/query_context.h"

namespace tallyweave::engine {

// Runs the statement on the connection and reads its sum.
Money FigureRunner::Sum(data::Connection& cn, const StatementWriter& /*writer*/,
                        const FigureStatement& /*statement*/, const std::string& sql) {
  return RunSum(cn, sql);
}

// The plain runner never knows a positive-balance figure beforehand.
std::optional<Money> FigureRunner::PositiveSum(const StatementWriter& /*writer*/,
                                               const FigureStatement& /*statement*/,
                                               const std::string& /*sql*/) {
  return std::nullopt;
}

}  // namespace tallyweave::engine
