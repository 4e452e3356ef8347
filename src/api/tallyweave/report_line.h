// ReportLine: one voucher line behind a figure, as Dev::GetLines hands it to its visitor.
//
// A plain value: copyable, owns its texts, safe to move between threads. The texts are the books'
// own (UTF-8; a null reads as ""), so a host that shows or exports them treats them as data.
#ifndef TALLYWEAVE_REPORT_LINE_H_
#define TALLYWEAVE_REPORT_LINE_H_

#include <functional>
#include <string>

#include "tallyweave/money.h"

namespace tallyweave {

// A voucher line; or (`group`) one group of a positive-balance figure (types 19 to 22), whose
// figure adds the positive balances of the sub-subjects (and counterparty companies) rather than
// lines: a group row has only its subject, its company when grouped by company, `balance`,
// `counts` and the amounts; or (`rounding`) the rounding of one statement's sum: a statement
// whose lines add up to more than four decimals enters the figure rounded to four, and the row
// after its lines carries that rounding (the rounded sum less the exact one) in its amounts and
// the part it belongs to, so that the exact amounts of all rows add up to the figure exactly.
// Only books that keep amounts with more than four decimals have rounding rows.
//
// Amounts are written in one form on every database: plain decimal text with at least four
// decimals ("1200.0000", "0.00005", "-3.2500"); a stored value that is no number is kept as it is.
struct ReportLine {
  bool group = false;
  bool rounding = false;
  std::string credence_id;
  std::string credence_no;
  std::string credence_date;  // yyyy-mm-dd
  std::string summary;        // the voucher's 摘要; "" when the books keep none
  std::string subject_id;
  std::string subject_name;
  std::string debit;   // the debit amount (lender_money) as stored, exactly; "" for a null
  std::string credit;  // the credit amount (debit_money) as stored, exactly; "" for a null
  std::string project;
  std::string department;
  std::string company;
  std::string goods;
  std::string currency;
  // The plain part of a composite request the line came from: its sign and subject code, then
  // the dimension codes it filters by ("+1002", "-1001 project=P1"). A line that two parts select
  // comes once for each.
  std::string part;
  // The line's signed contribution to the figure, in the figure's unit (money, a quantity or a
  // foreign-currency amount), exactly as the statement's sum adds it: the exact amounts of all
  // rows add up to the figure exactly.
  std::string exact_amount;
  // The same rounded to four decimals, halves to even.
  Money amount;
  // A group row: the group's balance, and whether it is positive and so counts.
  Money balance;
  bool counts = false;
  // The name of the book of a group that the line is in (see the template layer's group
  // reports); "" for the lines of one book.
  std::string book;
};

// Receives each line of a walk; returns false to stop it (no further statement runs). The line is
// valid during the call only.
using ReportLineVisitor = std::function<bool(const ReportLine&)>;

}  // namespace tallyweave

#endif  // TALLYWEAVE_REPORT_LINE_H_
