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

using namespace std::string_view_literals;

// The fixed days of the figure statements, as FormatDateWithBrackets rewrites them.
constexpr const char* kDay1900 = "1900-1-1";
constexpr const char* kDayAfter1900 = "1900-1-2";
constexpr const char* kFirstDayAfter1900 = "1901-1-1";

// The name under which the cash-flow statement gives its sum.
constexpr const char* kCashFlowSum = "CashFlux";

// Room for a figure statement with a dimension filter or two, before the tables are put in.
constexpr size_t kStatementSize = 640;

// Statement texts are written piece by piece into one buffer: a figure statement is some twenty
// names, dates and codes, and a temporary text for each would cost more than the rest of writing.

// A column of the voucher-line table or of the voucher table, qualified with its placeholder.
void AppendLine(std::string& out, std::string_view column) {
  out += schema::kVoucherLinePlaceholder;
  out += '.';
  out += column;
}
void AppendVoucher(std::string& out, std::string_view column) {
  out += schema::kVoucherPlaceholder;
  out += '.';
  out += column;
}

// A name in square brackets.
void AppendBracketed(std::string& out, std::string_view name) {
  out += '[';
  out += name;
  out += ']';
}

// A voucher-line column in square brackets.
void AppendLineBracketed(std::string& out, std::string_view column) {
  out += schema::kVoucherLinePlaceholder;
  out += '.';
  AppendBracketed(out, column);
}

// A value between single quotes, every quote inside doubled.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '\'';
  out += support::QuoteSqlText(text);
  out += '\'';
}

// A name with its ASCII letters in lower case, as some statements spell it.
std::string Lower(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The money column of a side: lender_money holds the debit amount, debit_money the credit one.
const char* MoneyOf(Side side) {
  return side == Side::kDebit ? schema::kDebitMoney : schema::kCreditMoney;
}

// The qualified names that every figure statement writes several times, joined once (they are
// constant from their first use on, on every thread).
struct QualifiedNames {
  std::string line_id;
  std::string voucher_id;
  std::string line_subject;
  std::string voucher_date;
  std::string date_from;    // "@kkk.credence_date>="
  std::string date_before;  // "@kkk.credence_date<"
  std::string opening;      // numbered -1
  std::string not_opening;  // not numbered -1
  std::string line_debit;
  std::string line_credit;
  std::string both_tables;
  std::string join;
};

const QualifiedNames& Names() {
  static const QualifiedNames names = [] {
    QualifiedNames n;
    AppendLine(n.line_id, schema::kVoucherId);
    AppendVoucher(n.voucher_id, schema::kVoucherId);
    AppendLine(n.line_subject, schema::kLineSubject);
    AppendVoucher(n.voucher_date, schema::kVoucherDate);
    n.date_from = n.voucher_date + ">=";
    n.date_before = n.voucher_date + "<";
    std::string number;
    AppendVoucher(number, schema::kVoucherNo);
    n.opening = number + "=-1";
    n.not_opening = number + "<>-1";
    AppendLine(n.line_debit, schema::kDebitMoney);
    AppendLine(n.line_credit, schema::kCreditMoney);
    n.both_tables =
        std::string(schema::kVoucherLinePlaceholder) + "," + schema::kVoucherPlaceholder;
    n.join = n.line_id + "=" + n.voucher_id;
    return n;
  }();
  return names;
}

// The money column of a side, qualified.
const std::string& LineMoneyOf(Side side) {
  return side == Side::kDebit ? Names().line_debit : Names().line_credit;
}
Side Other(Side side) { return side == Side::kDebit ? Side::kCredit : Side::kDebit; }

// One dimension: its code table, the voucher-line column and the separator of its node paths.
struct DimensionNames {
  const char* table;  // none for the currency
  const char* column;
  bool bracketed;  // the column is written in square brackets
  const char* separator;
};

DimensionNames NamesOf(Dimension dimension) {
  switch (dimension) {
    case Dimension::kProject:
      return {schema::kProjectTable, schema::kProjectColumn, false, "."};
    case Dimension::kDepartment:
      return {schema::kDepartmentTable, schema::kDepartmentColumn, false, "."};
    case Dimension::kCompany:
      return {schema::kCompanyTable, schema::kCompanyColumn, false, "|"};
    case Dimension::kGoods:
      return {schema::kGoodsTable, schema::kGoodsColumn, false, "|"};
    case Dimension::kCurrency:
      break;
  }
  return {nullptr, schema::kCurrency, true, nullptr};
}

// A name in square brackets, as a text of its own (the lookups).
std::string Bracketed(std::string_view name) {
  std::string out;
  AppendBracketed(out, name);
  return out;
}

}  // namespace

