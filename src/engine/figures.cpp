// The figures by report data type.
#include "engine/figures.h"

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

// Runs one statement, remembering its text first for the location of a warning.
Money Sum(data::Connection& cn, const std::string& sql, std::string& last_sql) {
  last_sql = sql;
  return RunSum(cn, sql);
}

// The balance types 0 to 5: one balance statement, or the two sides of a per-side balance (the
// debit side first), and the 1900 addition of a carry-down subject where it applies.
void PlanBalance(const QueryContext& context, ReportDataType rdt, int M1, FigurePlan& plan) {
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
    plan.main.push_back({StatementOf(context, FigureForm::kBalance, normal, date), false});
  } else {
    plan.main.push_back(
        {StatementOf(context, FigureForm::kSide, Side::kDebit, date), !debit_balance});
    plan.main.push_back(
        {StatementOf(context, FigureForm::kSide, Side::kCredit, date), debit_balance});
  }
  if (addition) {
    plan.addition.push_back(
        {StatementOf(context, SideForm(context), normal, DateCondition::kEntries1900), false});
  }
}

// The turnover types 6 and 7: one side of the period, with the 1900 entries in January.
void PlanTurnover(const QueryContext& context, ReportDataType rdt, int M1, FigurePlan& plan) {
  const Side side = rdt == ReportDataType::借方 ? Side::kDebit : Side::kCredit;
  const DateCondition date = M1 == 1 ? DateCondition::kInPeriodWith1900 : DateCondition::kInPeriod;
  plan.main.push_back({StatementOf(context, SideForm(context), side, date), false});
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

// The positive-balance types 19 to 22: the sub-subjects (and companies) as groups. Their
// statements take neither dimension filters nor carry-down exclusions, and always sum money.
void PlanPositiveBalance(data::Connection& cn, const StatementWriter& writer,
                         const QueryContext& context, ReportDataType rdt, FigurePlan& plan,
                         std::string& last_sql) {
  const bool per_company = KeepsCounterparty(cn, writer, context, last_sql);
  const bool debit = rdt == ReportDataType::借余 || rdt == ReportDataType::年初借余;
  const bool opening = rdt == ReportDataType::年初借余 || rdt == ReportDataType::年初贷余;
  FigureStatement statement =
      StatementOf(context, FigureForm::kBalance, debit ? Side::kDebit : Side::kCredit,
                  opening ? DateCondition::kOpeningYear : DateCondition::kBeforeEnd);
  statement.dimensions.clear();
  statement.carryDownToCodes.clear();
  statement.grouping = per_company ? Grouping::kSubjectAndCompany : Grouping::kSubject;
  plan.grouped = true;
  plan.groups = std::move(statement);
}

// Adds the signed sums of statements to `total`, one statement after another.
Money AddSums(data::Connection& cn, const StatementWriter& writer,
              const std::vector<SignedStatement>& statements, Money total, std::string& last_sql) {
  for (const SignedStatement& signed_statement : statements) {
    const Money sum = Sum(cn, writer.Figure(signed_statement.statement), last_sql);
    total = signed_statement.negative ? support::CheckedSubtract(total, sum)
                                      : support::CheckedAdd(total, sum);
  }
  return total;
}

// The positive groups of the grouped statement, added one by one.
void PositiveBalanceFigure(data::Connection& cn, const StatementWriter& writer,
                           const FigureStatement& statement, Money& figure, std::string& last_sql) {
  last_sql = writer.Figure(statement);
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

FigurePlan PlanFigure(data::Connection& cn, const StatementWriter& writer,
                      const QueryContext& context, ReportDataType rdt, int M1,
                      std::string& last_sql) {
  FigurePlan plan;
  switch (rdt) {
    case ReportDataType::年初:
    case ReportDataType::期初:
    case ReportDataType::本月:
    case ReportDataType::本期:
    case ReportDataType::累计:
    case ReportDataType::期末:
      PlanBalance(context, rdt, M1, plan);
      break;
    case ReportDataType::借方:
    case ReportDataType::贷方:
      PlanTurnover(context, rdt, M1, plan);
      break;
    case ReportDataType::借余:
    case ReportDataType::贷余:
    case ReportDataType::年初借余:
    case ReportDataType::年初贷余:
      PlanPositiveBalance(cn, writer, context, rdt, plan, last_sql);
      break;
    default:  // cash flow has a statement of its own; the other types have none
      break;
  }
  return plan;
}

// Runs the plan of the report data type. The main statements' figure is stored once they are
// all in, then the 1900 addition; cash flow keeps its figure and the types without a plan leave
// the figure unchanged.
void ComputeFigure(data::Connection& cn, const EvaluationSettings& settings,
                   const QueryContext& context, ReportDataType rdt, int M1, Money& figure,
                   std::string& last_sql) {
  const StatementWriter writer(settings);
  const FigurePlan plan = PlanFigure(cn, writer, context, rdt, M1, last_sql);
  if (plan.grouped) {
    PositiveBalanceFigure(cn, writer, plan.groups, figure, last_sql);
    return;
  }
  if (plan.main.empty()) return;
  figure = AddSums(cn, writer, plan.main, Money(), last_sql);
  figure = AddSums(cn, writer, plan.addition, figure, last_sql);
}

}  // namespace tallyweave::engine
