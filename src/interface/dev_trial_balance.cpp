// Dev::GetTrialBalance (see tallyweave/dev.h): the engine's trial balance inside one snapshot,
// with every failure turned into the error the host is given.
#include <exception>
#include <optional>

#include "data/connection.h"
#include "engine/trial_balance.h"
#include "support/errors.h"
#include "tallyweave/dev.h"

namespace tallyweave {

// A connection that failed during the call fails it as a whole, as in GetReport: the figures read
// before the loss may not agree with what the rest would have read.
std::optional<TrialBalance> Dev::GetTrialBalance(Connection& connection,
                                                 const TrialBalanceOptions& options,
                                                 CaughtError* error) {
  if (error != nullptr) *error = CaughtError();
  try {
    const uint64_t failures = connection.connection_failures();
    std::optional<TrialBalance> result;
    CaughtError failure;
    {
      const SnapshotScope snapshot(connection);
      if (!snapshot.ok()) {
        failure = snapshot.error();
      } else {
        try {
          result =
              engine::EvaluateTrialBalance(data::ConnectionAccess::Driver(connection), options);
        } catch (const std::exception& err) {
          failure = support::ToCaughtError(err);
        }
      }
    }
    if (connection.connection_failures() != failures) {
      result.reset();
      failure = CaughtError(error_number::kConnectionLost, "GetTrialBalance",
                            "the connection to the books was lost during the trial balance, so "
                            "none of its figures stands: " +
                                connection.connection_failure_cause().Description);
    }
    if (!result && error != nullptr) *error = failure;
    return result;
  } catch (const std::exception& err) {
    if (error != nullptr) *error = support::ToCaughtError(err);
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<TrialBalance> AddTrialBalances(const std::vector<TrialBalanceTerm>& terms,
                                             const TrialBalanceOptions& options,
                                             CaughtError* error) {
  if (error != nullptr) *error = CaughtError();
  try {
    return engine::CombineTrialBalances(terms, options);
  } catch (const std::exception& err) {
    if (error != nullptr) *error = support::ToCaughtError(err);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace tallyweave
