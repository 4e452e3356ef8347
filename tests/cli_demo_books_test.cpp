// Demo books: the layout the library reads and the bookkeeping rules every set must keep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>

#include <map>

#include "books/demo_books.h"
#include "test_support.h"

namespace tallyweave::tool {
namespace {

using ::testing::HasSubstr;
using testing::SqliteRows;
using testing::SqliteScalar;

class DemoBooksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    path_ = dir_->File("books.db");
    DemoOptions options;
    options.year = 2024;
    options.lines = 6000;
    stats_ = GenerateDemoBooks(options, *MakeSqliteSink(path_, false));
  }
  static void TearDownTestSuite() { delete dir_; }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string path_;
  static inline DemoStats stats_;
};

TEST_F(DemoBooksTest, EveryVoucherBalancesInCents) {
  for (const char* year : {"2023", "2024"}) {
    const std::string lines = fmt::format("D{}CredenceItem", year);
    EXPECT_EQ(
        SqliteScalar(path_, fmt::format("select count(*) from (select credence_id from {} group "
                                        "by credence_id having sum(round(lender_money * 100)) <> "
                                        "sum(round(debit_money * 100)))",
                                        lines)),
        "0")
        << year;
    // Money has at most two decimals, and every line carries it on one side only.
    EXPECT_EQ(
        SqliteScalar(path_, fmt::format("select count(*) from {} where abs(lender_money * 100 - "
                                        "round(lender_money * 100)) > 1e-6 or abs(debit_money * "
                                        "100 - round(debit_money * 100)) > 1e-6 or (lender_money "
                                        "<> 0 and debit_money <> 0)",
                                        lines)),
        "0")
        << year;
  }
  EXPECT_EQ(stats_.subjects, 151);
  // The newer year holds about the lines asked for.
  const int lines = std::stoi(SqliteScalar(path_, "select count(*) from D2024CredenceItem"));
  EXPECT_GT(lines, 6000);
  EXPECT_LT(lines, 6900);  // month-end vouchers come on top
}

TEST_F(DemoBooksTest, OpeningEntriesCarryTheYearBeforeAndIncomeIsClosedEveryMonth) {
  for (const char* year : {"2023", "2024"}) {
    EXPECT_EQ(
        SqliteScalar(path_, fmt::format("select count(*) || ' ' || min(credence_id) || ' ' || "
                                        "min(credence_date) from D{}Credence where credence_no = "
                                        "-1",
                                        year)),
        "1 1 1900-01-01");
    EXPECT_EQ(
        SqliteScalar(path_, fmt::format("select count(*) from D{}Credence where credence_no <> -1 "
                                        "and credence_date not like '{}-__-__'",
                                        year, year)),
        "0");
  }
  // Closing balances of 2023 per subject are the opening entries of 2024.
  const std::string closing =
      "select subject_id, sum(round(lender_money * 100) - round(debit_money * 100)) b from "
      "D2023CredenceItem group by subject_id having b <> 0 order by subject_id";
  const std::string opening =
      "select subject_id, sum(round(lender_money * 100) - round(debit_money * 100)) b from "
      "D2024CredenceItem where credence_id = 1 group by subject_id having b <> 0 order by "
      "subject_id";
  EXPECT_EQ(SqliteRows(path_, closing), SqliteRows(path_, opening));
  // Income and expense subjects hold nothing at any month end, and 4103 nothing at year end.
  for (int month = 1; month <= 12; ++month) {
    const std::string end = month == 12 ? "2025-01-01" : fmt::format("2024-{:02}-01", month + 1);
    EXPECT_EQ(SqliteScalar(path_, fmt::format("select count(*) from (select subject_id from "
                                              "D2024CredenceItem i join D2024Credence c using "
                                              "(credence_id) where subject_id like '6%' and "
                                              "credence_date < '{}' group by subject_id having "
                                              "abs(sum(lender_money - debit_money)) > 0.001)",
                                              end)),
              "0")
        << month;
  }
  EXPECT_EQ(SqliteScalar(path_,
                         "select round(sum(lender_money - debit_money), 2) from "
                         "D2024CredenceItem where subject_id = '4103'"),
            "0.0");
  // Voucher numbers start again each month and follow the dates.
  EXPECT_EQ(SqliteScalar(path_,
                         "select count(*) from (select credence_no, credence_date, "
                         "lag(credence_date) over (partition by substr(credence_date, 1, 7) "
                         "order by credence_no) previous from D2024Credence where credence_no > "
                         "0) where previous > credence_date"),
            "0");
  EXPECT_EQ(SqliteScalar(path_, "select count(*) from D2024Credence where credence_no = 1"), "12");
  // Each month has its carry-down voucher into 4103.
  EXPECT_EQ(SqliteScalar(path_,
                         "select count(distinct substr(credence_date, 6, 2)) from D2024Credence "
                         "where 摘要 = '结转损益'"),
            "12");
}