YearTables::YearTables(int year)
    : subjectTable(schema::YearTable(year, schema::kSubjectSuffix)),
      voucherTable(schema::YearTable(year, schema::kVoucherSuffix)),
      voucherLineTable(schema::YearTable(year, schema::kVoucherLineSuffix)) {}

// Quotes a value for a statement so that no text from a caller or a table can end the literal.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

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

std::string StatementWriter::DateLiteral(std::string date) const {
  std::string out;
  AppendDate(out, date);
  return out;
}

// Writes every date of every statement the same way.
void StatementWriter::AppendDate(std::string& out, std::string_view date) const {
  RequireDateDelimiter();
  std::string day(date);
  out += support::FormatDateWithBrackets(day, DateBrackets_);
}

// A LIKE pattern of the codes that begin with `code`.
void StatementWriter::AppendLike(std::string& out, std::string_view code) const {
  std::string pattern(code);
  pattern += likeAllChr_;
  AppendQuoted(out, pattern);
}

void StatementWriter::AppendSelectList(std::string& out, const FigureStatement& statement) const {
  out += "select sum("sv;
  AppendSummed(out, statement);
  out += ')';
}

// What a figure statement adds up, one value per voucher line.
void StatementWriter::AppendSummed(std::string& out, const FigureStatement& statement) const {
  switch (statement.form) {
    case FigureForm::kBalance:
      out += LineMoneyOf(statement.side);
      out += '-';
      out += LineMoneyOf(Other(statement.side));
      break;
    case FigureForm::kSide:
      if (statement.amount == AmountColumn::kQuantity) {
        AppendLine(out, schema::kQuantity);
      } else {
        AppendLineBracketed(out, schema::kOriginalAmount);
      }
      break;
    case FigureForm::kOneSideMoney:
      out += LineMoneyOf(statement.side);
      break;
  }
}

void StatementWriter::AppendDateTest(std::string& out, const FigureStatement& statement,
                                     std::vector<std::string>* days) const {
  const QualifiedNames& names = Names();
  const auto note = [days](std::string_view day) {
    if (days == nullptr) return;
    std::string written(day);
    support::FormatDateWithBrackets(written, "");
    days->push_back(std::move(written));
  };
  const auto from = [&](std::string_view day) {
    out += names.date_from;
    AppendDate(out, day);
    note(day);
  };
  const auto before = [&](std::string_view day) {
    out += names.date_before;
    AppendDate(out, day);
    note(day);
  };
  const auto day_1900 = [&] {
    from(kDay1900);
    out += " and "sv;
    before(kDayAfter1900);
  };
  const auto period = [&] {
    from(statement.periodStart);
    out += " and "sv;
    before(statement.periodEnd);
  };
  out += " and "sv;
  switch (statement.date) {
    case DateCondition::kOpeningEntries:
      out += names.opening;
      out += " and "sv;
      day_1900();
      break;
    case DateCondition::kBeforeStart:
      before(statement.periodStart);
      break;
    case DateCondition::kInPeriod:
      period();
      break;
    case DateCondition::kInPeriodWith1900:
      out += "(("sv;
      out += names.not_opening;
      out += " and "sv;
      day_1900();
      out += ") or ("sv;
      period();
      out += "))"sv;
      break;
    case DateCondition::kBeforeEnd:
      before(statement.periodEnd);
      break;
    case DateCondition::kYearToDate:
      before(statement.periodEnd);
      out += " and "sv;
      out += names.not_opening;
      out += " and "sv;
      from(kFirstDayAfter1900);
      break;
    case DateCondition::kEntries1900:
      out += names.not_opening;
      out += " and "sv;
      day_1900();
      break;
    case DateCondition::kOpeningYear:
      from(kDay1900);
      out += " and "sv;
      before(kFirstDayAfter1900);
      out += " and "sv;
      out += names.opening;
      break;
  }
}

