// The figures by report data type.
//
// Dates in statements: every bound is a date literal written through the context. The tests for
// "dated 1900-01-01" and "dated in the year 1900 / after 1900" are written as ranges of days
// (on or after the day, before the next day or year) rather than as an equality or a year
// function. On a date column both forms select the same vouchers; the ranges also hold for books
// that store dates as text, where "1900-01-01" and "1900-01-01 00:00:00" are the same day but not
// the same text, and they need no year function from the database.
#include "engine/figures.h"

#include <string>

#include "context/app_context.h"
#include "data/connection.h"
#include "data/schema.h"
#include "support/convert.h"

namespace tallyweave::engine {

namespace {

enum class Side { kDebit, kCredit };

// Writes the statements of one plain request: the three forms, the date conditions and the
// clauses that follow them.
class StatementWriter {
 public:
  StatementWriter(const MyAppClone& app, const QueryContext& context)
      : app_(app), context_(context) {}

  // The sum of the balance of the lines, signed by the subject's side.
  std::string BalanceForm(bool debit_balance) const {
    return std::string("select sum(") +
           (debit_balance ? "@iii.lender_money-@iii.debit_money"
                          : "@iii.debit_money-@iii.lender_money") +
           ") from @iii,@kkk where " + Join() + SubjectPrefix();
  }

  // The sum of the amount column over the lines of one side, the side told by the money columns.
  std::string SideForm(Side side) const {
    return "select sum(@iii." + context_.amountColumn + ") from @iii,@kkk where " +
           (side == Side::kDebit ? "@iii.lender_money<>0" : "@iii.debit_money<>0") + " and " +
           Join() + SubjectPrefix();
  }

  // The sum of one money column.
  std::string OneSideMoneyForm(Side side) const {
    return std::string("select sum(") +
           (side == Side::kDebit ? "@iii.lender_money" : "@iii.debit_money") +
           ") from @iii,@kkk where " + Join() + SubjectPrefix();
  }

  // The side form when amounts are summed per side, else the one-side money form.
  std::string SideSum(Side side) const {
    return context_.perSideAmounts ? SideForm(side) : OneSideMoneyForm(side);
  }

  std::string OpeningEntries() const { return " and @kkk.credence_no=-1 and " + Day1900(); }
  std::string BeforeStart() const {
    return " and @kkk.credence_date<" + Date(context_.periodStart);
  }
  std::string InPeriod() const { return " and " + Period(); }
  std::string InPeriodWith1900() const {
    return " and ((@kkk.credence_no<>-1 and " + Day1900() + ") or (" + Period() + "))";
  }
  std::string BeforeEnd() const { return " and @kkk.credence_date<" + Date(context_.periodEnd); }
  std::string YearToDate() const {
    return " and @kkk.credence_date<" + Date(context_.periodEnd) +
           " and @kkk.credence_no<>-1 and @kkk.credence_date>=" + Date("1901-1-1");
  }
  std::string Entries1900() const { return " and @kkk.credence_no<>-1 and " + Day1900(); }
  std::string OpeningYear() const {
    return " and @kkk.credence_date>=" + Date("1900-1-1") + " and @kkk.credence_date<" +
           Date("1901-1-1") + " and @kkk.credence_no=-1";
  }

  // A statement of types 0 to 7: its form and date condition, the dimension and carry-down
  // clauses, and the year's tables in place of the placeholders.
  std::string Complete(const std::string& form, const std::string& date_condition) const {
    return Tables(form + date_condition + context_.dimensionClause + context_.carryDownClause);
  }

  std::string Tables(const std::string& sql) const {
    return ReplacePlaceholders(sql, context_.voucherLineTable, context_.voucherTable);
  }

  std::string SubjectPrefix() const {
    return " and @iii.subject_id like " + Quoted(context_.subjectCode + app_.likeAllChr());
  }

 private:
  static std::string Join() { return "@iii.credence_id=@kkk.credence_id"; }
  std::string Date(std::string day) const { return DateLiteral(app_, std::move(day)); }
  std::string Day1900() const {
    return "@kkk.credence_date>=" + Date("1900-1-1") + " and @kkk.credence_date<" +
           Date("1900-1-2");
  }
  std::string Period() const {
    return "@kkk.credence_date>=" + Date(context_.periodStart) + " and @kkk.credence_date<" +
           Date(context_.periodEnd);
  }

