// The tables the books are made with (see schema.h).
#include "engine/schema.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tallyweave::schema {

namespace {

// Gives the first column whose whole name matches, case included, or end() when there is none.
// Without and InsertAfter can use the result unchecked only because they call column() first,
// which throws for a missing name.
std::vector<Column>::iterator Find(std::vector<Column>& columns, std::string_view name) {
  return std::find_if(columns.begin(), columns.end(),
                      [name](const Column& column) { return column.name == name; });
}

}  // namespace

// Finds a column by its exact name; a missing one is the caller's mistake.
Column& Table::column(std::string_view column_name) {
  const auto found = Find(columns, column_name);
  if (found == columns.end()) {
    throw std::invalid_argument("table " + name + " has no column " + std::string(column_name));
  }
  return *found;
}

// Changes the type in place, so the column keeps its position. Like the other editing methods it
// returns the table itself, so edits can be chained.
Table& Table::Retype(std::string_view column_name, std::string type) {
  column(column_name).type = std::move(type);
  return *this;
}

Table& Table::Without(std::string_view column_name) {
  // column() throws before anything is erased, so a failed call leaves the table as it was, and
  // erase never receives end().
  columns.erase(Find(columns, column(column_name).name));
  return *this;
}

Table& Table::InsertAfter(std::string_view column_name, Column added) {
  const auto at = Find(columns, column(column_name).name);
  // After the last column, at + 1 is end(), which insert accepts as an append. The insertion may
  // move the columns, so a reference taken earlier from column() must not be used afterwards.
  columns.insert(at + 1, std::move(added));
  return *this;
}

Table& Table::Append(Column added) {
  columns.push_back(std::move(added));
  return *this;
}

Table SubjectTable(std::string name) {
  return {std::move(name),
          {{kSubjectCode, kTextType},
           {kSubjectName, kTextType},
           {kBalanceDirection, kTextType},
           {kKeepsCounterparty, kBooleanType}}};
}

Table VoucherTable(std::string name) {
  return {std::move(name),
          {{kVoucherId, kIntegerType}, {kVoucherNo, kIntegerType}, {kVoucherDate, kDateType}}};
}

Table VoucherLineTable(std::string name) {
  return {std::move(name),
          {{kVoucherId, kIntegerType},
           {kLineSubject, kTextType},
           {kDebitMoney, kNumberType},
           {kCreditMoney, kNumberType},
           {kQuantity, kNumberType},
           {kOriginalAmount, kNumberType},
           {kCurrency, kTextType},
           {kProjectColumn, kTextType},
           {kDepartmentColumn, kTextType},
           {kCompanyColumn, kTextType},
           {kGoodsColumn, kTextType}}};
}

// The voucher table and the line table both carry kVoucherId. The tables are built afresh on each
// call, so editing one result leaves later ones unaffected.
std::vector<Table> YearTables(int year) {
  return {SubjectTable(YearTable(year, kSubjectSuffix)),
          VoucherTable(YearTable(year, kVoucherSuffix)),
          VoucherLineTable(YearTable(year, kVoucherLineSuffix))};
}

Table CodeTable(std::string name) {
  return {std::move(name), {{kCodeColumn, kTextType}, {kNodeColumn, kTextType}}};
}

// The four tables differ in name only, as CodeTable gives each the same two text columns.
std::vector<Table> CodeTables() {
  return {CodeTable(kProjectTable), CodeTable(kDepartmentTable), CodeTable(kCompanyTable),
          CodeTable(kGoodsTable)};
}

Table CarryDownTable() {
  return {kCarryDownTable, {{kCarryDownFrom, kTextType}, {kCarryDownTo, kTextType}}};
}

Table SettingsTable() {
  return {kSettingsTable, {{kSettingName, kTextType}, {kSettingValue, kTextType}}};
}

// Names are written as they are, unquoted: both databases take the Chinese names so, and
// PostgreSQL folds the ASCII ones to lower case, which is how the statements' names reach it.
std::string CreateTableStatement(const Table& table) {
  std::string sql = "CREATE TABLE " + table.name + " (";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    // The separator goes before every column but the first, so columns a and b of types T and U
    // give "(a T, b U)" with no trailing comma.
    if (i > 0) sql += ", ";
    sql += table.columns[i].name + " " + table.columns[i].type;
  }
  return sql + ")";
}

}  // namespace tallyweave::schema