// The side test of the side form, the join, the subject prefix, the date condition, then the
// dimension and carry-down conditions.
void StatementWriter::AppendFromWhere(std::string& out, const FigureStatement& statement) const {
  out += " from "sv;
  out += Names().both_tables;
  out += " where "sv;
  if (statement.form == FigureForm::kSide) {
    out += LineMoneyOf(statement.side);
    out += "<>0 and "sv;
  }
  out += Names().join;
  out += " and "sv;
  out += Names().line_subject;
  out += " like "sv;
  AppendLike(out, statement.subjectCode);
  AppendDateTest(out, statement);
  AppendDimensions(out, statement.dimensions);
  AppendCarryDown(out, statement.carryDownToCodes);
}

std::string StatementWriter::FromWhere(const FigureStatement& statement) const {
  std::string out;
  AppendFromWhere(out, statement);
  return out;
}

std::string StatementWriter::Figure(const FigureStatement& statement) const {
  std::string sql;
  sql.reserve(kStatementSize);
  AppendSelectList(sql, statement);
  AppendFromWhere(sql, statement);
  AppendGrouping(sql, statement);
  return ReplacePlaceholders(std::move(sql), statement.tables);
}

// The line columns follow the contribution in the order of LineColumn; the voucher's summary
// comes last when the books keep one.
void StatementWriter::AppendLineColumns(std::string& out, bool qualified,
                                        const std::string& summary) const {
  const auto line = [&](std::string_view column, bool bracketed) {
    out += ',';
    if (qualified) {
      bracketed ? AppendLineBracketed(out, column) : AppendLine(out, column);
    } else {
      bracketed ? AppendBracketed(out, column) : void(out += column);
    }
  };
  line(schema::kVoucherId, false);
  line(schema::kLineSubject, false);
  line(schema::kDebitMoney, false);
  line(schema::kCreditMoney, false);
  line(schema::kProjectColumn, false);
  line(schema::kDepartmentColumn, false);
  line(schema::kCompanyColumn, false);
  line(schema::kGoodsColumn, false);
  line(schema::kCurrency, true);
  // The voucher's own columns: joined in the figure statements, looked up by the line's voucher
  // in the cash-flow statement, which reads the line table alone.
  const auto voucher = [&](std::string_view column) {
    out += ',';
    if (qualified) {
      AppendVoucher(out, column);
      return;
    }
    out += "(select "sv;
    AppendVoucher(out, column);
    out += " from "sv;
    out += schema::kVoucherPlaceholder;
    out += " where "sv;
    out += Names().voucher_id;
    out += '=';
    AppendLine(out, schema::kVoucherId);
    out += ')';
  };
  voucher(schema::kVoucherNo);
  voucher(schema::kVoucherDate);
  if (!summary.empty()) voucher(summary);
}

// The order is written by the positions of the voucher's columns in the select list, which name
// them alike in the figure statements (joined) and the cash-flow statement (looked up).
void StatementWriter::AppendLineOrder(std::string& out, const LineListing& listing) const {
  const auto position = [](LineColumn column) { return static_cast<int>(column) + 1; };
  out += " order by "sv;
  out += std::to_string(position(LineColumn::kVoucherDate));
  out += ',';
  out += std::to_string(position(LineColumn::kVoucherNo));
  if (!listing.position.empty()) {
    out += ',';
    AppendLine(out, listing.position);
  }
}

std::string StatementWriter::Lines(const FigureStatement& statement,
                                   const LineListing& listing) const {
  std::string sql;
  sql.reserve(kStatementSize);
  sql += "select "sv;
  AppendSummed(sql, statement);
  AppendLineColumns(sql, true, listing.summary);
  AppendFromWhere(sql, statement);
  AppendLineOrder(sql, listing);
  return ReplacePlaceholders(std::move(sql), statement.tables);
}

