// The figures by report data type.
#include "engine/figures.h"

#include <optional>
#include <string>

#include "data/connection.h"
#include "engine/schema.h"
#include "support/convert.h"

namespace tallyweave::engine {

namespace {

// The form of a one-side sum: the side form when amounts are summed per side, else the money of
// that side.
FigureForm SideForm(const QueryContext& context) {
  return context.perSideAmounts ? FigureForm::kSide : FigureForm::kOneSideMoney;
}

// What every figure below reads and runs through: the connection, the writer and the runner.
struct Figures {
  data::Connection& cn;
  const StatementWriter& writer;
  FigureRunner& runner;
};

// Writes one figure statement and has the runner sum it, remembering its text first for the
// location of a warning.
Money Sum(const Figures& f, const FigureStatement& statement, std::string& last_sql) {
  last_sql = f.writer.Figure(statement);
  return f.runner.Sum(f.cn, f.writer, statement, last_sql);
}

// The balance types 0 to 5, with the 1900 addition of a carry-down subject where it applies.
void BalanceFigure(const Figures& f, const QueryContext& context, ReportDataType rdt, int M1,
                   Money& figure, std::string& last_sql) {
  const bool matched = context.carryDownMatched;
  DateCondition date = DateCondition::kBeforeEnd;  // 期末
  bool addition = false;
  switch (rdt) {
    case ReportDataType::年初:
      date = DateCondition::kOpeningEntries;
      break;
    case ReportDataType::期初:
      date = DateCondition::kBeforeStart;
      break;
    case ReportDataType::本月:
    case ReportDataType::本期:
      date = (matched || M1 != 1) ? DateCondition::kInPeriod : DateCondition::kInPeriodWith1900;
      addition = matched && M1 == 1;
      break;
    case ReportDataType::累计:
      date = matched ? DateCondition::kYearToDate : DateCondition::kBeforeEnd;
      addition = matched;
      break;
    default:
      break;
  }

  const bool debit_balance = context.balanceSide == schema::kDebitDirection;
  const Side normal = debit_balance ? Side::kDebit : Side::kCredit;
  if (!context.perSideAmounts) {
    figure = Sum(f, StatementOf(context, FigureForm::kBalance, normal, date), last_sql);
  } else {
    const Money debit =
        Sum(f, StatementOf(context, FigureForm::kSide, Side::kDebit, date), last_sql);
    const Money credit =
        Sum(f, StatementOf(context, FigureForm::kSide, Side::kCredit, date), last_sql);
    figure = debit_balance ? support::CheckedSubtract(debit, credit)
                           : support::CheckedSubtract(credit, debit);
  }

  if (addition) {
    const Money entries = Sum(
        f, StatementOf(context, SideForm(context), normal, DateCondition::kEntries1900), last_sql);
    figure = support::CheckedAdd(figure, entries);
  }
}

// The turnover types 6 and 7: one side of the period, with the 1900 entries in January.
void TurnoverFigure(const Figures& f, const QueryContext& context, ReportDataType rdt, int M1,
                    Money& figure, std::string& last_sql) {
  const Side side = rdt == ReportDataType::借方 ? Side::kDebit : Side::kCredit;
  const DateCondition date = M1 == 1 ? DateCondition::kInPeriodWith1900 : DateCondition::kInPeriod;
  figure = Sum(f, StatementOf(context, SideForm(context), side, date), last_sql);
}

// Whether the subject keeps its accounts per counterparty company.
bool KeepsCounterparty(data::Connection& cn, const StatementWriter& writer,
                       const QueryContext& context, std::string& last_sql) {
  last_sql = writer.CounterpartyFlag(context.tables.subjectTable, context.subjectCode);
  data::Recordset rs;
  rs.Open(last_sql, cn);
  bool keeps = false;
  if (!rs.Eof()) {
    const Variant flag = rs.Fields(0);
    const bool blank = flag.is_null() || flag.is_empty() || (flag.is_text() && flag.text().empty());
    if (!blank) keeps = support::ToBoolean(flag);
  }
  rs.Close();
  return keeps;
}

// The positive-balance types 19 to 22: the positive groups of the sub-subjects (and companies),
// added one by one. Their statements take neither dimension filters nor carry-down exclusions,
// and always sum money.
void PositiveBalanceFigure(const Figures& f, const QueryContext& context, ReportDataType rdt,
                           Money& figure, std::string& last_sql) {
  data::Connection& cn = f.cn;
  const bool per_company = KeepsCounterparty(cn, f.writer, context, last_sql);
  const bool debit = rdt == ReportDataType::借余 || rdt == ReportDataType::年初借余;
  const bool opening = rdt == ReportDataType::年初借余 || rdt == ReportDataType::年初贷余;
  FigureStatement statement =
      StatementOf(context, FigureForm::kBalance, debit ? Side::kDebit : Side::kCredit,
                  opening ? DateCondition::kOpeningYear : DateCondition::kBeforeEnd);
  statement.dimensions.clear();
  statement.carryDownToCodes.clear();
  statement.grouping = per_company ? Grouping::kSubjectAndCompany : Grouping::kSubject;
  last_sql = f.writer.Figure(statement);
  if (const std::optional<Money> known = f.runner.PositiveSum(f.writer, statement, last_sql)) {
    figure = *known;
    return;
  }

  figure = Money();
  data::Recordset rs;
  rs.Open(last_sql, cn);
  while (!rs.Eof()) {
    const Money group = support::ReadSum(rs.Fields(0));
    if (group > Money()) figure = support::CheckedAdd(figure, group);
    rs.MoveNext();
  }
  rs.Close();
}

}  // namespace

FigureStatement StatementOf(const QueryContext& context, FigureForm form, Side side,
                            DateCondition date) {
  FigureStatement statement;
  statement.tables = context.tables;
  statement.form = form;
  statement.side = side;
  statement.amount = context.amountColumn;
  statement.subjectCode = context.subjectCode;
  statement.date = date;
  statement.periodStart = context.periodStart;
  statement.periodEnd = context.periodEnd;
  statement.dimensions = context.dimensions;
  statement.carryDownToCodes = context.carryDownToCodes;
  return statement;
}

// Computes the figure with the plain runner: every statement runs on the connection.
void ComputeFigure(data::Connection& cn, const EvaluationSettings& settings,
                   const QueryContext& context, ReportDataType rdt, int M1, Money& figure,
                   std::string& last_sql) {
  FigureRunner plain;
  ComputeFigure(cn, settings, context, rdt, M1, figure, last_sql, plain);
}

// Chooses the computation of the report data type.
void ComputeFigure(data::Connection& cn, const EvaluationSettings& settings,
                   const QueryContext& context, ReportDataType rdt, int M1, Money& figure,
                   std::string& last_sql, FigureRunner& runner) {
  const StatementWriter writer(settings);
  const Figures f{cn, writer, runner};
  switch (rdt) {
    case ReportDataType::年初:
    case ReportDataType::期初:
    case ReportDataType::本月:
    case ReportDataType::本期:
    case ReportDataType::累计:
    case ReportDataType::期末:
      BalanceFigure(f, context, rdt, M1, figure, last_sql);
      break;
    case ReportDataType::借方:
    case ReportDataType::贷方:
      TurnoverFigure(f, context, rdt, M1, figure, last_sql);
      break;
    case ReportDataType::借余:
    case ReportDataType::贷余:
    case ReportDataType::年初借余:
    case ReportDataType::年初贷余:
      PositiveBalanceFigure(f, context, rdt, figure, last_sql);
      break;
    default:  // cash flow keeps its figure; the other types have none of their own
      break;
  }
}

}  // namespace tallyweave::engine
