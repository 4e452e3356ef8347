// The statement writer (see statement_writer.h).
//
// Dates in figure statements: the tests for "dated 1900-01-01" and "dated in the year 1900 /
// after 1900" are written as ranges of days (on or after the day, before the next day or year)
// rather than as an equality or a year function. On a date column both forms select the same
// vouchers; the ranges also hold for books that store dates as text, where "1900-01-01" and
// "1900-01-01 00:00:00" are the same day but not the same text, and they need no year function
// from the database.
#include "engine/statement_writer.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/schema.h"
#include "engine/settings.h"
#include "support/text.h"
#include "tallyweave/caught_error.h"

namespace tallyweave::engine {

namespace {

// The fixed days of the figure statements, as FormatDateWithBrackets rewrites them.
constexpr const char* kDay1900 = "1900-1-1";
constexpr const char* kDayAfter1900 = "1900-1-2";
constexpr const char* kFirstDayAfter1900 = "1901-1-1";

// The name under which the cash-flow statement gives its sum.
constexpr const char* kCashFlowSum = "CashFlux";

// A column of the voucher-line table or of the voucher table, qualified with its placeholder.
std::string Line(std::string_view column) {
  return std::string(schema::kVoucherLinePlaceholder) + "." + std::string(column);
}
std::string Voucher(std::string_view column) {
  return std::string(schema::kVoucherPlaceholder) + "." + std::string(column);
}

// A name in square brackets.
std::string Bracketed(std::string_view name) { return "[" + std::string(name) + "]"; }

// A name with its ASCII letters in lower case, as some statements spell it.
std::string Lower(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// "@iii,@kkk": the two tables of a figure statement.
std::string BothTables() {
  return std::string(schema::kVoucherLinePlaceholder) + "," + schema::kVoucherPlaceholder;
}

// The join of a line to its voucher.
std::string Join() { return Line(schema::kVoucherId) + "=" + Voucher(schema::kVoucherId); }

// The money column of a side: lender_money holds the debit amount, debit_money the credit one.
const char* MoneyOf(Side side) {
  return side == Side::kDebit ? schema::kDebitMoney : schema::kCreditMoney;
}
Side Other(Side side) { return side == Side::kDebit ? Side::kCredit : Side::kDebit; }

// One dimension: its code table, the voucher-line column and the separator of its node paths.
struct DimensionNames {
  const char* table;  // none for the currency
  std::string column;
  const char* separator;
};

DimensionNames NamesOf(Dimension dimension) {
  switch (dimension) {
    case Dimension::kProject:
      return {schema::kProjectTable, schema::kProjectColumn, "."};
    case Dimension::kDepartment:
      return {schema::kDepartmentTable, schema::kDepartmentColumn, "."};
    case Dimension::kCompany:
      return {schema::kCompanyTable, schema::kCompanyColumn, "|"};
    case Dimension::kGoods:
      return {schema::kGoodsTable, schema::kGoodsColumn, "|"};
    case Dimension::kCurrency:
      break;
  }
  return {nullptr, Bracketed(schema::kCurrency), nullptr};
}

}  // namespace

YearTables::YearTables(int year)
    : subjectTable(schema::YearTable(year, schema::kSubjectSuffix)),
      voucherTable(schema::YearTable(year, schema::kVoucherSuffix)),
      voucherLineTable(schema::YearTable(year, schema::kVoucherLineSuffix)) {}

// Quotes a value for a statement so that no text from a caller or a table can end the literal.
std::string Quoted(std::string_view text) { return "'" + support::QuoteSqlText(text) + "'"; }

// Puts the year's table names in place of the placeholders, once the statement is complete.
std::string ReplacePlaceholders(std::string sql, const YearTables& tables) {
  const auto replace_all = [&sql](std::string_view from, const std::string& to) {
    std::string out;
    out.reserve(sql.size());
    size_t at = 0;
    for (size_t found; (found = sql.find(from, at)) != std::string::npos;
         at = found + from.size()) {
      out.append(sql, at, found - at).append(to);
    }
    out.append(sql, at, std::string::npos);
    sql = std::move(out);
  };
  replace_all(schema::kVoucherLinePlaceholder, tables.voucherLineTable);
  replace_all(schema::kVoucherPlaceholder, tables.voucherTable);
  return sql;
}

StatementWriter::StatementWriter(std::string likeAllChr, std::string DateBrackets)
    : likeAllChr_(std::move(likeAllChr)), DateBrackets_(std::move(DateBrackets)) {}

StatementWriter::StatementWriter(const EvaluationSettings& settings)
    : StatementWriter(settings.likeAllChr, settings.DateBrackets) {}

void StatementWriter::RequireDateDelimiter() const {
  if (DateBrackets_.empty()) {
    throw CaughtError(error_number::kNotCreated, "GetReportData",
                      "no date delimiter: Create has not been called on this thread");
  }
}

// Writes every date of every statement the same way.
std::string StatementWriter::DateLiteral(std::string date) const {
  RequireDateDelimiter();
  return support::FormatDateWithBrackets(date, DateBrackets_);
}

// A LIKE pattern of the codes that begin with `code`.
std::string StatementWriter::Like(std::string_view code) const {
  return Quoted(std::string(code) + likeAllChr_);
}

std::string StatementWriter::SelectList(const FigureStatement& statement) const {
  std::string sum;
  switch (statement.form) {
    case FigureForm::kBalance:
      sum = Line(MoneyOf(statement.side)) + "-" + Line(MoneyOf(Other(statement.side)));
      break;
    case FigureForm::kSide:
      sum = Line(statement.amount == AmountColumn::kQuantity ? schema::kQuantity
                                                             : Bracketed(schema::kOriginalAmount));
      break;
    case FigureForm::kOneSideMoney:
      sum = Line(MoneyOf(statement.side));
      break;
  }
  return "select sum(" + sum + ")";
}

std::string StatementWriter::DateTest(const FigureStatement& statement) const {
  const std::string date = Voucher(schema::kVoucherDate);
  const std::string number = Voucher(schema::kVoucherNo);
  const auto day_1900 = [&] {
    return date + ">=" + DateLiteral(kDay1900) + " and " + date + "<" + DateLiteral(kDayAfter1900);
  };
  const auto period = [&] {
    return date + ">=" + DateLiteral(statement.periodStart) + " and " + date + "<" +
           DateLiteral(statement.periodEnd);
  };
  switch (statement.date) {
    case DateCondition::kOpeningEntries:
      return " and " + number + "=-1 and " + day_1900();
    case DateCondition::kBeforeStart:
      return " and " + date + "<" + DateLiteral(statement.periodStart);
    case DateCondition::kInPeriod:
      return " and " + period();
    case DateCondition::kInPeriodWith1900:
      return " and ((" + number + "<>-1 and " + day_1900() + ") or (" + period() + "))";
    case DateCondition::kBeforeEnd:
      return " and " + date + "<" + DateLiteral(statement.periodEnd);
    case DateCondition::kYearToDate:
      return " and " + date + "<" + DateLiteral(statement.periodEnd) + " and " + number +
             "<>-1 and " + date + ">=" + DateLiteral(kFirstDayAfter1900);
    case DateCondition::kEntries1900:
      return " and " + number + "<>-1 and " + day_1900();
    case DateCondition::kOpeningYear:
      return " and " + date + ">=" + DateLiteral(kDay1900) + " and " + date + "<" +
             DateLiteral(kFirstDayAfter1900) + " and " + number + "=-1";
  }
  return std::string();
}

// The side test of the side form, the join, the subject prefix, the date condition, then the
// dimension and carry-down conditions.
std::string StatementWriter::FromWhere(const FigureStatement& statement) const {
  std::string sql = " from " + BothTables() + " where ";
  if (statement.form == FigureForm::kSide) sql += Line(MoneyOf(statement.side)) + "<>0 and ";
  sql += Join() + " and " + Line(schema::kLineSubject) + " like " + Like(statement.subjectCode);
  sql += DateTest(statement);
  sql += DimensionClause(statement.dimensions);
  sql += CarryDownClause(statement.carryDownToCodes);
  return sql;
}

std::string StatementWriter::Figure(const FigureStatement& statement) const {
  std::string sql = SelectList(statement) + FromWhere(statement);
  if (statement.grouping != Grouping::kNone) {
    sql += " group by " + Line(schema::kLineSubject);
    if (statement.grouping == Grouping::kSubjectAndCompany) {
      sql += "," + Line(Bracketed(schema::kCompanyColumn));
    }
  }
  return ReplacePlaceholders(std::move(sql), statement.tables);
}

// The outer statement reads the voucher-line table alone, its columns unqualified; the vouchers
// come from a subquery over both tables.
std::string StatementWriter::CashFlow(const CashFlowStatement& statement) const {
  std::string cash;
  for (const std::string& code : statement.cashCodes) {
    if (!cash.empty()) cash += " or ";
    cash += Line(schema::kLineSubject) + " like " + Like(code);
  }
  const std::string date = Voucher(schema::kVoucherDate);
  const std::string vouchers = "select " + Line(schema::kVoucherId) + " as " + schema::kVoucherId +
                               " from " + BothTables() + " where (" + cash + ") and " + date +
                               ">=" + DateLiteral(statement.periodStart) + " and " + date + "<" +
                               DateLiteral(statement.periodEnd) + " and " + Join();
  const Side side = statement.inflow ? Side::kCredit : Side::kDebit;
  std::string sum = std::string("sum(") + MoneyOf(side) + ")";
  if (statement.net) sum += std::string("-sum(") + MoneyOf(Other(side)) + ")";
  const std::string sql = "select " + sum + " as " + kCashFlowSum + " from " +
                          schema::kVoucherLinePlaceholder + " where " + schema::kLineSubject +
                          " like " + Like(statement.subjectCode) + " and " + schema::kVoucherId +
                          " in (" + vouchers + ") " + DimensionClause(statement.dimensions);
  return ReplacePlaceholders(sql, statement.tables);
}

// A code with a node path takes its own node and every node below it: the paths equal to it or
// beginning with it and the separator.
std::string StatementWriter::DimensionClause(const std::vector<DimensionFilter>& dimensions) const {
  std::string clause;
  for (const DimensionFilter& filter : dimensions) {
    const DimensionNames names = NamesOf(filter.dimension);
    const std::string column = Line(names.column);
    if (names.table == nullptr || filter.node.empty()) {
      clause += " and " + column + "=" + Quoted(filter.code);
      continue;
    }
    const std::string node = Bracketed(Lower(schema::kNodeColumn));
    clause += " and " + column + " in (select " + Bracketed(schema::kCodeColumn) + " from " +
              Bracketed(names.table) + " where " + node + "=" + Quoted(filter.node) + " or " +
              node + " like " + Quoted(filter.node + names.separator + likeAllChr_) + ")";
  }
  return clause;
}

// "A year after 1900" is written as a date bound, which means the same on a date column and also
// holds for dates stored as text.
std::string StatementWriter::CarryDownClause(const std::vector<std::string>& toCodes) const {
  std::string clause;
  for (const std::string& to_code : toCodes) {
    clause += " and " + Line(schema::kVoucherId) + " not in (select " +
              Voucher(schema::kVoucherId) + " from " + BothTables() + " where " + Join() + " and " +
              Voucher(schema::kVoucherDate) + ">=" + DateLiteral(kFirstDayAfter1900) + " and " +
              Line(schema::kLineSubject) + "=" + Quoted(to_code) + ") ";
  }
  return clause;
}

std::string StatementWriter::SubjectLookup(const std::string& subjectTable, std::string_view Sid) {
  return std::string("select ") + schema::kSubjectCode + "," + schema::kSubjectName + "," +
         schema::kBalanceDirection + " from " + subjectTable + " where " + schema::kSubjectCode +
         "=" + Quoted(Sid);
}

std::string StatementWriter::YearProbe(const std::string& subjectTable) {
  return std::string("select ") + schema::kSubjectCode + " from " + subjectTable + " where " +
         schema::kSubjectCode + " is null";
}

std::string StatementWriter::CounterpartyFlag(const std::string& subjectTable,
                                              std::string_view subjectCode) {
  return std::string("select ") + schema::kKeepsCounterparty + " from " + subjectTable + " where " +
         schema::kSubjectCode + "=" + Quoted(subjectCode);
}

std::string StatementWriter::CarryDownRules() {
  return std::string("select ") + schema::kCarryDownFrom + "," + schema::kCarryDownTo + " from " +
         schema::kCarryDownTable + " where " + Lower(schema::kCarryDownFrom) + "<>'' and " +
         Lower(schema::kCarryDownTo) + "<>''";
}

std::string StatementWriter::NodeLookup(Dimension dimension, std::string_view code) {
  return "select " + Bracketed(schema::kNodeColumn) + " from " +
         Bracketed(NamesOf(dimension).table) + " where " + Bracketed(schema::kCodeColumn) + "=" +
         Quoted(code);
}

std::string StatementWriter::LiteralCodeCheck(Dimension dimension, std::string_view code) {
  return "select " + Bracketed(schema::kCodeColumn) + " from " +
         Bracketed(NamesOf(dimension).table) + " where " + Bracketed(schema::kCodeColumn) + "=" +
         Quoted(code);
}

std::string StatementWriter::CashSubjectSetting() {
  return "select " + Bracketed(schema::kSettingValue) + " from " + schema::kSettingsTable +
         " where " + Bracketed(schema::kSettingName) + "=" + Quoted(schema::kCashSubjectsSetting);
}

std::string StatementWriter::CashSubjectsByName(const std::string& subjectTable) {
  const std::string name = schema::kSubjectName;
  return std::string("select ") + schema::kSubjectCode + "," + name + " from " + subjectTable +
         " where " + name + "=" + Quoted(schema::kCashName) + " or " + name + "=" +
         Quoted(schema::kBankName) + " or " + name + "=" + Quoted(schema::kOtherFundsName) +
         " order by " + schema::kSubjectCode;
}

std::string StatementWriter::SubjectChildCount(const std::string& subjectTable,
                                               std::string_view Sid) const {
  return "select count(*) from " + subjectTable + " where " + schema::kSubjectCode + " like " +
         Like(Sid);
}

}  // namespace tallyweave::engine
