// The accounting database as the library reads it: the names of its tables and columns, in one
// place. Year tables are "D" + year + suffix; the database matches names without regard to
// letter case, so "D2007Subject" and "D2007subject" name the same table.
#ifndef TALLYWEAVE_DATA_SCHEMA_H_
#define TALLYWEAVE_DATA_SCHEMA_H_

#include <cstdint>
#include <string>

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

// Voucher-line table. lender_money holds the DEBIT amount, debit_money the CREDIT amount.
inline constexpr const char* kLineSubject = "subject_id";
inline constexpr const char* kDebitMoney = "lender_money";
inline constexpr const char* kCreditMoney = "debit_money";
inline constexpr const char* kQuantity = "amount";
inline constexpr const char* kOriginalAmount = "[原始金额]";
inline constexpr const char* kCurrency = "[外币]";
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

// Carry-down rules and settings.
inline constexpr const char* kCarryDownTable = "carrydown";
inline constexpr const char* kSettingsTable = "sys_setting";
inline constexpr const char* kCashSubjectsSetting = "现金科目";

// The subject names of the fallback cash-subject list.
inline constexpr const char* kCashName = "现金";
inline constexpr const char* kBankName = "银行存款";
inline constexpr const char* kOtherFundsName = "其他货币资金";

}  // namespace tallyweave::schema

#endif  // TALLYWEAVE_DATA_SCHEMA_H_