std::string StatementWriter::Groups(const FigureStatement& statement) const {
  std::string sql;
  sql.reserve(kStatementSize);
  sql += "select sum("sv;
  AppendSummed(sql, statement);
  sql += "),"sv;
  sql += Names().line_subject;
  if (statement.grouping == Grouping::kSubjectAndCompany) {
    sql += ',';
    AppendLineBracketed(sql, schema::kCompanyColumn);
  }
  AppendFromWhere(sql, statement);
  AppendGrouping(sql, statement);
  return ReplacePlaceholders(std::move(sql), statement.tables);
}

void StatementWriter::AppendGrouping(std::string& out, const FigureStatement& statement) const {
  if (statement.grouping == Grouping::kNone) return;
  out += " group by "sv;
  out += Names().line_subject;
  if (statement.grouping == Grouping::kSubjectAndCompany) {
    out += ',';
    AppendLineBracketed(out, schema::kCompanyColumn);
  }
}

// The outer statement reads the voucher-line table alone, its columns unqualified; the vouchers
// come from a subquery over both tables.
std::string StatementWriter::CashFlow(const CashFlowStatement& statement) const {
  const Side side = statement.inflow ? Side::kCredit : Side::kDebit;
  std::string sql;
  sql.reserve(kStatementSize);
  sql += "select sum("sv;
  sql += MoneyOf(side);
  sql += ')';
  if (statement.net) {
    sql += "-sum("sv;
    sql += MoneyOf(Other(side));
    sql += ')';
  }
  sql += " as "sv;
  sql += kCashFlowSum;
  AppendCashFlowFromWhere(sql, statement);
  return ReplacePlaceholders(std::move(sql), statement.tables);
}

// Each line's part of the cash-flow sum: its money of the side, less that of the other side when
// the figure is net.
std::string StatementWriter::CashFlowLines(const CashFlowStatement& statement,
                                           const LineListing& listing) const {
  const Side side = statement.inflow ? Side::kCredit : Side::kDebit;
  std::string sql;
  sql.reserve(kStatementSize);
  sql += "select "sv;
  sql += MoneyOf(side);
  if (statement.net) {
    sql += '-';
    sql += MoneyOf(Other(side));
  }
  AppendLineColumns(sql, false, listing.summary);
  AppendCashFlowFromWhere(sql, statement);
  AppendLineOrder(sql, listing);
  return ReplacePlaceholders(std::move(sql), statement.tables);
}

void StatementWriter::AppendCashFlowFromWhere(std::string& sql,
                                              const CashFlowStatement& statement) const {
  sql += " from "sv;
  sql += schema::kVoucherLinePlaceholder;
  sql += " where "sv;
  sql += schema::kLineSubject;
  sql += " like "sv;
  AppendLike(sql, statement.subjectCode);
  sql += " and "sv;
  sql += schema::kVoucherId;
  sql += " in (select "sv;
  sql += Names().line_id;
  sql += " as "sv;
  sql += schema::kVoucherId;
  sql += " from "sv;
  sql += Names().both_tables;
  sql += " where ("sv;
  for (size_t i = 0; i < statement.cashCodes.size(); ++i) {
    if (i > 0) sql += " or "sv;
    sql += Names().line_subject;
    sql += " like "sv;
    AppendLike(sql, statement.cashCodes[i]);
  }
  sql += ") and "sv;
  sql += Names().voucher_date;
  sql += ">="sv;
  AppendDate(sql, statement.periodStart);
  sql += " and "sv;
  sql += Names().voucher_date;
  sql += '<';
  AppendDate(sql, statement.periodEnd);
  sql += " and "sv;
  sql += Names().join;
  sql += ") "sv;
  AppendDimensions(sql, statement.dimensions);
}

// A code with a node path takes its own node and every node below it: the paths equal to it or
// beginning with it and the separator.
void StatementWriter::AppendDimensions(std::string& out,
                                       const std::vector<DimensionFilter>& dimensions) const {
  for (const DimensionFilter& filter : dimensions) {
    const DimensionNames names = NamesOf(filter.dimension);
    out += " and "sv;
    if (names.bracketed) {
      AppendLineBracketed(out, names.column);
    } else {
      AppendLine(out, names.column);
    }
    if (names.table == nullptr || filter.node.empty()) {
      out += '=';
      AppendQuoted(out, filter.code);
      continue;
    }
    const std::string node = Lower(schema::kNodeColumn);
    out += " in (select "sv;
    AppendBracketed(out, schema::kCodeColumn);
    out += " from "sv;
    AppendBracketed(out, names.table);
    out += " where "sv;
    AppendBracketed(out, node);
    out += '=';
    AppendQuoted(out, filter.node);
    out += " or "sv;
    AppendBracketed(out, node);
    out += " like "sv;
    AppendQuoted(out, filter.node + names.separator + likeAllChr_);
    out += ')';
  }
}

