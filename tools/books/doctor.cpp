// tallyweave doctor: reports the recommended indexes a set of books lacks and the bad data its
// figures would read without a warning (see doctor.h).
#include "books/doctor.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <system_error>

#include "data/catalog.h"
#include "data/connection.h"
#include "engine/schema.h"
#include "support/convert.h"
#include "support/text.h"
#include "tallyweave/caught_error.h"
#include "tallyweave/money.h"

namespace tallyweave::tool {
namespace {

bool IsSqlite(std::string_view driver) { return driver == "sqlite"; }

using data::CatalogIndex;
using data::QuoteName;

// Whether an existing index serves a recommendation: its leading key columns are the
// recommended ones, in order, with the same collation or operator class. `default_serves_like`
// is true on a PostgreSQL database whose collation is C, where the default operator class serves
// LIKE prefixes as text_pattern_ops does.
bool Serves(const CatalogIndex& existing, const RecommendedIndex& wanted,
            bool default_serves_like) {
  if (existing.columns.size() < wanted.columns.size()) return false;
  for (size_t i = 0; i < wanted.columns.size(); ++i) {
    const data::CatalogIndexColumn& have = existing.columns[i];
    const IndexColumn& want = wanted.columns[i];
    if (support::AsciiLowered(have.name) != support::AsciiLowered(want.name)) return false;
    std::string have_collation = support::AsciiLowered(have.collation);
    if (default_serves_like && have_collation.empty()) have_collation = "text_pattern_ops";
    if (have_collation == "varchar_pattern_ops") have_collation = "text_pattern_ops";
    if (have_collation != support::AsciiLowered(want.collation)) return false;
  }
  // The non-key columns a covering index must carry, as keys or as included columns.
  for (const std::string& column : wanted.include) {
    bool carried = false;
    for (const data::CatalogIndexColumn& key : existing.columns) {
      carried |= support::AsciiLowered(key.name) == support::AsciiLowered(column);
    }
    for (const std::string& extra : existing.include)
      carried |= support::AsciiLowered(extra) == support::AsciiLowered(column);
    if (!carried) return false;
  }
  return true;
}

// Year tables found in the catalog, by year: suffix (lower case) -> stored name.
using YearTables = std::map<int, std::map<std::string, std::string>>;

YearTables FindYearTables(const std::vector<std::string>& names) {
  static const std::regex kYearTable("^[Dd](-?[0-9]+)(subject|credence|credenceitem)$",
                                     std::regex::icase);
  YearTables tables;
  for (const std::string& name : names) {
    std::smatch match;
    if (!std::regex_match(name, match, kYearTable)) continue;
    tables[std::stoi(match[1].str())][support::AsciiLowered(match[2].str())] = name;
  }
  return tables;
}

// Type affinity of a declared SQLite column type: TEXT when it names CHAR, CLOB or TEXT and not
// INT first (SQLite's own rule).
bool HasTextAffinity(std::string_view declared) {
  const std::string type = support::AsciiLowered(declared);
  if (type.find("int") != std::string::npos) return false;
  return type.find("char") != std::string::npos || type.find("clob") != std::string::npos ||
         type.find("text") != std::string::npos;
}

// ---- Bad data that the figures read without a warning ----
//
// Each check below looks at one year's tables for one kind of row that the figure statements take
// in silently and get wrong (doctor.h lists them). A check gives the rows as one SELECT the user
// can paste; the doctor counts what it lists, so the count and the listed rows never disagree. A
// check whose columns a table lacks, or that its database cannot hold, gives nothing.

// The columns of a table: lower-case name -> declared type (SQLite) or data type (PostgreSQL).
using Columns = std::map<std::string, std::string>;

Columns TableColumns(data::Catalog& catalog, const std::string& table) {
  Columns columns;
  if (table.empty()) return columns;
  for (data::CatalogColumn& column : catalog.Columns(table)) {
    columns[support::AsciiLowered(column.name)] = std::move(column.type);
  }
  return columns;
}

// One year's tables as the checks see them: stored names (the subject table's may be empty) and
// their columns.
struct YearData {
  bool sqlite = false;
  int year = 0;
  std::string lines, vouchers, subjects;
  Columns line_columns, voucher_columns, subject_columns;
};

constexpr const char* kOriginalAmountColumn = "原始金额";

bool Has(const Columns& columns, std::string_view name) {
  return columns.count(support::AsciiLowered(name)) != 0;
}

// The anomaly of `kind` on `table` whose rows `where` selects; its rows are counted later.
DoctorAnomaly Anomaly(std::string kind, const std::string& table, const std::string& where,
                      std::string what, std::string effect) {
  return {std::move(kind),
          table,
          0,
          std::move(what),
          std::move(effect),
          "select * from " + QuoteName(table) + " where " + where};
}

// SQLite: a voucher date that the statements compare as the day it names: text that begins with
// a day written "yyyy-mm-dd" (month 01 to 12, day 01 to 31, as SQLite's date() takes it) and ends
// there or goes on with a time after a blank or "T". The figure statements compare dates with
// 'yyyy-mm-dd' literals, which SQLite does as text, so such a date sorts into its own day.
std::string SqliteComparableDate() {
  const std::string d = schema::kVoucherDate;
  return "(typeof(" + d + ") = 'text' and " + d +
         " glob '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' and date(substr(" + d +
         ", 1, 10)) = substr(" + d + ", 1, 10) and (length(" + d + ") = 10 or substr(" + d +
         ", 11, 1) in (' ', 'T')))";
}

// A voucher dated on or after `day` and before `next_day` (both "yyyy-mm-dd"), as the figure
// statements write "dated on that day" or "dated in that year".
std::string DatedOn(const std::string& day, const std::string& next_day) {
  const std::string d = schema::kVoucherDate;
  return "(" + d + " >= '" + day + "' and " + d + " < '" + next_day + "')";
}

// Lines with a NULL money column: the balance form sums lender_money-debit_money.
std::optional<DoctorAnomaly> NullMoney(const YearData& y) {
  if (!Has(y.line_columns, schema::kDebitMoney) || !Has(y.line_columns, schema::kCreditMoney)) {
    return std::nullopt;
  }
  return Anomaly("null-money", y.lines, "lender_money is null or debit_money is null",
                 "lender_money or debit_money is NULL",
                 "lender_money-debit_money is then NULL, so every balance figure leaves out the "
                 "whole line, its other side too");
}

// SQLite lines whose money, quantity or foreign amount is text that does not read as a number.
std::optional<DoctorAnomaly> TextInNumberColumns(const YearData& y) {
  if (!y.sqlite) return std::nullopt;  // a PostgreSQL number column holds numbers only
  std::string where;
  for (const char* column :
       {schema::kDebitMoney, schema::kCreditMoney, schema::kQuantity, kOriginalAmountColumn}) {
    if (!Has(y.line_columns, column)) continue;
    // Text that SQLite reads as a number compares equal to its numeric cast (the comparison
    // converts it); other text stays text and does not.
    const std::string c = QuoteName(column);
    where += std::string(where.empty() ? "" : " or ") + "(typeof(" + c +
             ") = 'text' and not (cast(" + c + " as numeric) = " + c + "))";
  }
  if (where.empty()) return std::nullopt;
  return Anomaly("text-number", y.lines, where,
                 "lender_money, debit_money, amount or 原始金额 holds text that is no number",
                 "the sums read such text as the number it begins with ('1,200.00' as 1, "
                 "'abc' or '' as 0)");
}

// Vouchers without a date.
std::optional<DoctorAnomaly> NullDate(const YearData& y) {
  if (!Has(y.voucher_columns, schema::kVoucherDate)) return std::nullopt;
  return Anomaly("null-date", y.vouchers, "credence_date is null", "credence_date is NULL",
                 "no date condition holds for NULL: the voucher is in no figure");
}

// SQLite vouchers dated by a number, which every date literal compares greater than.
std::optional<DoctorAnomaly> NumberDate(const YearData& y) {
  if (!y.sqlite || !Has(y.voucher_columns, schema::kVoucherDate)) return std::nullopt;
  return Anomaly("number-date", y.vouchers, "typeof(credence_date) in ('integer', 'real')",
                 "credence_date is a number (a serial day or a Julian day), not date text",
                 "SQLite orders a number before every text: the voucher counts in the balances "
                 "up to a date (期初, 期末, 借余, 贷余, and 累计 without a carry-down rule) and in "
                 "no opening figure, period movement, turnover or cash flow");
}

// SQLite vouchers dated by text (or bytes) that does not sort into its own day.
std::optional<DoctorAnomaly> TextDate(const YearData& y) {
  if (!y.sqlite || !Has(y.voucher_columns, schema::kVoucherDate)) return std::nullopt;
  return Anomaly("text-date", y.vouchers,
                 "typeof(credence_date) in ('text', 'blob') and not " + SqliteComparableDate(),
                 "credence_date is text that is not a yyyy-mm-dd day ('31/12/2024', '2007-3-5')",
                 "the dates are compared as text with yyyy-mm-dd bounds: '31/12/2024' falls after "
                 "every bound, so in no figure; '2007-3-5' after every day of 2007, so in "
                 "December");
}

// Opening vouchers (number -1) on another day than 1900-01-01, which the opening figures select
// by that day. SQLite dates that do not compare as days are left to the checks above.
std::optional<DoctorAnomaly> OpeningNotOn1900(const YearData& y) {
  if (!Has(y.voucher_columns, schema::kVoucherDate) ||
      !Has(y.voucher_columns, schema::kVoucherNo)) {
    return std::nullopt;
  }
  std::string where = "credence_no = -1 and not " + DatedOn("1900-01-01", "1900-01-02");
  if (y.sqlite) where += " and " + SqliteComparableDate();
  return Anomaly("opening-date", y.vouchers, where,
                 "an opening voucher (credence_no -1) not dated 1900-01-01",
                 "年初 leaves it out (年初借余 and 年初贷余 too, unless it is dated in 1900), and "
                 "the period that holds its date counts it as movement (本期, 借方, 贷方)");
}

// Other vouchers dated neither in the table's year nor on 1900-01-01 (the day of the entries that
// count with January). Left out for a year no "yyyy" literal can write.
std::optional<DoctorAnomaly> OutsideTheYear(const YearData& y) {
  if (y.year < 1901 || y.year > 9998 || !Has(y.voucher_columns, schema::kVoucherDate) ||
      !Has(y.voucher_columns, schema::kVoucherNo)) {
    return std::nullopt;
  }
  const std::string first = std::to_string(y.year) + "-01-01";
  const std::string next = std::to_string(y.year + 1) + "-01-01";
  std::string where = "coalesce(credence_no, 0) <> -1 and not " + DatedOn(first, next) +
                      " and not " + DatedOn("1900-01-01", "1900-01-02");
  if (y.sqlite) where += " and " + SqliteComparableDate();
  return Anomaly("outside-year", y.vouchers, where,
                 "a voucher dated outside " + std::to_string(y.year) + " and not on 1900-01-01",
                 "one dated earlier counts in every balance before a period (期初 of January "
                 "too) and in no period; one dated later counts in no figure of the year");
}

// Subjects whose balance direction is NULL, which ends every request for them in an error.
std::optional<DoctorAnomaly> NullDirection(const YearData& y) {
  if (!Has(y.subject_columns, schema::kBalanceDirection)) return std::nullopt;
  return Anomaly("null-direction", y.subjects, QuoteName(schema::kBalanceDirection) + " is null",
                 "余额方向 is NULL",
                 "every request for the subject's own code ends in a warning and the figure 0");
}

// Subjects whose balance direction begins with neither 借 nor 贷: signed as credit, which a
// mistyped or blank-led direction was hardly meant to be.
std::optional<DoctorAnomaly> OtherDirection(const YearData& y) {
  if (!Has(y.subject_columns, schema::kBalanceDirection)) return std::nullopt;
  const std::string c = QuoteName(schema::kBalanceDirection);
  return Anomaly("other-direction", y.subjects,
                 c + " is not null and substr(" + c + ", 1, 1) not in ('借', '贷')",
                 "余额方向 does not begin with 借 or 贷 (empty text included)",
                 "the subject is signed as a credit-balance subject");
}

// Lines whose voucher does not exist, which the join with the vouchers drops.
std::optional<DoctorAnomaly> LinesWithoutVoucher(const YearData& y) {
  if (!Has(y.line_columns, schema::kVoucherId) || !Has(y.voucher_columns, schema::kVoucherId)) {
    return std::nullopt;
  }
  return Anomaly("no-voucher", y.lines,
                 "not exists (select 1 from " + QuoteName(y.vouchers) + " where " +
                     QuoteName(y.vouchers) + ".credence_id = " + QuoteName(y.lines) +
                     ".credence_id)",
                 "the line's credence_id is no voucher's",
                 "the join with the vouchers leaves the line out of every figure");
}

// Lines posted to a code that is no subject of the year: no request for that code finds them,
// only the prefixes of the code that are subjects do.
std::optional<DoctorAnomaly> LinesOnUnknownSubjects(const YearData& y) {
  if (y.subjects.empty() || !Has(y.line_columns, schema::kLineSubject) ||
      !Has(y.subject_columns, schema::kSubjectCode)) {
    return std::nullopt;
  }
  return Anomaly("unknown-subject", y.lines,
                 "not exists (select 1 from " + QuoteName(y.subjects) + " where " +
                     QuoteName(y.subjects) + "." + QuoteName(schema::kSubjectCode) + " = " +
                     QuoteName(y.lines) + ".subject_id)",
                 "subject_id is no 科目代码 of the year's subjects (NULL included)",
                 "the line counts only for the subjects whose code it begins with, and a request "
                 "for its own code gives 0; a NULL or mistyped code counts for none");
}

// Lines with money on both sides, which the per-side sums count on both.
std::optional<DoctorAnomaly> MoneyOnBothSides(const YearData& y) {
  if (!Has(y.line_columns, schema::kDebitMoney) || !Has(y.line_columns, schema::kCreditMoney)) {
    return std::nullopt;
  }
  return Anomaly("both-sides", y.lines, "lender_money <> 0 and debit_money <> 0",
                 "money on both sides (lender_money and debit_money both not 0)",
                 "quantity and foreign-currency figures count the line's amount on both sides, "
                 "so it cancels out of their balances");
}

// Lines with a quantity or foreign amount but no money, which the per-side sums count on neither
// side.
std::optional<DoctorAnomaly> AmountWithoutMoney(const YearData& y) {
  if (!Has(y.line_columns, schema::kDebitMoney) || !Has(y.line_columns, schema::kCreditMoney)) {
    return std::nullopt;
  }
  std::string amounts;
  for (const char* column : {schema::kQuantity, kOriginalAmountColumn}) {
    if (!Has(y.line_columns, column)) continue;
    amounts += std::string(amounts.empty() ? "" : " or ") + "coalesce(" + QuoteName(column) +
               " <> 0, false)";
  }
  if (amounts.empty()) return std::nullopt;
  // The side test of the figure statements: a line is on a side when its money there is not 0.
  return Anomaly("amount-without-money", y.lines,
                 "(" + amounts +
                     ") and not coalesce(lender_money <> 0, false) and not "
                     "coalesce(debit_money <> 0, false)",
                 "a quantity or foreign-currency amount on a line without money on either side",
                 "quantity and foreign-currency figures tell a line's side by its money, so they "
                 "count the amount on neither side");
}

// The vouchers of the year (those the voucher table holds) whose debits and credits differ, by
// the SQL that tells them: each voucher's debits less its credits, a NULL counting 0, not 0. On
// SQLite the exact sum may come back as text, which compares with a number as text: it is
// compared as a double, which is 0 only for a difference of 0.
std::string UnbalancedVouchers(const YearData& y, const std::string& select) {
  const std::string difference = "sum(coalesce(lender_money, 0) - coalesce(debit_money, 0))";
  return "select " + select + " from " + QuoteName(y.lines) + " where credence_id in (select " +
         "credence_id from " + QuoteName(y.vouchers) + ") group by credence_id having " +
         (y.sqlite ? "cast(" + difference + " as real)" : difference) + " <> 0";
}

// The lines of vouchers that do not balance: each balance of the subjects they post to is off by
// the difference, and the balance sheet does not balance, with no figure to tell. The lines are
// what is listed (the ones to put right); how many vouchers, and by how much their debits exceed
// their credits in all, are added once the rows are counted (AddDataAnomalies).
std::optional<DoctorAnomaly> LinesOfUnbalancedVouchers(const YearData& y) {
  if (!Has(y.line_columns, schema::kVoucherId) || !Has(y.voucher_columns, schema::kVoucherId) ||
      !Has(y.line_columns, schema::kDebitMoney) || !Has(y.line_columns, schema::kCreditMoney)) {
    return std::nullopt;
  }
  return Anomaly("unbalanced-voucher", y.lines,
                 "credence_id in (" + UnbalancedVouchers(y, "credence_id") + ")",
                 "the lines of vouchers whose debits and credits differ",
                 "the balances of the subjects they post to are off by the difference, so the "
                 "balance sheet does not balance");
}

// How many vouchers do not balance and by how much in all, for the text of their anomaly.
std::string UnbalancedTotals(data::Catalog& catalog, const YearData& y) {
  const long long vouchers = catalog.CountRows(UnbalancedVouchers(y, "credence_id"));
  const std::string total = catalog.FirstValue(
      "select sum(difference) from (" +
      UnbalancedVouchers(
          y,
          "credence_id, sum(coalesce(lender_money, 0) - coalesce(debit_money, 0)) as difference") +
      ") as unbalanced");
  const std::optional<Money> money = Money::TryFromDecimalText(support::TrimBlanks(total));
  return " (" + std::to_string(vouchers) + (vouchers == 1 ? " voucher" : " vouchers") +
         "; debits less credits: " + (money ? money->ToString() : total) + " in all)";
}

// PostgreSQL compares a voucher date of a text type as text, which no check above looks at.
void WarnAboutDateType(const YearData& y, std::vector<std::string>& warnings) {
  if (y.sqlite) return;
  const auto found = y.voucher_columns.find(schema::kVoucherDate);
  if (found == y.voucher_columns.end()) return;
  const std::string type = support::AsciiLowered(found->second);
  if (type.rfind("date", 0) == 0 || type.rfind("timestamp", 0) == 0) return;
  warnings.push_back(y.vouchers + ".credence_date is of type " + found->second +
                     ": the statements then compare the dates as text, and a date not written "
                     "yyyy-mm-dd falls outside its period; declare the column DATE or TIMESTAMP");
}

// ---- The books as the checks read them ----

// One year whose voucher and voucher-line tables exist, with the stored names of its tables (the
// subject table's may be empty).
struct YearNames {
  int year = 0;
  std::string lines, vouchers, subjects;
};

// What the checks read: the catalog, the tables it lists and the years among them.
struct Books {
  data::Catalog& catalog;
  bool sqlite = false;
  std::set<std::string> lower_tables;  // every table, in lower case
  YearTables years;                    // every year with a table of its own
  std::vector<YearNames> complete;     // the years whose figures can be asked for, in order
  // The full indexes of each table that a recommendation names, as the index check read them.
  std::map<std::string, std::vector<CatalogIndex>> indexes;
};

// The stored name of the table of a year with `suffix`; empty when the year has none.
std::string StoredName(const std::map<std::string, std::string>& names, const char* suffix) {
  const auto it = names.find(support::AsciiLowered(suffix));
  return it == names.end() ? std::string() : it->second;
}

// Lists the tables and finds the years among them.
Books ReadBooks(data::Catalog& catalog) {
  Books books{catalog, IsSqlite(catalog.driver_name()), {}, {}, {}, {}};
  const std::vector<std::string> tables = catalog.Tables();
  for (const std::string& table : tables) books.lower_tables.insert(support::AsciiLowered(table));
  books.years = FindYearTables(tables);
  for (const auto& [year, names] : books.years) {
    YearNames y{year, StoredName(names, schema::kVoucherLineSuffix),
                StoredName(names, schema::kVoucherSuffix),
                StoredName(names, schema::kSubjectSuffix)};
    if (!y.lines.empty() && !y.vouchers.empty()) books.complete.push_back(std::move(y));
  }
  return books;
}

// ---- The checks, in the order the report gives their findings ----

// SQLite: a voucher table whose credence_id is not its rowid makes every join search an index.
void WarnAboutVoucherKey(Books& books, const YearNames& y, DoctorReport& report) {
  if (!books.sqlite) return;
  bool rowid_key = false;
  for (const data::CatalogColumn& column : books.catalog.Columns(y.vouchers)) {
    rowid_key =
        rowid_key || (support::AsciiLowered(column.name) == schema::kVoucherId &&
                      support::AsciiLowered(column.type) == "integer" && column.primary_key == 1);
  }
  if (!rowid_key) {
    report.warnings.push_back(
        y.vouchers +
        ".credence_id is not the table's INTEGER PRIMARY KEY: every line's join to its "
        "voucher then searches an index; with the voucher key as the table's rowid the "
        "figure statements run about a third faster (a table definition, which the doctor "
        "cannot change)");
  }
}

// SQLite: a subject_id without TEXT affinity keeps LIKE from using an index for digits.
void WarnAboutSubjectType(Books& books, const YearNames& y, DoctorReport& report) {
  if (!books.sqlite) return;
  for (const data::CatalogColumn& column : books.catalog.Columns(y.lines)) {
    if (support::AsciiLowered(column.name) == schema::kLineSubject &&
        !HasTextAffinity(column.type)) {
      report.warnings.push_back(
          y.lines + ".subject_id is declared \"" + column.type +
          "\", without TEXT affinity: SQLite then cannot use an index for a LIKE prefix "
          "that begins with a digit; declare the column TEXT");
    }
  }
}

// The recommended indexes of every year and of the code tables there are, each with the existing
// index that serves it, if one does.
void FindRecommendedIndexes(Books& books, DoctorReport& report) {
  const std::string_view driver = books.catalog.driver_name();
  std::vector<RecommendedIndex> wanted;
  for (const YearNames& y : books.complete) {
    for (RecommendedIndex& index :
         RecommendedIndexes(driver, y.lines, y.vouchers, y.subjects, false)) {
      wanted.push_back(std::move(index));
    }
  }
  for (const RecommendedIndex& index : RecommendedIndexes(driver, "", "", "", true)) {
    if (books.lower_tables.count(support::AsciiLowered(index.table)) != 0) wanted.push_back(index);
  }
  // A database whose collation is C orders text by its bytes, so there the default operator
  // class serves LIKE prefixes as text_pattern_ops does.
  const std::optional<std::string> collation = books.catalog.DatabaseCollation();
  const bool default_serves_like = collation && (*collation == "C" || *collation == "POSIX");
  for (RecommendedIndex& index : wanted) {
    auto it = books.indexes.find(index.table);
    if (it == books.indexes.end()) {
      it = books.indexes.emplace(index.table, books.catalog.Indexes(index.table)).first;
    }
    DoctorFinding finding{index, false, ""};
    for (const CatalogIndex& have : it->second) {
      if (Serves(have, index, default_serves_like)) {
        finding.present = true;
        finding.satisfied_by = have.name;
        break;
      }
    }
    report.findings.push_back(std::move(finding));
  }
}

// An index that begins with the voucher date misleads the planner (see doctor.h).
void WarnAboutDateLedIndexes(const Books& books, DoctorReport& report) {
  for (const auto& [table, indexes] : books.indexes) {
    for (const CatalogIndex& have : indexes) {
      if (!have.columns.empty() &&
          support::AsciiLowered(have.columns[0].name) == schema::kVoucherDate) {
        report.warnings.push_back("index " + have.name + " on " + table +
                                  " begins with credence_date: the planner may drive the period "
                                  "statements from the date and read every voucher of the "
                                  "period for a small subject; consider: DROP INDEX " +
                                  QuoteName(have.name));
      }
    }
  }
}

void WarnWithoutYearTables(const Books& books, DoctorReport& report) {
  if (books.years.empty()) report.warnings.push_back("no year tables (D<year>CredenceItem) found");
}

// Runs every check of bad data on every year whose voucher and voucher-line tables exist: the
// anomalies found (rows counted, those without rows left out) and the warnings on column types.
void AddDataAnomalies(Books& books, DoctorReport& report) {
  using Check = std::optional<DoctorAnomaly> (*)(const YearData&);
  static constexpr Check kChecks[] = {NullMoney,
                                      TextInNumberColumns,
                                      MoneyOnBothSides,
                                      AmountWithoutMoney,
                                      LinesWithoutVoucher,
                                      LinesOnUnknownSubjects,
                                      NullDate,
                                      NumberDate,
                                      TextDate,
                                      OpeningNotOn1900,
                                      OutsideTheYear,
                                      NullDirection,
                                      OtherDirection,
                                      LinesOfUnbalancedVouchers};
  for (const YearNames& names : books.complete) {
    YearData y;
    y.sqlite = books.sqlite;
    y.year = names.year;
    y.lines = names.lines;
    y.vouchers = names.vouchers;
    y.subjects = names.subjects;
    y.line_columns = TableColumns(books.catalog, y.lines);
    y.voucher_columns = TableColumns(books.catalog, y.vouchers);
    y.subject_columns = TableColumns(books.catalog, y.subjects);
    WarnAboutDateType(y, report.warnings);
    for (const Check check : kChecks) {
      std::optional<DoctorAnomaly> anomaly = check(y);
      if (!anomaly) continue;
      anomaly->rows = books.catalog.CountRows(anomaly->query);
      if (anomaly->rows == 0) continue;
      if (check == LinesOfUnbalancedVouchers) anomaly->what += UnbalancedTotals(books.catalog, y);
      report.anomalies.push_back(std::move(*anomaly));
    }
  }
}

// The planner's statistics of the voucher lines, which it needs to prefer the subject prefix.
void CheckStatistics(Books& books, DoctorReport& report) {
  std::vector<std::string> lines;
  for (const auto& [year, names] : books.years) {
    const std::string table = StoredName(names, schema::kVoucherLineSuffix);
    if (!table.empty()) lines.push_back(table);
  }
  report.needs_analyze = books.catalog.MissingStatistics(lines);
}

// The planner's cost of reading a page out of order. Its default (4) is for spinning disks;
// with it PostgreSQL joins a small subject's lines by hashing the whole voucher table instead
// of probing the voucher index once per line, several times slower on books that are held in
// memory or on SSD. It is the database's setting to choose, so it is only advice.
void AdviseOnRandomPageCost(Books& books, DoctorReport& report) {
  const std::optional<std::string> cost = books.catalog.ServerSetting("random_page_cost");
  if (!cost) return;
  double value = 0;
  const auto [end, ec] = std::from_chars(cost->data(), cost->data() + cost->size(), value);
  if (ec != std::errc() || value < 2) return;
  report.warnings.push_back(
      "random_page_cost is " + *cost +
      ", a setting for spinning disks; for books held in memory or on SSD, \"ALTER DATABASE " +
      QuoteName(books.catalog.DatabaseName()) +
      " SET random_page_cost = 1.1\" lets a small subject's vouchers be found by index");
}

// Where the server stands: a primary, or a standby with its replay and what it means for a
// report read there. The time since the last replayed transaction is no lag by itself: it grows
// as well while the primary commits nothing, so WAL received and not yet replayed is said apart.
void PrintReplication(const data::CatalogReplication& replication, std::ostream& out) {
  if (!replication.standby) {
    out << "server   primary -- reports read the books as committed\n";
    return;
  }
  out << "server   standby (hot standby, read-only) -- WAL received up to "
      << (replication.received.empty() ? "(none streamed)" : replication.received)
      << ", replayed up to " << replication.replayed;
  if (replication.bytes_to_replay > 0) {
    out << " (" << replication.bytes_to_replay << " bytes received wait to be replayed)\n";
  } else {
    out << " (everything received is replayed)\n";
  }
  if (replication.last_replayed_commit.empty()) {
    out << "         no transaction replayed since the standby started\n";
  } else {
    out << "         last replayed transaction committed " << replication.last_replayed_commit;
    if (replication.seconds_since_last_replayed_commit) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f",
                    *replication.seconds_since_last_replayed_commit);
      out << ", " << seconds << " s ago (this grows too while the primary commits nothing)";
    }
    out << "\n";
  }
  out << "note: a report from a standby is as of its last replayed transaction: what the primary "
         "committed after it is not in the figures yet\n";
}

}  // namespace

