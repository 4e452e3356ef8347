// What the books say of themselves: a setting of sys_setting (the server's report headings name
// the company by one) and the chart of a year, each without a figure; on every backend.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_books.h"

namespace tallyweave::testing {
namespace {

class BooksSelfTest : public EngineTest {};

TEST_P(BooksSelfTest, ASettingIsItsValueOrNothing) {
  Dev& dev = books().dev();
  Connection& connection = *books().connection();
  CaughtError error;
  EXPECT_EQ(dev.GetBooksSetting(connection, "现金科目", &error), "1001 现金");
  EXPECT_EQ(error.Number, 0);
  // A name of no setting, one that is markup or a statement's end: nothing, and no fault.
  for (const std::string name : {"公司名称", "x' or '1'='1", "'; drop table sys_setting; --"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dev.GetBooksSetting(connection, name, &error), std::nullopt);
    EXPECT_EQ(error.Number, 0);
  }
  EXPECT_EQ(dev.GetBooksSetting(connection, "现金科目"), "1001 现金");  // the table is still there
  // Books without the settings table have no setting.
  books().books().Run("DROP TABLE sys_setting");
  EXPECT_EQ(dev.GetBooksSetting(connection, "现金科目", &error), std::nullopt);
  EXPECT_EQ(error.Number, 0);
  EXPECT_TRUE(warnings_.messages.empty());
}

TEST_P(BooksSelfTest, TheChartIsTheTrialBalancesRows) {
  Dev& dev = books().dev();
  Connection& connection = *books().connection();
  TrialBalanceOptions options;
  options.M1 = 1;
  options.M2 = 12;
  const std::optional<TrialBalance> tb = dev.GetTrialBalance(connection, options);
  ASSERT_TRUE(tb.has_value());
  const std::optional<std::vector<ChartEntry>> chart = dev.GetChart(connection);
  ASSERT_TRUE(chart.has_value());
  ASSERT_EQ(chart->size(), tb->rows.size());
  for (size_t i = 0; i < chart->size(); ++i) {
    const ChartEntry& entry = (*chart)[i];
    const TrialBalanceRow& row = tb->rows[i];
    SCOPED_TRACE(row.code);
    EXPECT_EQ(entry.code, row.code);
    EXPECT_EQ(entry.name, row.name);
    EXPECT_EQ(entry.side, row.side);
    EXPECT_EQ(entry.level, row.level);
    EXPECT_EQ(entry.parent, row.parent);
    EXPECT_EQ(entry.has_children, row.has_children);
  }
  // A year without tables has no chart, and says so.
  CaughtError error;
  EXPECT_EQ(dev.GetChart(connection, 1999, &error), std::nullopt);
  EXPECT_EQ(error.Number, error_number::kNoSuchObject);
  EXPECT_TRUE(warnings_.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, BooksSelfTest, ::testing::ValuesIn(EngineParams()),
                         EngineParamName);

}  // namespace
}  // namespace tallyweave::testing
