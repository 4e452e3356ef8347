// The voucher lines behind a figure: for one request, every line that its figure statements add
// up, each with its signed contribution, handed to a visitor one at a time.
//
// The lines come from the same walk as the figure (engine/request_flow.h): a composite code is
// split the same way, every plain part takes the same defaults, probes and query context, and
// its statements are the very FigureStatement values the figure sums (engine/figures.h,
// PlanFigure), written by the statement writer in their lines form: the same tables and
// conditions, the line's columns and contribution in place of the sum. Types 8 and 9 list the
// lines of the cash-flow statement; types 19 to 22 list one group row per sub-subject (and
// company), since their figure adds positive group balances, not lines.
//
// A sum of one side's money (a turnover, cash flow) selects the lines of both sides; the lines of
// the other side add nothing and are left out of the walk, so it lists what the figure counts.
//
// A line's amount is its contribution with every sign applied: the statement's (the credit side
// of a per-side balance enters with a minus) and the part's (the right part of a "-"). It is
// read exactly, as the database's sum adds it, and each statement's sum is the exact total of its
// lines read by the rule for reading a sum, so the walk computes the figure itself, the same
// figure as GetReportData. Where that total has more than four decimals, a rounding row after the
// statement's lines carries the difference, and the exact amounts of all rows add up to the
// figure exactly. A value the walk cannot add exactly as the database does (text that is no
// number, a double on a database that sums doubles in floating point) has the statement's sum
// asked of the database instead, the rounding row carrying what it differs from the amounts
// listed; only amounts of more than 17 decimals, which the walk cannot total, have none.
//
// Everything runs on the caller's thread and streams: one line is read from the cursor, handed
// to the visitor, and dropped before the next is read. The group rows of types 19 to 22, one per
// sub-subject (and company), are read whole and handed on in the byte order of their codes.
#ifndef TALLYWEAVE_ENGINE_LINES_H_
#define TALLYWEAVE_ENGINE_LINES_H_

#include <functional>
#include <map>
#include <string>

#include "engine/figures.h"
#include "engine/query_context.h"
#include "engine/settings.h"
#include "engine/statement_writer.h"
#include "support/exact_decimal.h"
#include "tallyweave/dev.h"
#include "tallyweave/money.h"
#include "tallyweave/report_line.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

// One line behind a figure (tallyweave/report_line.h).
using FigureLine = ReportLine;

using LineVisitor = ReportLineVisitor;

// The lines of a request: the same evaluation as GetReportData, handing the lines to `visitor`.
// Writes back Sid, YY, M1 and M2 as GetReportData does and shows the same warnings. Returns the
// figure; for a walk that the visitor stopped (`stopped`, when given, tells) the total of the
// amounts handed on. Never throws; an exception from the visitor ends the walk as a failing
// statement would.
Money VisitLines(ReportRequest& request, const LineVisitor& visitor, bool* stopped = nullptr);

// What the request flow hands to the lines of its plain parts.
class LineWalk {
 public:
  explicit LineWalk(const LineVisitor& visitor) : visitor_(visitor) {}

  // The lines of one plain part whose query context is built, and its figure: the statements of
  // its plan (types 0 to 7 and 19 to 22), their lines handed on with the part's sign. Stores into
  // `figure` as ComputeFigure does, so that when a statement throws, `figure` holds the value
  // stored before the failure; throws as the figure's statements do.
  void Figure(data::Connection& cn, const EvaluationSettings& settings, const QueryContext& context,
              ReportDataType rdt, int M1, bool negative, const std::string& part, Money& figure,
              std::string& last_sql);
  // The lines of a cash-flow part, and its figure. Reports its own failures as the cash-flow
  // figure does and gives 0 then.
  Money CashFlow(data::Connection* dCN, const EvaluationSettings& settings,
                 const PlainRequest& request, bool negative, const std::string& part);

  bool stopped() const { return stopped_; }
  // The exact total of the amounts handed on, rounded to four decimals.
  Money HandedTotal() const;

 private:
  bool Hand(const FigureLine& line);
  // The lines of one statement, handed on with the sign `negative`, and the statement's sum as
  // the figure reads it: their exact total, or `database_sum` where they cannot be added exactly
  // (or `summable` is false). `skip_zero` leaves out the lines that add nothing: those of the
  // other side in a sum of one side's money, which the statement selects with the side's lines.
  Money Statement(data::Connection& cn, const YearTables& tables, const std::string& sql,
                  bool negative, const std::string& part, bool skip_zero, bool summable,
                  const std::function<Money()>& database_sum);
  void Groups(data::Connection& cn, const StatementWriter& writer, const FigureStatement& statement,
              bool negative, const std::string& part, Money& figure, std::string& last_sql);
  const LineListing& ListingOf(data::Connection& cn, const YearTables& tables);
  const std::string& SubjectName(data::Connection& cn, const YearTables& tables,
                                 const std::string& code);

  const LineVisitor& visitor_;
  bool stopped_ = false;
  // What has been handed on: the exact total, and the rounded amounts' total in case the exact
  // one cannot hold it.
  support::ExactDecimal handed_exact_;
  Money handed_money_;
  bool handed_money_ok_ = true;
  // Per voucher-line table: what its lines statements take from the books; per subject table:
  // the names.
  std::map<std::string, LineListing> listings_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>> subject_names_;
};

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_LINES_H_