  const MyAppClone& app_;
  const QueryContext& context_;
};

// Runs one statement, remembering its text first for the location of a warning.
Money Sum(data::Connection& cn, const std::string& sql, std::string& last_sql) {
  last_sql = sql;
  return RunSum(cn, sql);
}

// The balance types 0 to 5, with the 1900 addition of a carry-down subject where it applies.
void BalanceFigure(data::Connection& cn, const StatementWriter& writer, const QueryContext& context,
                   ReportDataType rdt, int M1, Money& figure, std::string& last_sql) {
  const bool matched = context.carryDownMatched;
  std::string date_condition;
  bool addition = false;
  switch (rdt) {
    case ReportDataType::年初:
      date_condition = writer.OpeningEntries();
      break;
    case ReportDataType::期初:
      date_condition = writer.BeforeStart();
      break;
    case ReportDataType::本月:
    case ReportDataType::本期:
      date_condition = (matched || M1 != 1) ? writer.InPeriod() : writer.InPeriodWith1900();
      addition = matched && M1 == 1;
      break;
    case ReportDataType::累计:
      date_condition = matched ? writer.YearToDate() : writer.BeforeEnd();
      addition = matched;
      break;
    default:  // 期末
      date_condition = writer.BeforeEnd();
      break;
  }

  const bool debit_balance = context.balanceSide == schema::kDebitDirection;
  if (!context.perSideAmounts) {
    figure = Sum(cn, writer.Complete(writer.BalanceForm(debit_balance), date_condition), last_sql);
  } else {
    const Money debit =
        Sum(cn, writer.Complete(writer.SideForm(Side::kDebit), date_condition), last_sql);
    const Money credit =
        Sum(cn, writer.Complete(writer.SideForm(Side::kCredit), date_condition), last_sql);
    figure = debit_balance ? support::CheckedSubtract(debit, credit)
                           : support::CheckedSubtract(credit, debit);
  }

  if (addition) {
    const Side normal = debit_balance ? Side::kDebit : Side::kCredit;
    const Money entries =
        Sum(cn, writer.Complete(writer.SideSum(normal), writer.Entries1900()), last_sql);
    figure = support::CheckedAdd(figure, entries);
  }
}

// The turnover types 6 and 7: one side of the period, with the 1900 entries in January.
void TurnoverFigure(data::Connection& cn, const StatementWriter& writer, ReportDataType rdt, int M1,
                    Money& figure, std::string& last_sql) {
  const Side side = rdt == ReportDataType::借方 ? Side::kDebit : Side::kCredit;
  const std::string date_condition = M1 == 1 ? writer.InPeriodWith1900() : writer.InPeriod();
  figure = Sum(cn, writer.Complete(writer.SideSum(side), date_condition), last_sql);
}

// Whether the subject keeps its accounts per counterparty company.
bool KeepsCounterparty(data::Connection& cn, const QueryContext& context, std::string& last_sql) {
  last_sql = std::string("select ") + schema::kKeepsCounterparty + " from " + context.subjectTable +
             " where " + schema::kSubjectCode + "=" + Quoted(context.subjectCode);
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
// added one by one.
void PositiveBalanceFigure(data::Connection& cn, const StatementWriter& writer,
                           const QueryContext& context, ReportDataType rdt, Money& figure,
                           std::string& last_sql) {
  const bool per_company = KeepsCounterparty(cn, context, last_sql);
  const bool debit = rdt == ReportDataType::借余 || rdt == ReportDataType::年初借余;
  const bool opening = rdt == ReportDataType::年初借余 || rdt == ReportDataType::年初贷余;
  std::string sql =
      std::string("select sum(") +
      (debit ? "@iii.lender_money-@iii.debit_money" : "@iii.debit_money-@iii.lender_money") +
      ") from @iii,@kkk where @iii.credence_id=@kkk.credence_id" + writer.SubjectPrefix() +
      (opening ? writer.OpeningYear() : writer.BeforeEnd()) + " group by @iii.subject_id";
  if (per_company) sql += std::string(",@iii.[") + schema::kCompanyColumn + "]";
  last_sql = writer.Tables(sql);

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

// Chooses the computation of the report data type.
void ComputeFigure(data::Connection& cn, const MyAppClone& app, const QueryContext& context,
                   ReportDataType rdt, int M1, Money& figure, std::string& last_sql) {
  const StatementWriter writer(app, context);
  switch (rdt) {
    case ReportDataType::年初:
    case ReportDataType::期初:
    case ReportDataType::本月:
    case ReportDataType::本期:
    case ReportDataType::累计:
    case ReportDataType::期末:
      BalanceFigure(cn, writer, context, rdt, M1, figure, last_sql);
      break;
    case ReportDataType::借方:
    case ReportDataType::贷方:
      TurnoverFigure(cn, writer, rdt, M1, figure, last_sql);
      break;
    case ReportDataType::借余:
    case ReportDataType::贷余:
    case ReportDataType::年初借余:
    case ReportDataType::年初贷余:
      PositiveBalanceFigure(cn, writer, context, rdt, figure, last_sql);
      break;
    default:  // cash flow keeps its figure; the other types have none of their own
      break;
  }
}

}  // namespace tallyweave::engine
