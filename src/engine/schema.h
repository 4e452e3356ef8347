// The accounting database as the library reads it, in one place: the names of its tables and
// columns, and the definition of the tables from which the test books and the demo books are
// made. Year tables are "D" + year + suffix; the database matches names without regard to letter
// case, so "D2007Subject" and "D2007subject" name the same table.
//
// The names are the books' own texts and are written into statements exactly as they stand here;
// within the engine only the statement writer (engine/statement_writer.h) puts them into
// statement texts. Renaming a column of the books is one edit here. Everything here is constant or
// builds values on the caller's stack; it is safe to use from any thread.
#ifndef TALLYWEAVE_ENGINE_SCHEMA_H_
#define TALLYWEAVE_ENGINE_SCHEMA_H_

#include <string>
#include <string_view>
#include <vector>

namespace tallyweave::schema {

// Suffixes of the year tables as the report value engine writes them.
inline constexpr const char* kSubjectSuffix = "Subject";
inline constexpr const char* kVoucherSuffix = "Credence";
inline constexpr const char* kVoucherLineSuffix = "CredenceItem";

// Suffixes of the year tables as Create stores them in the context.
inline constexpr const char* kContextBalanceSuffix = "balance";
inline constexpr const char* kContextSubjectSuffix = "subject";
inline constexpr const char* kContextCredenceSuffix = "credence";
inline constexpr const char* kContextCredenceItemSuffix = "credenceitem";
inline constexpr const char* kContextCredenceItemRelaSuffix = "crditemrelation";
inline constexpr const char* kContextBalanceMixSuffix = "balancemix";

// "D" + the year in decimal digits + suffix: YearTable(2007, "Subject") is "D2007Subject".
inline std::string YearTable(int year, const char* suffix) {
  return "D" + std::to_string(year) + suffix;
}

// Placeholders of the figure statements for the voucher-line and voucher tables.
inline constexpr const char* kVoucherLinePlaceholder = "@iii";
inline constexpr const char* kVoucherPlaceholder = "@kkk";

// Subject table.
inline constexpr const char* kSubjectCode = "科目代码";
inline constexpr const char* kSubjectName = "科目名称";
inline constexpr const char* kBalanceDirection = "余额方向";
inline constexpr const char* kKeepsCounterparty = "核算往来";
inline constexpr const char* kDebitDirection = "借";

// Voucher table.
inline constexpr const char* kVoucherId = "credence_id";
inline constexpr const char* kVoucherNo = "credence_no";
inline constexpr const char* kVoucherDate = "credence_date";
// The voucher's summary, which books may keep and no figure reads; the lines show it when the
// voucher table has it.
inline constexpr const char* kVoucherSummary = "摘要";

// Voucher-line table. lender_money holds the DEBIT amount, debit_money the CREDIT amount.
inline constexpr const char* kLineSubject = "subject_id";
inline constexpr const char* kDebitMoney = "lender_money";
inline constexpr const char* kCreditMoney = "debit_money";
inline constexpr const char* kQuantity = "amount";
inline constexpr const char* kOriginalAmount = "原始金额";
inline constexpr const char* kCurrency = "外币";
inline constexpr const char* kProjectColumn = "project";
inline constexpr const char* kDepartmentColumn = "dept";
inline constexpr const char* kCompanyColumn = "企业代码";
inline constexpr const char* kGoodsColumn = "货品代码";

// Code tables of the dimension filters.
inline constexpr const char* kProjectTable = "项目";
inline constexpr const char* kDepartmentTable = "部门员工";
inline constexpr const char* kCompanyTable = "企业公司";
inline constexpr const char* kGoodsTable = "货品物料";
inline constexpr const char* kCodeColumn = "代码";
inline constexpr const char* kNodeColumn = "Nodeid";

// Carry-down rules.
inline constexpr const char* kCarryDownTable = "carrydown";
inline constexpr const char* kCarryDownFrom = "fromSubject";
inline constexpr const char* kCarryDownTo = "toSubject";

// Settings, and the one entry the library reads.
inline constexpr const char* kSettingsTable = "sys_setting";
inline constexpr const char* kSettingName = "var";
inline constexpr const char* kSettingValue = "value";
inline constexpr const char* kCashSubjectsSetting = "现金科目";

// The subject names of the fallback cash-subject list.
inline constexpr const char* kCashName = "现金";
inline constexpr const char* kBankName = "银行存款";
inline constexpr const char* kOtherFundsName = "其他货币资金";

// ---- The tables the books are made with --------------------------------------------------------
//
// Each table is a name and its columns in order, with types that SQLite and PostgreSQL both
// accept (so one CREATE TABLE text serves both): TEXT, INTEGER, NUMERIC(18,4) for money and
// quantities, DATE for voucher dates, BOOLEAN for the counterparty flag. A set of books that is
// laid out differently (other types, an extra column, a column left out) edits the standard
// table before writing it, so that every name still comes from here.

inline constexpr const char* kTextType = "TEXT";
inline constexpr const char* kIntegerType = "INTEGER";
inline constexpr const char* kNumberType = "NUMERIC(18,4)";
inline constexpr const char* kDateType = "DATE";
inline constexpr const char* kBooleanType = "BOOLEAN";

struct Column {
  std::string name;
  std::string type;
};

struct Table {
  std::string name;
  std::vector<Column> columns;

  // The column of that name; throws std::invalid_argument when the table has none, so that an
  // edit naming a column the definition no longer has fails where it is made.
  Column& column(std::string_view column_name);
  // Gives a column another type (TIMESTAMP dates, a key, other money precision).
  Table& Retype(std::string_view column_name, std::string type);
  // Leaves a column out.
  Table& Without(std::string_view column_name);
  // Adds a column right after another one, or at the end.
  Table& InsertAfter(std::string_view column_name, Column added);
  Table& Append(Column added);
};

// The three tables of one year under the names given (the engine's are YearTable(year, suffix)).
Table SubjectTable(std::string name);
Table VoucherTable(std::string name);
Table VoucherLineTable(std::string name);
// The year's three tables, named as the engine names them: subjects, vouchers, voucher lines.
std::vector<Table> YearTables(int year);
// The four code tables, in the order project, department, company, goods.
std::vector<Table> CodeTables();
Table CodeTable(std::string name);
Table CarryDownTable();
Table SettingsTable();

// "CREATE TABLE name (column type, column type, ...)".
std::string CreateTableStatement(const Table& table);

}  // namespace tallyweave::schema

#endif  // TALLYWEAVE_ENGINE_SCHEMA_H_
