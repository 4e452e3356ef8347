// Name and number lookups of ReportDataType and StockDataType.
#include "tallyweave/report_data_type.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tallyweave {
namespace {

// Checks that the values of two enums convert to their Chinese names and back, and that their
// decimal numbers parse to the same values. Each table lists the names in numeric order, so a
// position in it is the enum's number: entry 5 is 期末, and both "期末" and "5" must parse to it. The
// last test covers input that belongs to no member.
TEST(ReportDataTypeTest, EveryMemberRoundTrips) {
  const char* const names[kReportDataTypeCount] = {
      "年初", "期初", "本月", "本期", "累计", "期末",     "借方",    "贷方",
      "流入", "流出", "采购", "销售", "领用", "结存",     "库存",    "进库",
      "出库", "单据", "工资", "借余", "贷余", "年初借余", "年初贷余"};
  for (int i = 0; i < kReportDataTypeCount; ++i) {
    const auto type = static_cast<ReportDataType>(i);
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(ReportDataTypeName(type), names[i]);
    EXPECT_EQ(ParseReportDataType(names[i]), type);
    EXPECT_EQ(ParseReportDataType(std::to_string(i)), type);
  }
  EXPECT_EQ(ParseReportDataType("期末"), ReportDataType::期末);
  // Pins the last number, so that a member inserted or removed before it is noticed.
  EXPECT_EQ(static_cast<int>(ReportDataType::年初贷余), 22);
}

TEST(StockDataTypeTest, EveryMemberRoundTrips) {
  const char* const names[kStockDataTypeCount] = {"默认", "货款", "税金", "价税", "成本",
                                                  "数量", "毛利", "费用", "净货", "折前"};
  std::set<std::string> seen;
  for (int i = 0; i < kStockDataTypeCount; ++i) {
    const auto type = static_cast<StockDataType>(i);
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(StockDataTypeName(type), names[i]);
    EXPECT_EQ(ParseStockDataType(names[i]), type);
    EXPECT_EQ(ParseStockDataType(std::to_string(i)), type);
    seen.insert(names[i]);
  }
  // A name used twice would leave fewer than ten entries in the set.
  EXPECT_EQ(seen.size(), 10u);
}

TEST(ReportDataTypeTest, UnknownNamesAndNumbers) {
  // 23 is one past the last member, 22. A number outside the range gives an empty name.
  EXPECT_EQ(ReportDataTypeName(static_cast<ReportDataType>(23)), "");
  EXPECT_EQ(ReportDataTypeName(static_cast<ReportDataType>(-1)), "");
  EXPECT_EQ(StockDataTypeName(static_cast<StockDataType>(10)), "");
  // Signs, spaces, trailing letters, partial or joined names and numbers out of range all fail:
  // the whole text must match. 默认 is a name of the other enum.
  for (const char* text : {"", "23", "-1", "+5", "5 ", " 5", "05x", "期", "期末 ", "年初借",
                           "99999999999", "借余贷余", "默认"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseReportDataType(text));
  }
  for (const char* text : {"", "10", "期末", "默认 "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseStockDataType(text));
  }
  EXPECT_EQ(ParseReportDataType("05"), ReportDataType::期末);  // decimal digits
}

}  // namespace
}  // namespace tallyweave
