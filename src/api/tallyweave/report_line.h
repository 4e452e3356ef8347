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

// A voucher line, or (`group`) one group of a positive-balance figure (types 19 to 22), whose
// figure adds the positive balances of the sub-subjects (and counterparty companies) rather than
// lines: a group row has only its subject, its company when grouped by company, `balance`,
// `counts` and `amount`.
struct ReportLine {
  bool group = false;
  std::string credence_id;
  std::string credence_no;
  std::string credence_date;  // yyyy-mm-dd
  std::string summary;        // the voucher's 摘要; "" when the books keep none
  std::string subject_id;
  std::string subject_name;
  std::string debit;   // the debit amount (lender_money) as stored
  std::string credit;  // the credit amount (debit_money) as stored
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
  // foreign-currency amount): the amounts of all lines add up to the figure.
  Money amount;
  // A group row: the group's balance, and whether it is positive and so counts.
  Money balance;
  bool counts = false;
};

// Receives each line of a walk; returns false to stop it (no further statement runs). The line is
// valid during the call only.
using ReportLineVisitor = std::function<bool(const ReportLine&)>;

}  // namespace tallyweave

#endif  // TALLYWEAVE_REPORT_LINE_H_
