// The two enumerations of the component: ReportDataType, the kind of figure a GetReportData
// request asks for, and StockDataType, declared for hosts only (no member takes it).
//
// Both are 32-bit; a ReportDataType variable may hold any value, and values outside 0..22 are
// accepted by GetReportData (they give the figure 0). The lookups below map member names and
// numbers for command lines and batch input.
#ifndef TALLYWEAVE_REPORT_DATA_TYPE_H_
#define TALLYWEAVE_REPORT_DATA_TYPE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace tallyweave {

enum class ReportDataType : int32_t {
  年初 = 0,       // opening balance of the year
  期初 = 1,       // balance at the start of the period
  本月 = 2,       // net movement of the period (the default)
  本期 = 3,       // the same as 本月
  累计 = 4,       // accumulated amount
  期末 = 5,       // balance at the end of the period
  借方 = 6,       // debit turnover
  贷方 = 7,       // credit turnover
  流入 = 8,       // cash inflow
  流出 = 9,       // cash outflow
  采购 = 10,      // purchases (no figure: 0)
  销售 = 11,      // sales (no figure: 0)
  领用 = 12,      // materials issued (no figure: 0)
  结存 = 13,      // stock on hand (no figure: 0)
  库存 = 14,      // inventory (no figure: 0)
  进库 = 15,      // goods received (no figure: 0)
  出库 = 16,      // goods issued (no figure: 0)
  单据 = 17,      // documents (no figure: 0)
  工资 = 18,      // wages (no figure: 0)
  借余 = 19,      // sum of positive debit balances
  贷余 = 20,      // sum of positive credit balances
  年初借余 = 21,  // the same over the opening entries
  年初贷余 = 22,  // the same over the opening entries
};

enum class StockDataType : int32_t {
  默认 = 0,
  货款 = 1,
  税金 = 2,
  价税 = 3,
  成本 = 4,
  数量 = 5,
  毛利 = 6,
  费用 = 7,
  净货 = 8,
  折前 = 9,
};

inline constexpr int kReportDataTypeCount = 23;
inline constexpr int kStockDataTypeCount = 10;

// The member name of a value ("期末" for 5); empty for values that are not members.
std::string_view ReportDataTypeName(ReportDataType type);
std::string_view StockDataTypeName(StockDataType type);

// A member from its name ("期末") or its decimal number ("5"); empty when it is neither.
[[nodiscard]] std::optional<ReportDataType> ParseReportDataType(std::string_view name_or_number);
[[nodiscard]] std::optional<StockDataType> ParseStockDataType(std::string_view name_or_number);

}  // namespace tallyweave

#endif  // TALLYWEAVE_REPORT_DATA_TYPE_H_
