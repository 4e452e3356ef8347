// `tallyweave lines` and batch's "lines" on demo books: the lines add up to the figure that value
// prints in every output form, book texts that look like formulas are neutralised in CSV, and
// batch lists the same lines as the json form. And `tallyweave check`, whose findings fill also
// gives: mistyped codes named with their cells, the shipped examples clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tallyweave/money.h"
#include "template/csv.h"
#include "test_support.h"

namespace tallyweave {
namespace {

using testing::RunTallyweave;

using ::testing::HasSubstr;
using Json = nlohmann::json;

Money Parse(const std::string& text) {
  const std::optional<Money> money = Money::TryFromDecimalText(text);
  EXPECT_TRUE(money.has_value()) << text;
  return money.value_or(Money());
}

class CliLinesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    books_ = dir_->File("books.db");
    ASSERT_EQ(Run("demo-db '" + books_ + "' --lines 6000"), 0);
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

  static std::string Books() { return fmt::format("--db '{}' --year 2024", books_); }

  static void Sql(const std::string& sql) { testing::RunSqlite(books_, sql); }

  static testing::TempDir* dir_;
  static std::string books_;
};

testing::TempDir* CliLinesTest::dir_ = nullptr;
std::string CliLinesTest::books_;

// The json, csv and table forms agree with value for figures of every kind of walk: a plain
// balance, a composite code, a turnover with a dimension, cash flow and positive balances.
TEST_F(CliLinesTest, EveryFormAddsUpToTheFigure) {
  for (const char* request :
       {"--subject 1002 --type 期末 --months 1-12",
        "--subject 1001+1002-2202 --type 本期 --months 3",
        "--subject 6602 --type 借方 --months 1-6 --department D01",
        "--subject 1002 --type 流出 --months 1-12", "--subject 1122 --type 借余 --months 1-12",
        "--subject 2202 --type 年初贷余 --months 1-12"}) {
    SCOPED_TRACE(request);
    std::string value;
    ASSERT_EQ(Run(fmt::format("value {} {}", Books(), request), &value), 0);
    value.pop_back();  // the line break

    std::string out;
    ASSERT_EQ(Run(fmt::format("lines {} {} --format json", Books(), request), &out), 0);
    const Json json = Json::parse(out);
    EXPECT_EQ(json["value"], value);
    Money sum;
    for (const Json& line : json["lines"]) sum = *sum.TryAdd(Parse(line["amount"]));
    EXPECT_EQ(sum.ToString(), value);

    ASSERT_EQ(Run(fmt::format("lines {} {} --format csv", Books(), request), &out), 0);
    std::string error;
    const std::optional<tallyweave::templates::CsvRecords> records =
        tallyweave::templates::ParseCsv(out, &error);
    ASSERT_TRUE(records) << error;
    ASSERT_EQ(records->front().back(), "amount");
    EXPECT_EQ(records->size(), json["lines"].size() + 1);
    Money csv_sum;
    for (size_t r = 1; r < records->size(); ++r) {
      csv_sum = *csv_sum.TryAdd(Parse((*records)[r].back()));
    }
    EXPECT_EQ(csv_sum.ToString(), value);

    ASSERT_EQ(Run(fmt::format("lines {} {} --format table", Books(), request), &out), 0);
    // The table's total, its digits grouped by threes.
    std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_THAT(last, ::testing::StartsWith("total"));
    last.erase(std::remove(last.begin(), last.end(), ','), last.end());
    EXPECT_THAT(last, ::testing::EndsWith(" " + value + "\n"));
  }
}

// The table for reading: the opening voucher as 期初 without its date of 1900, amounts grouped
// by threes, and no column that no line fills (these lines carry no dimension).
TEST_F(CliLinesTest, TheTableShowsTheOpeningVoucherAndGroupedAmounts) {
  std::string out;
  ASSERT_EQ(
      Run(fmt::format("lines {} --subject 100201 --type 期末 --months 1 --format table", Books()),
          &out),
      0);
  const std::string heading = out.substr(0, out.find('\n'));
  EXPECT_THAT(heading, HasSubstr("credence_no"));
  for (const char* unused :
       {"project", "department", "company", "goods", "currency", "group", "balance"}) {
    EXPECT_THAT(heading, ::testing::Not(HasSubstr(unused)));
  }
  const std::string first = out.substr(out.find('\n', out.find('\n') + 1) + 1);
  EXPECT_THAT(
      first.substr(0, first.find('\n')),
      ::testing::MatchesRegex("1 +期初 +期初余额 +100201 .* [0-9]{1,3}(,[0-9]{3})*\\.[0-9]{4}"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("1900-01-01")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr(" -1 ")));
  // CSV keeps every column and the voucher as the books have it.
  ASSERT_EQ(
      Run(fmt::format("lines {} --subject 100201 --type 期末 --months 1 --format csv", Books()),
          &out),
      0);
  EXPECT_THAT(out, HasSubstr(",project,department,"));
  EXPECT_THAT(out, HasSubstr(",-1,1900-01-01,"));
}

// A summary that a spreadsheet would take for a formula is written with a leading apostrophe;
// a negative amount is a number and stays as it is.
TEST_F(CliLinesTest, CsvNeutralisesFormulasInBookTexts) {
  // The first two vouchers of the year with a cash line.
  const std::string cash_voucher =
      "(SELECT credence_id FROM D2024CredenceItem WHERE subject_id LIKE '1001%' AND credence_id > "
      "1 "
      "ORDER BY credence_id LIMIT 1 OFFSET {})";
  Sql(fmt::format(
      "UPDATE D2024Credence SET 摘要 = '=HYPERLINK(\"http://x\")' WHERE credence_id = {}",
      fmt::format(fmt::runtime(cash_voucher), 0)));
  Sql(fmt::format("UPDATE D2024Credence SET 摘要 = '@SUM(A1)' WHERE credence_id = {}",
                  fmt::format(fmt::runtime(cash_voucher), 1)));
  std::string out;
  ASSERT_EQ(Run("lines " + Books() + " --subject 1001 --type 期末 --months 1 --format csv", &out),
            0);
  EXPECT_THAT(out, HasSubstr(",\"'=HYPERLINK(\"\"http://x\"\")\","));
  EXPECT_THAT(out, HasSubstr(",'@SUM(A1),"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr(",=HYPERLINK")));
  EXPECT_THAT(out, HasSubstr(",-1,"));  // the opening voucher's number
  EXPECT_THAT(out, ::testing::ContainsRegex(",-[0-9]+\\.[0-9]{4}\r\n"));
}

// batch answers a request with "lines": true with the lines of `lines --format json`, alone and
// together.
TEST_F(CliLinesTest, BatchListsTheSameLines) {
  const std::string request = "--subject 1001+1002 --type 期末 --months 1-2";
  std::string out;
  ASSERT_EQ(Run(fmt::format("lines {} {} --format json", Books(), request), &out), 0);
  const Json expected = Json::parse(out);
  const std::string input =
      "{\"Sid\":\"1001+1002\",\"rdt\":\"期末\",\"M1\":1,\"M2\":2,\"lines\":true}\n"
      "{\"Sid\":\"1001\",\"rdt\":\"期末\",\"M1\":1,\"M2\":2}\n";
  for (const char* mode : {"", " --together"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(Run("batch " + Books() + mode, &out, nullptr, input), 0);
    std::istringstream answers(out);
    std::string first;
    std::string second;
    std::getline(answers, first);
    std::getline(answers, second);
    const Json with_lines = Json::parse(first);
    EXPECT_EQ(with_lines["value"], expected["value"]);
    EXPECT_EQ(with_lines["lines"], expected["lines"]);
    EXPECT_FALSE(Json::parse(second).contains("lines"));
  }
  ASSERT_EQ(Run("batch " + Books(), &out, nullptr, "{\"Sid\":\"1001\",\"lines\":\"yes\"}\n"), 0);
  EXPECT_THAT(out, HasSubstr("\"lines\\\" takes true or false"));
}

// A figure that fails has no lines, the warning on standard error and exit status 1, as value.
TEST_F(CliLinesTest, AFailedFigureHasNoLines) {
  std::string out;
  std::string err;
  EXPECT_EQ(Run("lines " + Books() + " --subject -1001 --format json", &out, &err), 1);
  EXPECT_EQ(Json::parse(out)["lines"], Json::array());
  EXPECT_THAT(err, HasSubstr("warning:"));
  EXPECT_EQ(Run("lines " + Books() + " --subject 1001 --format xlsx", &out, &err), 2);
}

// A template with mistyped codes: each finding names the file, the cell and the code.
TEST_F(CliLinesTest, CheckNamesEveryMistypedCodeAndItsCell) {
  const std::string path = dir_->File("typos.csv");
  std::ofstream(path, std::ios::binary)
      << "项目,值\r\n"
      << "a,\"=期末(\"\"9999\"\")\"\r\n"
      << "b,\"=期末(\"\"1001:1012\"\")\"\r\n"
      << "c,\"=期末(\"\"1O01+1002\"\")\"\r\n"
      << "d,\"=借方(\"\"1002\"\", Project=\"\"P404\"\")\"\r\n"
      << "e,\"=期末(\"\"1002\"\", YY=2031)\"\r\n"
      << "f,\"=12(\"\"1002\"\")\"\r\n"
      << "g,\"=期末(\"\"1002\"\", M1=13)\"\r\n"
      << "h,\"=期末(\"\"1002-1001\"\", Company=\"\"GYS01+C999\"\")\"\r\n";
  std::string out;
  std::string err;
  ASSERT_EQ(Run(fmt::format("check '{}' {}", path, Books()), &out, &err), 1) << err;
  const std::vector<std::string> expected_lines = {
      path + ":B2: subject 9999 is not in the chart of 2024",
      path + ":B3: subject 1001:1012 is not in the chart of 2024",
      path + ":B4: subject 1O01 is not in the chart of 2024",
      path + ":B5: project P404 is in no code table and on no line of 2024",
      path + ":B6: no tables for year 2031 in these books",
      path + ":B7: figure type 12 has no figure of its own",
      path + ":B8: M1 13 is not a month from 1 to 12",
  };
  for (const std::string& line : expected_lines) EXPECT_THAT(out, HasSubstr(line));
  EXPECT_THAT(out, HasSubstr(":B9: company C999"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("GYS01")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("subject 1002 ")));

  // fill gives the same findings as warnings and fills all the same (the figure of a month out
  // of range warns, and so fails); --strict refuses.
  std::string filled;
  ASSERT_EQ(Run(fmt::format("fill '{}' {} --format csv", path, Books()), &filled, &err), 1);
  EXPECT_THAT(err, HasSubstr("warning: " + path + ":B2: subject 9999"));
  EXPECT_THAT(err, HasSubstr("1 figure failed: " + path + ":B8"));
  EXPECT_THAT(filled, HasSubstr("a,\r\n"));
  const std::string strict_out = dir_->File("strict.csv");
  EXPECT_EQ(
      Run(fmt::format("fill '{}' {} -o '{}' --strict", path, Books(), strict_out), &out, &err), 1);
  EXPECT_THAT(err, HasSubstr("--strict: 8 findings"));
  EXPECT_FALSE(std::ifstream(strict_out).good());
}

// The shipped examples, CSV and workbook, are clean on the demo books: check finds nothing but
// lists their check formulas.
TEST_F(CliLinesTest, TheShippedExamplesAreClean) {
  for (const char* example :
       {"balance_sheet.csv", "income_statement.csv", "cash_flow_statement.csv",
        "income_statement_by_month.csv", "balance_sheet.xlsx", "income_statement.xlsx",
        "cash_flow_statement.xlsx"}) {
    std::string out;
    std::string err;
    EXPECT_EQ(Run(fmt::format("check '{}/{}' {}", TW_EXAMPLES_DIR, example, Books()), &out, &err),
              0)
        << example << out << err;
    std::istringstream lines(out);
    size_t checks = 0;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_THAT(line, HasSubstr(": checks ")) << example;
      ++checks;
    }
    EXPECT_GE(checks, 2u) << example;
  }
}

}  // namespace
}  // namespace tallyweave
