// GroupedReport: the figures of many requests from a few grouped statements, exactly as each
// request evaluated alone would give them.
//
// A whole-report call evaluates every request with the ordinary request flow, so that trimming,
// composite codes, defaults written back, warnings and their order, overflow and the error
// outcome are those of GetReportData by construction. What changes is where the answers of its
// statements come from:
//   1. Prepare runs every request once on a copy, quietly (no warnings shown, no host events),
//      with a runner that records each figure statement instead of running it. The statements
//      that decide the flow (lookups, rules, probes) run for real and are remembered by their
//      text, so the later run reads them again without a statement.
//   2. The recorded figure statements that share year tables and dimension conditions are
//      computed together: one statement groups the lines by subject (and company for the
//      positive-balance figures), with one conditional sum per distinct condition, written with
//      the very conditions of the statements it stands for. A figure statement's sum is then the
//      exact sum of the partial sums of the subjects its prefix selects. Where that is not
//      provably the same number (a code LIKE would read other than as a plain prefix, a partial
//      that is not an exact decimal, a total out of range, a grouped statement that fails), the
//      statement is left unanswered.
//   3. Evaluate runs a request for real: answered figure statements are read from step 2, every
//      other statement runs on the connection as it would alone (remembered results of the same
//      text aside).
// The connection should hold one snapshot of the books for the whole call (a read transaction),
// or figures computed in step 2 may come from other books than the statements run in step 3.
//
// A GroupedReport belongs to the thread that evaluates the call and lives for one call; it
// borrows the connection, which must stay open meanwhile. Nothing is kept afterwards.
#ifndef TALLYWEAVE_ENGINE_GROUPED_REPORT_H_
#define TALLYWEAVE_ENGINE_GROUPED_REPORT_H_

#include <memory>
#include <string>
#include <vector>

#include "tallyweave/dev.h"
#include "tallyweave/money.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

class StatementPool;

// What a call did with its statements.
struct GroupedReportStats {
  int grouped_statements = 0;  // grouped statements run
  int grouped_failed = 0;      // grouped statements that failed (their figures run alone)
  int answered = 0;            // figure statements answered from grouped statements
  int run_alone = 0;           // figure statements run on their own
  int remembered = 0;          // other statements read again from an earlier run of their text
  int without_join = 0;        // grouped statements that read the lines without their vouchers
  std::string join_kept;       // why the lines were read with the join, where they were
};

class GroupedReport {
 public:
  // Evaluates requests on the driver connection `connection`; the requests' own dCN is not read.
  // With a pool, the statements over the lines and vouchers may run on its connections at once
  // (engine/statement_pool.h); the pool must outlive the object.
  explicit GroupedReport(data::Connection& connection, StatementPool* pool = nullptr);
  ~GroupedReport();
  GroupedReport(const GroupedReport&) = delete;
  GroupedReport& operator=(const GroupedReport&) = delete;

  // Steps 1 and 2 for the requests of the call (which are not changed). Never throws.
  void Prepare(const std::vector<ReportRequest>& requests);
  // Step 3 for one request: its figure, with the same write-backs and warnings as
  // GetReportData. Never throws.
  Money Evaluate(ReportRequest& request);

  const GroupedReportStats& stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_GROUPED_REPORT_H_
