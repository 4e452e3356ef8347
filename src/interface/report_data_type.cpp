// Name and number lookups of the two enumerations.
#include "tallyweave/report_data_type.h"

#include <array>
#include <charconv>

namespace tallyweave {
namespace {

constexpr std::array<std::string_view, kReportDataTypeCount> kReportNames = {
    "年初", "期初", "本月", "本期", "累计", "期末",     "借方",    "贷方",
    "流入", "流出", "采购", "销售", "领用", "结存",     "库存",    "进库",
    "出库", "单据", "工资", "借余", "贷余", "年初借余", "年初贷余"};

constexpr std::array<std::string_view, kStockDataTypeCount> kStockNames = {
    "默认", "货款", "税金", "价税", "成本", "数量", "毛利", "费用", "净货", "折前"};

template <size_t N>
std::string_view NameOf(const std::array<std::string_view, N>& names, int32_t value) {
  if (value < 0 || value >= static_cast<int32_t>(N)) return {};
  return names[static_cast<size_t>(value)];
}

// The index of a member given by name or by its decimal number; -1 when it is neither.
template <size_t N>
int32_t IndexOf(const std::array<std::string_view, N>& names, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<int32_t>(i);
  }
  int32_t number = -1;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), last, number);
  if (text.empty() || ec != std::errc() || ptr != last) return -1;
  return number >= 0 && number < static_cast<int32_t>(N) ? number : -1;
}

}  // namespace

// The member name, for display and for writing requests back out.
std::string_view ReportDataTypeName(ReportDataType type) {
  return NameOf(kReportNames, static_cast<int32_t>(type));
}

std::string_view StockDataTypeName(StockDataType type) {
  return NameOf(kStockNames, static_cast<int32_t>(type));
}

// Reads a type from a command line or batch line, which may give the name or the number.
std::optional<ReportDataType> ParseReportDataType(std::string_view name_or_number) {
  const int32_t index = IndexOf(kReportNames, name_or_number);
  if (index < 0) return std::nullopt;
  return static_cast<ReportDataType>(index);
}

std::optional<StockDataType> ParseStockDataType(std::string_view name_or_number) {
  const int32_t index = IndexOf(kStockNames, name_or_number);
  if (index < 0) return std::nullopt;
  return static_cast<StockDataType>(index);
}

}  // namespace tallyweave