std::vector<RecommendedIndex> RecommendedIndexes(std::string_view driver,
                                                 const std::string& voucher_line_table,
                                                 const std::string& voucher_table,
                                                 const std::string& subject_table,
                                                 bool with_code_tables) {
  const bool sqlite = IsSqlite(driver);
  std::vector<RecommendedIndex> indexes;
  const std::string lines = voucher_line_table;
  if (sqlite) {
    indexes.push_back({lines,
                       "tw_" + lines + "_subject_like",
                       {{schema::kLineSubject, "NOCASE"},
                        {schema::kVoucherId, ""},
                        {schema::kDebitMoney, ""},
                        {schema::kCreditMoney, ""}},
                       {},
                       "subject prefix (LIKE is case-insensitive, so NOCASE), sums read from the "
                       "index"});
    indexes.push_back({lines,
                       "tw_" + lines + "_subject",
                       {{schema::kLineSubject, ""}, {schema::kVoucherId, ""}},
                       {},
                       "subject code by equality (the carry-down exclusion)"});
    indexes.push_back(
        {voucher_table,
         "tw_" + voucher_table + "_id",
         {{schema::kVoucherId, ""}, {schema::kVoucherNo, ""}, {schema::kVoucherDate, ""}},
         {},
         "join from a line to its voucher, number and date read from the index"});
  } else {
    indexes.push_back({lines,
                       "tw_" + lines + "_subject",
                       {{schema::kLineSubject, "text_pattern_ops"}, {schema::kVoucherId, ""}},
                       {schema::kDebitMoney, schema::kCreditMoney},
                       "subject prefix and subject equality, sums read from the index"});
    indexes.push_back({voucher_table,
                       "tw_" + voucher_table + "_id",
                       {{schema::kVoucherId, ""}},
                       {schema::kVoucherNo, schema::kVoucherDate},
                       "join from a line to its voucher, number and date read from the index"});
  }
  if (!subject_table.empty()) {
    indexes.push_back({subject_table,
                       "tw_" + subject_table + "_code",
                       {{schema::kSubjectCode, ""}},
                       {},
                       "subject lookup by code"});
  }
  if (with_code_tables) {
    for (const char* table : {schema::kProjectTable, schema::kDepartmentTable,
                              schema::kCompanyTable, schema::kGoodsTable}) {
      indexes.push_back({table,
                         std::string("tw_") + table + "_code",
                         {{schema::kCodeColumn, ""}},
                         {},
                         "code lookups of the dimension filters"});
    }
  }
  return indexes;
}

