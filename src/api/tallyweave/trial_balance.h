// The trial balance (科目余额表) of a year's chart, as Dev::GetTrialBalance gives it.
//
// Every subject of the year's subject table is a row, in code order with each subject right
// before the subjects below it: its code, name, balance side, its level in the code tree and, for
// each period, its opening balance (期初), debit (借方) and credit (贷方) turnover and closing
// balance (期末). Each figure is the library's own: exactly what GetReportData gives the subject's
// code with that figure type, the period's months, the year and the options' filters. The code
// tree is the books' own rule: a subject's code begins with the code of the subject above it, so
// the subject above a code is the longest other code of the chart that it begins with.
//
// The footer totals the top-level rows (level 1) per period: the opening and closing balances as
// they fall on the debit and credit columns, and the debit and credit turnover. On books whose
// every voucher balances and whose every line posts to a subject of the chart, debits equal
// credits in each pair; when they do not, the difference is named.
//
// Plain values: copyable, owning their texts, safe to move between threads.
#ifndef TALLYWEAVE_TRIAL_BALANCE_H_
#define TALLYWEAVE_TRIAL_BALANCE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tallyweave/caught_error.h"
#include "tallyweave/money.h"

namespace tallyweave {

// The balance side of a subject: debit when its 余额方向 begins with "借", credit otherwise.
enum class BalanceSide { kDebit, kCredit };

// How the months of a trial balance are cut into periods, each a column group of its own.
enum class PeriodColumns {
  kNone,     // one period: M1 to M2
  kMonth,    // each month from M1 to M2
  kQuarter,  // each calendar quarter that meets M1 to M2, cut to the months M1 to M2
};

// What a trial balance asks for. The filters are GetReportData's and mean what they mean there.
struct TrialBalanceOptions {
  int16_t YY = 0;  // the year of the chart and the figures; 0: the Create year
  int16_t M1 = 0;  // first month, 1 to 12 (else the current month); at most M2
  int16_t M2 = 0;  // last month, 1 to 12 (else the current month)
  PeriodColumns columns = PeriodColumns::kNone;
  // The deepest level listed (1: the top-level subjects only); 0 lists every level.
  int depth = 0;
  // Leaves out the rows whose every figure in every period is 0 and that have no such row below
  // them (a row whose figures failed is always listed).
  bool nonzero = false;
  std::string Project;
  std::string Department;
  std::string Goods;
  std::string Company;
  std::string ForeignCur;
  bool isQuantity = false;  // quantities instead of money
  bool isFCur2RMB = false;  // with a currency filter: local-currency money
};

// The months of one period, inclusive.
struct TrialBalancePeriod {
  int16_t M1 = 0;
  int16_t M2 = 0;
};

// A balance as it stands in the debit and the credit column: a balance on the debit side in
// `debit`, one on the credit side in `credit`, the other 0.
struct SideAmounts {
  Money debit;
  Money credit;
};

// One subject's figures over one period.
struct TrialBalanceFigures {
  // GetReportData's figures of types 期初, 借方, 贷方 and 期末. The balances are signed on the
  // subject's own side, as the library gives them: positive is a balance on its balance side.
  Money opening;
  Money debit;
  Money credit;
  Money closing;
  // The two balances on the debit and credit columns.
  SideAmounts opening_sides;
  SideAmounts closing_sides;
};

struct TrialBalanceRow {
  std::string code;  // as the chart stores it
  std::string name;
  BalanceSide side = BalanceSide::kCredit;
  int level = 1;              // 1 for a subject with no subject of the chart above it
  std::string parent;         // the code of the subject above it; "" at level 1
  bool has_children = false;  // the chart has subjects below it (listed or not)
  std::vector<TrialBalanceFigures> figures;  // one per period
  // The warnings of its figures, each once, in the order they were raised; `failed` when there
  // is one (the figures are then what was computed before the error).
  std::vector<std::string> warnings;
  bool failed = false;
};

// The footer of one period: the totals of the top-level rows.
struct TrialBalanceTotals {
  SideAmounts opening;   // the opening balances on the debit and credit columns
  SideAmounts turnover;  // the debit and the credit turnover
  SideAmounts closing;   // the closing balances on the debit and credit columns
  // Debits equal credits in all three pairs.
  bool ties() const {
    return opening.debit == opening.credit && turnover.debit == turnover.credit &&
           closing.debit == closing.credit;
  }
};

// The periods of months M1 to M2 (both 1 to 12, M1 <= M2) cut as `columns` says: what a trial
// balance's column groups are, and what a template's header of periods (=期间(1-12, 月)) repeats
// its column over.
std::vector<TrialBalancePeriod> PeriodsOf(int16_t M1, int16_t M2, PeriodColumns columns);

struct TrialBalance {
  // The year and months evaluated (the defaults taken).
  int16_t YY = 0;
  int16_t M1 = 0;
  int16_t M2 = 0;
  std::vector<TrialBalancePeriod> periods;
  // The rows listed, in code order; each row's parent, when listed, comes before it.
  std::vector<TrialBalanceRow> rows;
  std::vector<TrialBalanceTotals> totals;  // one per period
  // What does not tie, one sentence per period and pair, naming both totals and the difference
  // ("months 1-12: the closing balances do not tie: debit 100.0000, credit 90.0000, difference
  // 10.0000"); empty when everything ties.
  std::vector<std::string> differences;
  // Warnings of the call itself (a total beyond the range of money, whose pair is then left
  // as far as it was added).
  std::vector<std::string> warnings;
  // Some row failed, or the call warned.
  bool failed = false;

  bool ties() const { return differences.empty(); }
};

// One trial balance of a sum of several (AddTrialBalances), and whether it is taken away.
struct TrialBalanceTerm {
  const TrialBalance* part = nullptr;
  bool subtract = false;
};

// Several books' trial balances added up subject by subject, as a group's is: the rows over the
// union of their charts, each code placed in that union's code tree by the rule of one chart,
// named and sided as the first part that has it names and sides it, its figures the sum (and
// difference) of the parts' figures of the code; the side columns, the footer, what does not
// tie and the rows left out are made from the sums as GetTrialBalance makes them from one book's
// figures, with `options`' depth and nonzero. The rows' warnings are the parts' (each once), the
// call's those of every part. Each part must list every subject of its chart (depth 0, nonzero
// false) over the same periods. Gives nothing, with the reason in `*error` when given, when the
// parts' periods differ (0x80070057). Never throws.
std::optional<TrialBalance> AddTrialBalances(const std::vector<TrialBalanceTerm>& terms,
                                             const TrialBalanceOptions& options,
                                             CaughtError* error = nullptr);

}  // namespace tallyweave

#endif  // TALLYWEAVE_TRIAL_BALANCE_H_
