// A trial balance (tallyweave/trial_balance.h) written out, in the forms of a filled report and
// by the same writers and output-file rules (report_writers.h, output_file.h):
//
// - table: a grid for the terminal, the names indented by their level in the code tree, the
//   columns that are empty in every row left out;
// - csv: the same grid for other programs, with the level as a column of its own (级次) instead
//   of the indentation;
// - json: the whole result, every amount an exact decimal text with four decimals
//   ("1234.5000"): {"YY", "M1", "M2", "periods": [[M1, M2], ...], "rows": [{"code", "name",
//   "side", "level", "parent", "has_children", "failed", "warnings", "figures": [{"opening_debit",
//   "opening_credit", "debit", "credit", "closing_debit", "closing_credit", "opening",
//   "closing"}, one per period]}], "totals": [{the six, "ties"}, one per period], "differences",
//   "warnings", "failed", "ties"}; the server's /api/trial-balance answers it as it stands;
// - xlsx: one sheet, 科目余额表, the csv form's columns with numbers as numbers in "#,##0.00"
//   (a zero left empty, as the text forms show it), the code tree as the rows' outline levels
//   (a parent's row above its children, which fold under it), the header frozen with the code
//   and name columns, printed landscape and fitted to the page's width.
//
// Each period is a column group: the opening balance, the debit and credit turnover and the
// closing balance, each balance on its debit and credit columns (期初借方, 期初贷方, 本期借方,
// 本期贷方, 期末借方, 期末贷方). Signed, each balance is one column instead, debit positive and
// credit negative (期初余额, 期末余额), so that the footer's balances add up to 0 when they tie.
// With more than one period every column title starts with its period ("3月 期初借方"). The
// footer (合计) is the totals of the top-level rows.
#ifndef TALLYWEAVE_TEMPLATE_TRIAL_BALANCE_WRITERS_H_
#define TALLYWEAVE_TEMPLATE_TRIAL_BALANCE_WRITERS_H_

#include <string>

#include "tallyweave/trial_balance.h"
#include "template/report_grid.h"
#include "template/report_writers.h"

namespace tallyweave::templates {

struct TrialBalanceLayout {
  bool signed_balances = false;
  // The table's form: names indented by level, no level column.
  bool for_terminal = false;
};

// The grid of the table and CSV forms.
FilledGrid TrialBalanceGrid(const TrialBalance& tb, const TrialBalanceLayout& layout);

// The JSON form, one line and a line break.
std::string TrialBalanceJson(const TrialBalance& tb);

// Writes the trial balance in `format` to the file `path` by the rules of OutputFile (standard
// output for an empty path but in xlsx), or into `*bytes`. Empty on success, else the reason:
// a figure that the two-decimal forms cannot show is named by its subject and column.
std::string WriteTrialBalanceTo(const TrialBalance& tb, OutputFormat format, bool signed_balances,
                                const std::string& path);
std::string WriteTrialBalanceBytes(const TrialBalance& tb, OutputFormat format,
                                   bool signed_balances, std::string* bytes);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_TRIAL_BALANCE_WRITERS_H_