std::string CreateIndexStatement(std::string_view driver, const RecommendedIndex& index) {
  std::string sql =
      "CREATE INDEX " + QuoteName(index.name) + " ON " + QuoteName(index.table) + " (";
  for (size_t i = 0; i < index.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += index.columns[i].name;
    if (!index.columns[i].collation.empty()) {
      sql += (IsSqlite(driver) ? " COLLATE " : " ") + index.columns[i].collation;
    }
  }
  sql += ")";
  if (!index.include.empty()) {
    sql += " INCLUDE (";
    for (size_t i = 0; i < index.include.size(); ++i) sql += (i > 0 ? ", " : "") + index.include[i];
    sql += ")";
  }
  return sql;
}

std::vector<std::string> RecommendedIndexStatements(std::string_view driver, int year) {
  // PostgreSQL folds the unquoted names the books are created with to lower case.
  auto name = [&](const char* suffix) {
    const std::string table = schema::YearTable(year, suffix);
    return IsSqlite(driver) ? table : support::AsciiLowered(table);
  };
  std::vector<std::string> statements;
  for (const RecommendedIndex& index :
       RecommendedIndexes(driver, name(schema::kVoucherLineSuffix), name(schema::kVoucherSuffix),
                          name(schema::kSubjectSuffix), true)) {
    statements.push_back(CreateIndexStatement(driver, index));
  }
  return statements;
}

