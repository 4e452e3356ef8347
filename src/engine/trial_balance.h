// The trial balance (tallyweave/trial_balance.h): the year's chart read in one statement and
// placed in its code tree, the four figures of every subject and period asked for in one
// whole-report evaluation (engine/report.h), and the rows and footer made of the answers.
//
// The figures are the library's own, so a row says exactly what GetReportData says of its
// subject; what this adds is the chart, the tree, the sides and the totals. Everything runs on
// the caller's connection and thread, which holds one snapshot of the books for the call (see
// Dev::GetTrialBalance); nothing is kept afterwards.
#ifndef TALLYWEAVE_ENGINE_TRIAL_BALANCE_H_
#define TALLYWEAVE_ENGINE_TRIAL_BALANCE_H_

#include <string>
#include <vector>

#include "tallyweave/trial_balance.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

// One subject of a chart.
struct ChartSubject {
  std::string code;
  std::string name;
  BalanceSide side = BalanceSide::kCredit;
  int level = 1;
  int parent = -1;  // the index of the subject above it in the chart; -1 at level 1
  bool has_children = false;
};

// Sorts the subjects by code (byte by byte, so each code comes right before the codes that begin
// with it), keeps the first subject of a code stored twice, and fills in each one's level, parent
// and has_children: the subject above a code is the longest other code it begins with.
void PlaceInTree(std::vector<ChartSubject>& chart);

// The chart of `year`, read from its subject table in one statement and placed in its tree.
// Throws CaughtError: error_number::kNoSuchObject when the year has no subject table, the
// driver's error for any other failure.
std::vector<ChartSubject> ReadChart(data::Connection& cn, int year);

// The trial balance of `options` on `cn` with the calling thread's context: one chart
// statement, then one whole-report evaluation of every listed subject's figures. A year of 0 is
// the Create year, a month outside 1 to 12 the current month, as in GetReportData. Throws
// CaughtError: kInvalidArgument for options that name no trial balance (a year below 0, M1 after
// M2, a depth below 0), and what ReadChart throws.
TrialBalance EvaluateTrialBalance(data::Connection& cn, const TrialBalanceOptions& options);

// The rows of `result`'s periods with their figures made (in the order of `listed`, the indexes
// of the chart's subjects listed, `row_of` the row of each subject or -1): their side columns,
// the footer and what does not tie, then the rows without a figure left out when `nonzero`.
void FinishTrialBalance(TrialBalance& result, std::vector<TrialBalanceRow> rows,
                        const std::vector<ChartSubject>& chart, const std::vector<size_t>& listed,
                        const std::vector<int>& row_of, bool nonzero);

// The trial balances of `terms` added up (tallyweave/trial_balance.h, AddTrialBalances).
TrialBalance CombineTrialBalances(const std::vector<TrialBalanceTerm>& terms,
                                  const TrialBalanceOptions& options);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_TRIAL_BALANCE_H_
