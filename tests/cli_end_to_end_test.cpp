// The command from end to end on fresh demo books: both example templates filled, the balance
// sheet balancing in both columns, the income statement's year-to-date column adding up its
// months, and the value and batch commands on the same books.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cmath>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tallyweave/report_data_type.h"
#include "tallyweave/version.h"
#include "test_support.h"

namespace tallyweave {
namespace {

using testing::RunTallyweave;

using ::testing::HasSubstr;
using Json = nlohmann::json;

class EndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    books_ = dir_->File("books.db");
    ASSERT_EQ(Run("demo-db '" + books_ + "' --lines 8000"), 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  // Runs the command with `arguments`; its exit status, standard output in `out`.
  static int Run(const std::string& arguments, std::string* out = nullptr,
                 std::string* err = nullptr, const std::string& input = "") {
    const testing::CommandResult result = RunTallyweave(*dir_, arguments, input);
    if (out) *out = result.out;
    if (err) *err = result.err;
    return result.status;
  }

  // The template filled as JSON rows.
  static Json Fill(const std::string& name, const std::string& months) {
    std::string out;
    std::string err;
    EXPECT_EQ(Run(fmt::format("fill '{}/{}' --db '{}' --year 2024 --months {} --format json",
                              TW_EXAMPLES_DIR, name, books_, months),
                  &out, &err),
              0)
        << err;
    EXPECT_EQ(err, "");  // no warnings
    return Json::parse(out);
  }

  // The figure in `column` of the row whose cell `label_column` is `label`.
  static double Figure(const Json& rows, size_t label_column, const std::string& label,
                       size_t column) {
    for (const Json& row : rows) {
      if (row.size() > column && row[label_column] == label) {
        EXPECT_TRUE(row[column].is_number()) << label;
        return row[column].is_number() ? row[column].get<double>() : NAN;
      }
    }
    ADD_FAILURE() << "no row " << label;
    return NAN;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string books_;
};

TEST_F(EndToEndTest, BalanceSheetBalancesInBothColumns) {
  for (const char* months : {"3", "7", "12"}) {
    const Json rows = Fill("balance_sheet.csv", months);
    for (const size_t column : {2u, 3u}) {
      const double assets = Figure(rows, 0, "资产总计", column);
      const double claims = Figure(rows, 4, "负债和所有者权益（或股东权益）总计", column + 4);
      EXPECT_GT(assets, 1e6) << months;
      EXPECT_NEAR(assets, claims, 1e-6) << "month " << months << " column " << column;
      EXPECT_NEAR(
          Figure(rows, 0, "流动资产合计", column) + Figure(rows, 0, "非流动资产合计", column),
          assets, 1e-6);
      EXPECT_NEAR(
          Figure(rows, 4, "负债合计", column + 4) + Figure(rows, 4, "所有者权益合计", column + 4),
          claims, 1e-6);
    }
    // The opening column is the same whatever the month.
    EXPECT_NEAR(Figure(rows, 0, "资产总计", 3),
                Figure(Fill("balance_sheet.csv", "1"), 0, "资产总计", 3), 1e-6);
  }
}

TEST_F(EndToEndTest, IncomeStatementYearToDateAddsUpItsMonths) {
  const Json march = Fill("income_statement.csv", "3");
  std::vector<Json> months;
  for (const char* m : {"1", "2", "3"}) months.push_back(Fill("income_statement.csv", m));
  for (size_t r = 1; r < march.size(); ++r) {
    if (march[r][1] == "") continue;  // a row of check formulas, which has no figure
    const std::string label = march[r][0];
    double sum = 0;
    for (const Json& month : months) sum += Figure(month, 0, label, 2);
    EXPECT_NEAR(Figure(march, 0, label, 3), sum, 1e-6) << label;
  }
  const double revenue = Figure(march, 0, "一、营业收入", 3);
  EXPECT_GT(revenue, 0);
  // Operating profit is revenue less the costs and expenses, plus investment income.
  const double operating = revenue - Figure(march, 0, "减：营业成本", 3) -
                           Figure(march, 0, "税金及附加", 3) - Figure(march, 0, "销售费用", 3) -
                           Figure(march, 0, "管理费用", 3) - Figure(march, 0, "财务费用", 3) -
                           Figure(march, 0, "资产减值损失", 3) +
                           Figure(march, 0, "加：投资收益（损失以“-”号填列）", 3);
  EXPECT_NEAR(Figure(march, 0, "二、营业利润（亏损以“-”号填列）", 3), operating, 1e-6);

  // The year's net profit is what the year-end voucher moves from 本年利润 to 利润分配, which also
  // gave the year's dividends (debited to 410402 应付现金股利).
  const Json december = Fill("income_statement.csv", "12");
  const Json balance = Fill("balance_sheet.csv", "12");
  const double retained_growth =
      Figure(balance, 4, "未分配利润", 6) - Figure(balance, 4, "未分配利润", 7);
  std::string dividends;
  ASSERT_EQ(
      Run("value --db '" + books_ + "' --year 2024 --subject 410402 --type 借方 --months 1-12",
          &dividends),
      0);
  EXPECT_GT(std::stod(dividends), 0);
  EXPECT_NEAR(Figure(december, 0, "四、净利润（净亏损以“-”号填列）", 3),
              retained_growth + std::stod(dividends), 1e-6);
}

// A text for the shell, between single quotes.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// --brackets takes the two date delimiters only: any other text is wrong usage (exit 2) before
// anything runs, in every subcommand that has the flag; "#" gives the figures of "'".
TEST_F(EndToEndTest, BracketsTakeOnlyTheDateDelimiters) {
  const std::string value =
      "value --db '" + books_ + "' --year 2024 --subject 1002 --type 本期 --months 3";
  std::string quoted;
  std::string hashed;
  ASSERT_EQ(Run(value + " --brackets \"'\"", &quoted), 0);
  ASSERT_EQ(Run(value + " --brackets '#'", &hashed), 0);
  EXPECT_EQ(hashed, quoted);
  EXPECT_NE(quoted, "0.0000\n");

  const std::string commands[] = {
      value,
      "batch --db '" + books_ + "' --year 2024",
      fmt::format("fill '{}/balance_sheet.csv' --db '{}' --year 2024 --months 12", TW_EXAMPLES_DIR,
                  books_),
  };
  const std::string refused[] = {
      "",
      "''",
      "0 and (select count(*) from sqlite_master where name like 'sys%')>0 --",
      "0 and (select count(*) from sqlite_master where name like 'zzz%')>0 --",
      "' or 1=1 --",
  };
  for (const std::string& command : commands) {
    for (const std::string& brackets : refused) {
      SCOPED_TRACE(command + " --brackets " + brackets);
      std::string out;
      std::string err;
      EXPECT_EQ(Run(command + " --brackets " + ShellQuoted(brackets), &out, &err,
                    R"({"Sid":"1002","rdt":"本期","M1":3,"M2":3})"
                    "\n"),
                2);
      EXPECT_EQ(out, "");
      EXPECT_THAT(err, HasSubstr("the date delimiter must be ' or #"));
    }
  }
}

TEST_F(EndToEndTest, ValueAndBatchGiveTheSameFigures) {
  std::string value;
  std::string err;
  ASSERT_EQ(Run("value --db '" + books_ +
                    "' --year 2024 --subject 1001+1002+1012 --type 期末 --months 1-12 --explain",
                &value, &err),
            0);
  EXPECT_THAT(value, ::testing::MatchesRegex("[0-9]+\\.[0-9]{4}\n"));
  // --explain shows every statement and what it read.
  EXPECT_THAT(err, HasSubstr("-- statement 1\n"));
  EXPECT_THAT(err, HasSubstr("like '1012%'"));
  EXPECT_THAT(err, HasSubstr("-- read 1 row\n"));

  std::string out;
  ASSERT_EQ(Run("batch --db '" + books_ + "' --year 2024", &out, &err,
                "{\"Sid\":\"1001+1002+1012\",\"rdt\":\"期末\",\"M1\":1,\"M2\":12}\n"
                "{\"Sid\":\"1001\",\"rdt\":8,\"M1\":1,\"M2\":12}\n"),
            0);
  std::istringstream lines(out);
  std::string first;
  std::string second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(Json::parse(first)["value"], value.substr(0, value.size() - 1));
  EXPECT_NE(Json::parse(second)["value"], "0.0000");  // cash received through the setting
  EXPECT_EQ(Run("batch --db '" + dir_->File("none.db") + "' --year 2024"), 1);
}

// Each flag of `value` reaches the parameter that the batch key of the same name sets.
TEST_F(EndToEndTest, ValueFlagsSetTheSameParametersAsBatchKeys) {
  struct Case {
    const char* flags;
    const char* request;
  };
  const Case cases[] = {
      {"--subject 1122 --type 期末 --months 1-12 --company KH01",
       R"({"Sid":"1122","rdt":5,"M1":1,"M2":12,"Company":"KH01"})"},
      {"--subject 600101 --type 贷方 --months 1-3 --goods G01 --quantity",
       R"({"Sid":"600101","rdt":"贷方","M1":1,"M2":3,"Goods":"G01","isQuantity":true})"},
      {"--subject 6601 --type 本期 --months 2 --department BM03 --project XM0101",
       R"({"Sid":"6601","rdt":3,"M1":2,"M2":2,"Department":"BM03","Project":"XM0101"})"},
      {"--subject 1002 --type 借方 --months 1-12 --currency USD",
       R"({"Sid":"1002","rdt":6,"M1":1,"M2":12,"ForeignCur":"USD"})"},
      {"--subject 1002 --type 借方 --months 1-12 --currency USD --fcur2rmb",
       R"({"Sid":"1002","rdt":6,"M1":1,"M2":12,"ForeignCur":"USD","isFCur2RMB":true})"},
      {"--subject 1002 --type 借方 --months 1 --from 2024-03-01 --to 2024-03-15",
       R"({"Sid":"1002","rdt":6,"M1":1,"M2":1,"Dx1":"2024-03-01","Dx2":"2024-03-15"})"},
      {"--subject 1002 --type 期末 --months 12 --report-year 2023",
       R"({"Sid":"1002","rdt":5,"M1":12,"M2":12,"YY":2023})"},
  };
  std::string input;
  for (const Case& c : cases) input += std::string(c.request) + "\n";
  std::string out;
  ASSERT_EQ(Run("batch --db '" + books_ + "' --year 2024", &out, nullptr, input), 0);
  std::istringstream answers(out);
  std::vector<std::string> seen;
  for (const Case& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(answers, line));
    const std::string expected = Json::parse(line)["value"];
    std::string value;
    ASSERT_EQ(Run("value --db '" + books_ + "' --year 2024 " + c.flags, &value), 0) << c.flags;
    EXPECT_EQ(value, expected + "\n") << c.flags;
    EXPECT_NE(expected, "0.0000") << c.flags;  // every case picks out something
    seen.push_back(expected);
  }
  // The filters and flags change the figure: foreign amount and its local money differ.
  EXPECT_NE(seen[3], seen[4]);
}

// --version names the library's version, and the help of every command that takes --type
// names every figure type with its number.
TEST(CommandHelpTest, VersionAndEveryFigureType) {
  testing::TempDir dir;
  const testing::CommandResult version = RunTallyweave(dir, "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tallyweave " + std::string(Version()) + "\n");
  for (const char* command : {"value", "lines"}) {
    const testing::CommandResult help = RunTallyweave(dir, std::string(command) + " --help");
    EXPECT_EQ(help.status, 0) << command;
    for (int32_t number = 0; number < kReportDataTypeCount; ++number) {
      const std::string_view name = ReportDataTypeName(static_cast<ReportDataType>(number));
      EXPECT_THAT(help.out, HasSubstr(fmt::format("{} {}", number, name))) << command;
    }
    EXPECT_THAT(help.out, ::testing::Not(HasSubstr("...")));
  }
}

}  // namespace
}  // namespace tallyweave
