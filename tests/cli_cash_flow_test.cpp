// The example cash-flow statement on demo books: for every month range 1 to M, the net increase it
// reports (五、现金及现金等价物净增加额), in the period column and the year-to-date column, is the
// change of the cash subjects' balance (货币资金, 1001+1002+1012) over that range, and its closing
// row is their closing balance; its lines of sales, purchases, wages, taxes, investing and
// financing all carry money on these books.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "test_support.h"

namespace tallyweave::testing {
namespace {

constexpr const char* kCash = "1001+1002+1012";

class CashFlowStatementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    books_ = dir_->File("books.db");
    const CommandResult made = RunTallyweave(*dir_, "demo-db '" + books_ + "'");
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    connection_ = Connection::Open("sqlite:" + books_);
    ASSERT_NE(connection_, nullptr);
    dev_.Create(Variant(int32_t{2024}), Variant(books_), Variant(books_));
  }

  // The statement filled for months M1 to M2: each 行次's two figures, 本期 and 本年累计.
  std::map<int, std::pair<Money, Money>> Fill(int M1, int M2) {
    const CommandResult filled = RunTallyweave(
        *dir_, fmt::format("fill '{}/cash_flow_statement.csv' --db '{}' --year 2024 --months "
                           "{}-{} --format json",
                           TW_EXAMPLES_DIR, books_, M1, M2));
    EXPECT_EQ(filled.status, 0) << filled.err;
    EXPECT_EQ(filled.err, "");
    std::map<int, std::pair<Money, Money>> lines;
    for (const nlohmann::json& row : nlohmann::json::parse(filled.out)) {
      const std::string line = row[1].get<std::string>();
      if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
      lines[std::stoi(line)] = {Money::TryFromDouble(row[2].get<double>()).value(),
                                Money::TryFromDouble(row[3].get<double>()).value()};
    }
    return lines;
  }

  Money Cash(ReportDataType rdt, int M1, int M2) {
    ReportRequest request;
    request.dCN = connection_.get();
    request.Sid = kCash;
    request.rdt = rdt;
    request.M1 = static_cast<int16_t>(M1);
    request.M2 = static_cast<int16_t>(M2);
    return dev_.GetReportData(request);
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string books_;
  WarningCapture warnings_;
  std::unique_ptr<Connection> connection_;
  Dev dev_;
};

constexpr int kNetIncrease = 31;
constexpr int kOpeningCash = 32;
constexpr int kClosingCash = 33;

// Filled for month M, the period column is month M and the year-to-date column months 1 to M;
// a range that starts later is checked once, in the period column.
TEST_F(CashFlowStatementTest, TheNetIncreaseIsTheChangeInCashForEveryMonthRange) {
  std::vector<std::pair<int, int>> ranges;
  for (int M = 1; M <= 12; ++M) ranges.emplace_back(M, M);
  ranges.emplace_back(4, 9);
  for (const auto& [M1, M2] : ranges) {
    SCOPED_TRACE(fmt::format("months {}-{}", M1, M2));
    const std::map<int, std::pair<Money, Money>> lines = Fill(M1, M2);
    ASSERT_EQ(lines.size(), 33u);
    const Money closing = Cash(ReportDataType::期末, M1, M2);
    const Money period = closing.TrySubtract(Cash(ReportDataType::期初, M1, M2)).value();
    const Money year = closing.TrySubtract(Cash(ReportDataType::期初, 1, M2)).value();
    EXPECT_EQ(lines.at(kNetIncrease).first, period);
    EXPECT_EQ(lines.at(kNetIncrease).second, year);
    EXPECT_EQ(lines.at(kClosingCash).first, closing);
    EXPECT_EQ(lines.at(kClosingCash).second, closing);
    EXPECT_EQ(lines.at(kOpeningCash).second, Cash(ReportDataType::期初, 1, 1));
  }
  EXPECT_TRUE(warnings_.messages.empty());
}

TEST_F(CashFlowStatementTest, TheDemoBooksGiveEverySectionItsMoney) {
  const std::map<int, std::pair<Money, Money>> year = Fill(1, 12);
  struct Line {
    int line;
    const char* name;
  };
  for (const Line& line : {Line{1, "销售商品、提供劳务收到的现金"},
                           {3, "收到其他与经营活动有关的现金"},
                           {5, "购买商品、接受劳务支付的现金"},
                           {6, "支付给职工以及为职工支付的现金"},
                           {7, "支付的各项税费"},
                           {8, "支付其他与经营活动有关的现金"},
                           {12, "取得投资收益收到的现金"},
                           {16, "购建固定资产、无形资产和其他长期资产支付的现金"},
                           {22, "取得借款收到的现金"},
                           {25, "偿还债务支付的现金"},
                           {26, "分配股利、利润或偿付利息支付的现金"}}) {
    EXPECT_GT(year.at(line.line).second, Money()) << line.name;
  }
  EXPECT_NE(year.at(30).second, Money()) << "汇率变动对现金及现金等价物的影响";
}

}  // namespace
}  // namespace tallyweave::testing