std::string StatementWriter::DimensionClause(const std::vector<DimensionFilter>& dimensions) const {
  std::string out;
  AppendDimensions(out, dimensions);
  return out;
}

// "A year after 1900" is written as a date bound, which means the same on a date column and also
// holds for dates stored as text.
void StatementWriter::AppendCarryDown(std::string& out,
                                      const std::vector<std::string>& toCodes) const {
  for (const std::string& to_code : toCodes) {
    out += " and "sv;
    out += Names().line_id;
    out += " not in ("sv;
    AppendCarryDownVouchers(out, to_code);
    out += ") "sv;
  }
}

void StatementWriter::AppendCarryDownVouchers(std::string& out, std::string_view toCode) const {
  out += "select "sv;
  out += Names().voucher_id;
  out += " from "sv;
  out += Names().both_tables;
  out += " where "sv;
  out += Names().join;
  out += " and "sv;
  out += Names().voucher_date;
  out += ">="sv;
  AppendDate(out, kFirstDayAfter1900);
  out += " and "sv;
  out += Names().line_subject;
  out += '=';
  AppendQuoted(out, toCode);
}

std::string StatementWriter::CarryDownVouchers(std::string_view toCode) const {
  std::string out;
  AppendCarryDownVouchers(out, toCode);
  return out;
}

std::vector<std::string> StatementWriter::DateDays(const FigureStatement& statement) const {
  std::vector<std::string> days;
  std::string written;
  AppendDateTest(written, statement, &days);
  return days;
}

std::string StatementWriter::DateClause(const FigureStatement& statement) const {
  std::string out;
  AppendDateTest(out, statement);
  return out;
}

std::string StatementWriter::CarryDownClause(const std::vector<std::string>& toCodes) const {
  std::string out;
  AppendCarryDown(out, toCodes);
  return out;
}

std::string StatementWriter::SubjectLookup(const std::string& subjectTable, std::string_view Sid) {
  return std::string("select ") + schema::kSubjectCode + "," + schema::kSubjectName + "," +
         schema::kBalanceDirection + " from " + subjectTable + " where " + schema::kSubjectCode +
         "=" + Quoted(Sid);
}

std::string StatementWriter::SubjectNames(const std::string& subjectTable) {
  return std::string("select ") + schema::kSubjectCode + "," + schema::kSubjectName + " from " +
         subjectTable;
}

std::string StatementWriter::Chart(const std::string& subjectTable) {
  return std::string("select ") + schema::kSubjectCode + "," + schema::kSubjectName + "," +
         schema::kBalanceDirection + " from " + subjectTable;
}

std::string StatementWriter::CodeList(Dimension dimension) {
  return "select " + Bracketed(schema::kCodeColumn) + " from " +
         Bracketed(NamesOf(dimension).table);
}

std::string StatementWriter::LineCodes(Dimension dimension, const std::string& voucherLineTable) {
  const DimensionNames names = NamesOf(dimension);
  const std::string column = names.bracketed ? Bracketed(names.column) : names.column;
  return "select distinct " + column + " from " + voucherLineTable;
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

std::string StatementWriter::CashSubjectSetting() { return Setting(schema::kCashSubjectsSetting); }

std::string StatementWriter::Setting(std::string_view name) {
  return "select " + Bracketed(schema::kSettingValue) + " from " + schema::kSettingsTable +
         " where " + Bracketed(schema::kSettingName) + "=" + Quoted(name);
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
  std::string sql =
      "select count(*) from " + subjectTable + " where " + schema::kSubjectCode + " like ";
  AppendLike(sql, Sid);
  return sql;
}

}  // namespace tallyweave::engine