TEST_F(DemoBooksTest, SettingsRulesAndCodeTrees) {
  EXPECT_EQ(SqliteScalar(path_, "select value from sys_setting where var = '现金科目'"),
            "1001 库存现金\r\n1002 银行存款\r\n1012 其他货币资金");
  EXPECT_THAT(SqliteScalar(path_, "select fromSubject from carrydown"),
              HasSubstr("6001,6051,6111,6301,6401,6402,6403,6601,6602,6603,6711,"));
  EXPECT_EQ(SqliteScalar(path_, "select toSubject from carrydown"), "4103 本年利润");
  EXPECT_EQ(
      SqliteScalar(path_, "select group_concat(科目代码) from D2024Subject where 核算往来 = 1"),
      "1122,1123,2202,2203");
  // Every node below the top of a tree has its parent in the same table.
  for (const auto& [table, separator] : std::map<std::string, std::string>{
           {"项目", "."}, {"部门员工", "."}, {"企业公司", "|"}, {"货品物料", "|"}}) {
    for (const auto& row : SqliteRows(path_, "select Nodeid from " + table)) {
      const std::string& node = row[0];
      const size_t cut = node.rfind(separator);
      if (cut == std::string::npos) continue;
      EXPECT_EQ(SqliteScalar(path_, fmt::format("select count(*) from {} where Nodeid = '{}'",
                                                table, node.substr(0, cut))),
                "1")
          << table << " " << node;
    }
  }
  // Lines in foreign currencies carry their own amount; goods lines their quantity.
  EXPECT_EQ(SqliteScalar(path_,
                         "select group_concat(distinct 外币) from (select 外币 from "
                         "D2024CredenceItem where 外币 <> '' and 原始金额 > 0 order by 外币)"),
            "EUR,USD");
  EXPECT_NE(SqliteScalar(path_,
                         "select count(*) from D2024CredenceItem where 货品代码 <> '' and amount "
                         "> 0"),
            "0");
}

TEST_F(DemoBooksTest, IndexesServeTheFigureStatementsAndNoneLeadsWithTheDate) {
  const auto indexes =
      SqliteRows(path_, "select tbl_name, sql from sqlite_master where type = 'index'");
  std::string all;
  for (const auto& row : indexes) all += row[0] + ": " + row[1] + "\n";
  EXPECT_THAT(all, HasSubstr("D2024CredenceItem: CREATE INDEX"));
  EXPECT_THAT(all,
              HasSubstr("(subject_id COLLATE NOCASE, credence_id, lender_money, debit_money)"));
  EXPECT_THAT(all, HasSubstr("(credence_id, credence_no, credence_date)"));
  EXPECT_THAT(all, HasSubstr("企业公司: CREATE INDEX"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("(credence_date")));
}

TEST(DemoBooksFileTest, SameSeedSameBooksAndNoOverwriteWithoutForce) {
  testing::TempDir dir;
  auto fingerprint = [](const std::string& path) {
    return SqliteScalar(path,
                        "select count(*) || ' ' || sum(lender_money) || ' ' || "
                        "total(credence_id * debit_money) || ' ' || group_concat(subject_id, '') "
                        "from D2024CredenceItem");
  };
  DemoOptions options;
  options.lines = 500;
  GenerateDemoBooks(options, *MakeSqliteSink(dir.File("a.db"), false));
  GenerateDemoBooks(options, *MakeSqliteSink(dir.File("b.db"), false));
  options.seed = 2;
  GenerateDemoBooks(options, *MakeSqliteSink(dir.File("c.db"), false));
  EXPECT_EQ(fingerprint(dir.File("a.db")), fingerprint(dir.File("b.db")));
  EXPECT_NE(fingerprint(dir.File("a.db")), fingerprint(dir.File("c.db")));

  EXPECT_THROW(MakeSqliteSink(dir.File("a.db"), false), std::runtime_error);
  GenerateDemoBooks(options, *MakeSqliteSink(dir.File("a.db"), true));
  EXPECT_EQ(fingerprint(dir.File("a.db")), fingerprint(dir.File("c.db")));

  // A generation that fails leaves neither the file nor its temporary behind.
  options.year = 1800;
  EXPECT_THROW(GenerateDemoBooks(options, *MakeSqliteSink(dir.File("d.db"), false)),
               std::runtime_error);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

}  // namespace
}  // namespace tallyweave::tool