int DoctorReport::missing() const {
  return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                        [](const DoctorFinding& f) { return !f.present; })) +
         (needs_analyze ? 1 : 0);
}

DoctorReport Diagnose(data::Catalog& catalog) {
  DoctorReport report;
  Books books = ReadBooks(catalog);
  for (const YearNames& y : books.complete) {
    WarnAboutVoucherKey(books, y, report);
    WarnAboutSubjectType(books, y, report);
  }
  FindRecommendedIndexes(books, report);
  WarnAboutDateLedIndexes(books, report);
  WarnWithoutYearTables(books, report);
  AddDataAnomalies(books, report);
  CheckStatistics(books, report);
  AdviseOnRandomPageCost(books, report);
  report.replication = catalog.Replication();
  return report;
}

DoctorReport Diagnose(data::Connection& connection) {
  return Diagnose(*data::CatalogOf(connection));
}

void PrintDoctorReport(const DoctorReport& report, std::string_view driver, std::ostream& out) {
  if (report.replication) PrintReplication(*report.replication, out);
  for (const DoctorFinding& finding : report.findings) {
    std::string columns;
    for (const IndexColumn& column : finding.index.columns) {
      columns += (columns.empty() ? "" : ", ") + column.name +
                 (column.collation.empty() ? "" : " " + column.collation);
    }
    out << (finding.present ? "ok       " : "MISSING  ") << finding.index.table << " (" << columns
        << ")";
    if (finding.present) out << " by " << finding.satisfied_by;
    out << " -- " << finding.index.reason << "\n";
  }
  if (report.needs_analyze) {
    out << "MISSING  statistics -- the planner needs them to prefer the subject prefix range\n";
  }
  for (const std::string& warning : report.warnings) out << "warning: " << warning << "\n";
  for (const DoctorAnomaly& anomaly : report.anomalies) {
    out << "ANOMALY  " << anomaly.table << ", " << anomaly.rows
        << (anomaly.rows == 1 ? " row: " : " rows: ") << anomaly.what << " -- " << anomaly.effect
        << "\n         " << anomaly.query << "\n";
  }
  if (report.missing() > 0) {
    out << "\n-- statements that would create what is missing (nothing was created):\n";
    if (report.replication && report.replication->standby) {
      out << "-- run them on the primary: a standby cannot create anything, and gets them by "
             "replication\n";
    }
    for (const DoctorFinding& finding : report.findings) {
      if (!finding.present) out << CreateIndexStatement(driver, finding.index) << ";\n";
    }
    out << "ANALYZE;\n";
  } else {
    out << "every recommended index is present\n";
  }
  if (report.anomalies.empty()) out << "no anomaly in the data\n";
}

int RunDoctor(const std::string& connection_string, std::ostream& out, std::ostream& err) {
  try {
    const std::unique_ptr<data::Catalog> catalog = data::OpenCatalog(connection_string);
    const DoctorReport report = Diagnose(*catalog);
    PrintDoctorReport(report, catalog->driver_name(), out);
    return (report.missing() > 0 ? 1 : 0) | (report.anomalies.empty() ? 0 : 4);
  } catch (const CaughtError& error) {
    err << "tallyweave doctor: " << error.Description << "\n";
    return 2;
  }
}

}  // namespace tallyweave::tool
