// `tallyweave trial-balance` on demo books of other seeds than the library's tests use, on every
// backend: its rows are the library's figures of each subject and its footer ties; a voucher
// that does not balance makes it exit 1 naming the difference, and the balance sheet's check
// names it too; its forms say the same (the workbook as LibreOffice reads it); --signed, --depth,
// --nonzero and --columns shape it; --lines lists what a row's closing balance is made of.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "books.h"
#include "engine_books.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "template/csv.h"
#include "test_support.h"

namespace tallyweave::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

Money Parse(const std::string& text) {
  const std::optional<Money> money = Money::TryFromDecimalText(text);
  EXPECT_TRUE(money.has_value()) << text;
  return money.value_or(Money());
}

// A CSV figure as the command writes it ("1,234.50", "" for 0).
Money ParseShown(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  return text.empty() ? Money() : Parse(text);
}

class TrialBalanceCommandTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Demo books of `seed` on the suite's backend.
  void MakeBooks(int seed) {
    postgres_.reset();
    if (GetParam() == Backend::kSqlite) {
      db_ = dir_.File(fmt::format("books{}.db", seed));
      target_ = "'" + db_ + "'";
    } else {
      postgres_ = MakePostgresBooks({});
      db_ = postgres_->connection_string();
      target_ = "--db '" + db_ + "'";
    }
    const CommandResult made =
        RunTallyweave(dir_, fmt::format("demo-db {} --lines 3000 --seed {}", target_, seed));
    ASSERT_EQ(made.status, 0) << made.err;
  }

  CommandResult Run(const std::string& arguments) {
    return RunTallyweave(dir_, fmt::format("{} --db '{}' --year 2024", arguments, db_));
  }

  // The figure of one subject alone, as value gives it.
  Money Figure(const std::string& code, const char* type, int M1, int M2) {
    const CommandResult value =
        Run(fmt::format("value --subject '{}' --type {} --months {}-{}", code, type, M1, M2));
    EXPECT_EQ(value.status, 0) << value.err;
    return Parse(value.out.substr(0, value.out.find('\n')));
  }

  // Runs SQL on the books.
  void Change(const std::string& sql) {
    if (postgres_) {
      postgres_->Run(sql);
    } else {
      RunSqlite(db_, sql);
    }
  }

  TempDir dir_;
  std::string db_;
  std::string target_;
  std::unique_ptr<Books> postgres_;
};

TEST_P(TrialBalanceCommandTest, RowsAreEachSubjectsFiguresAndTheFooterTies) {
  for (const int seed : {3, 11}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    MakeBooks(seed);
    const CommandResult made = Run("trial-balance --months 2-12 --columns quarter --format json");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    const Json tb = Json::parse(made.out);
    EXPECT_EQ(tb["periods"], Json::parse("[[2,3],[4,6],[7,9],[10,12]]"));
    ASSERT_EQ(tb["rows"].size(), 151u);
    EXPECT_TRUE(tb["ties"]);
    std::map<std::string, const Json*> by_code;
    for (const Json& row : tb["rows"]) by_code[row["code"]] = &row;
    // Every row's period of February and March is its subject's figures alone; a few subjects
    // in every period.
    for (const Json& row : tb["rows"]) {
      const std::string code = row["code"];
      const bool all_periods =
          code == "1002" || code == "1122" || code == "2202" || code == "6001" || code == "4103";
      for (size_t p = 0; p < (all_periods ? 4u : 1u); ++p) {
        SCOPED_TRACE(fmt::format("{} period {}", code, p + 1));
        const int M1 = tb["periods"][p][0];
        const int M2 = tb["periods"][p][1];
        const Json& f = row["figures"][p];
        EXPECT_EQ(Parse(f["opening"]), Figure(code, "期初", M1, M2));
        EXPECT_EQ(Parse(f["debit"]), Figure(code, "借方", M1, M2));
        EXPECT_EQ(Parse(f["credit"]), Figure(code, "贷方", M1, M2));
        EXPECT_EQ(Parse(f["closing"]), Figure(code, "期末", M1, M2));
        // The balances stand on their sides.
        const Money opening = Parse(f["opening"]);
        const bool debit = row["side"] == "借";
        const Money on_side =
            Parse(f[(opening >= Money()) == debit ? "opening_debit" : "opening_credit"]);
        EXPECT_EQ(opening >= Money() ? opening : Money().TrySubtract(opening).value(), on_side);
      }
    }
    // A parent is the sum of its children on its side (every line posts to a leaf), and the
    // footer is the sum of the top-level rows, debits equal to credits.
    for (const Json& row : tb["rows"]) {
      if (!row["has_children"]) continue;
      Money debit;
      Money credit;
      for (const Json& child : tb["rows"]) {
        if (child["parent"] != row["code"]) continue;
        debit = *debit.TryAdd(Parse(child["figures"][3]["debit"]));
        credit = *credit.TryAdd(Parse(child["figures"][3]["credit"]));
      }
      EXPECT_EQ(Parse(row["figures"][3]["debit"]), debit) << row["code"];
      EXPECT_EQ(Parse(row["figures"][3]["credit"]), credit) << row["code"];
    }
    for (size_t p = 0; p < 4; ++p) {
      const Json& totals = tb["totals"][p];
      EXPECT_TRUE(totals["ties"]);
      Money closing_debit;
      for (const Json& row : tb["rows"]) {
        if (row["level"] == 1) {
          closing_debit = *closing_debit.TryAdd(Parse(row["figures"][p]["closing_debit"]));
        }
      }
      EXPECT_EQ(Parse(totals["closing_debit"]), closing_debit);
      EXPECT_EQ(totals["closing_debit"], totals["closing_credit"]);
      EXPECT_EQ(totals["debit"], totals["credit"]);
      EXPECT_GT(Parse(totals["debit"]), Money());
    }
  }
}

// One line moved by 100 on one side: the trial balance names the difference and exits 1, and so
// does the balance sheet's check, naming its cells; what does tie is not named.
TEST_P(TrialBalanceCommandTest, AVoucherThatDoesNotBalanceIsNamed) {
  MakeBooks(4);
  // The year's last voucher on 应收账款 debits it 100 more than it credits anything.
  Change(
      "UPDATE D2024CredenceItem SET lender_money = lender_money + 100 WHERE subject_id LIKE "
      "'1122%' AND credence_id = (SELECT max(credence_id) FROM (SELECT credence_id FROM "
      "D2024CredenceItem WHERE subject_id LIKE '1122%' GROUP BY credence_id HAVING count(*) = 1) "
      "AS v)");
  const CommandResult tb = Run("trial-balance --months 1-12 --format csv");
  EXPECT_EQ(tb.status, 1);
  EXPECT_THAT(tb.err, HasSubstr("the trial balance does not tie: months 1-12: the debit and "
                                "credit turnover do not tie: debit "));
  EXPECT_THAT(tb.err, HasSubstr("difference 100.0000\n"));
  EXPECT_THAT(tb.err, ::testing::Not(HasSubstr("opening balances")));
  EXPECT_THAT(tb.out, HasSubstr("\r\n合计,"));  // the output is written all the same

  const CommandResult sheet =
      Run(fmt::format("fill '{}/balance_sheet.csv' --months 12 --format csv", TW_EXAMPLES_DIR));
  EXPECT_EQ(sheet.status, 1);
  EXPECT_THAT(sheet.err, HasSubstr("balance_sheet.csv:C26: 资产总计应等于负债和所有者权益总计（期末"
                                   "余额）: C25 = G25 does not hold: C25 is "));
  EXPECT_THAT(sheet.err, HasSubstr("difference 100.0000"));
  EXPECT_THAT(sheet.err, ::testing::Not(HasSubstr(":D26:")));  // the opening balances tie
  EXPECT_THAT(sheet.out, HasSubstr("\r\n审核,,不通过：差额 100.00,通过,"));
  const CommandResult anyway = Run(fmt::format(
      "fill '{}/balance_sheet.csv' --months 12 --format csv --no-checks", TW_EXAMPLES_DIR));
  EXPECT_EQ(anyway.status, 0);
  EXPECT_THAT(anyway.err, HasSubstr("C25 = G25 does not hold"));
}

INSTANTIATE_TEST_SUITE_P(Backends, TrialBalanceCommandTest, ::testing::ValuesIn(TestBackends()),
                         BackendParamName);

// The forms on SQLite demo books.
class TrialBalanceFormsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    books_ = dir_->File("books.db");
    const CommandResult made = RunTallyweave(*dir_, "demo-db '" + books_ + "' --lines 3000");
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() { delete dir_; }

  static CommandResult Run(const std::string& arguments) {
    return RunTallyweave(*dir_,
                         fmt::format("trial-balance {} --db '{}' --year 2024", arguments, books_));
  }

  static std::vector<std::vector<std::string>> Csv(const std::string& text) {
    std::string error;
    const std::optional<templates::CsvRecords> records = templates::ParseCsv(text, &error);
    EXPECT_TRUE(records) << error;
    return records.value_or(templates::CsvRecords());
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string books_;
};

// The CSV form's figures are the JSON's, rounded to two decimals; the table leaves out the
// columns no row fills and indents the names; signed, the footer's balances are 0.
TEST_F(TrialBalanceFormsTest, TheFormsSayTheSame) {
  const CommandResult json = Run("--months 1-12 --format json");
  ASSERT_EQ(json.status, 0) << json.err;
  const Json tb = Json::parse(json.out);
  const CommandResult csv = Run("--months 1-12 --format csv");
  ASSERT_EQ(csv.status, 0) << csv.err;
  const auto rows = Csv(csv.out);
  ASSERT_EQ(rows.size(), tb["rows"].size() + 2);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"科目编码", "科目名称", "级次", "方向", "期初借方",
                                      "期初贷方", "本期借方", "本期贷方", "期末借方", "期末贷方"}));
  const char* keys[] = {"opening_debit", "opening_credit", "debit",
                        "credit",        "closing_debit",  "closing_credit"};
  for (size_t r = 0; r < tb["rows"].size(); ++r) {
    const Json& row = tb["rows"][r];
    ASSERT_EQ(rows[r + 1][0], row["code"]);
    EXPECT_EQ(rows[r + 1][2], std::to_string(row["level"].get<int>()));
    for (size_t k = 0; k < 6; ++k) {
      const Money exact = Parse(row["figures"][0][keys[k]]);
      EXPECT_LE(std::abs(ParseShown(rows[r + 1][4 + k]).units() - exact.units()), 50)
          << row["code"] << " " << keys[k];
    }
  }
  EXPECT_EQ(rows.back()[0], "合计");

  const CommandResult table = Run("--months 3 --format table --depth 2");
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("\n100201      工商银行基本户"));  // indented under 1002
  // No subject has a balance on the debit side of a credit subject in March... unless the
  // books say so: every column the table shows holds something.
  const std::string head = table.out.substr(0, table.out.find('\n'));
  EXPECT_THAT(head, HasSubstr("本期借方"));

  const CommandResult signed_tb = Run("--months 1-12 --format csv --signed --depth 1");
  ASSERT_EQ(signed_tb.status, 0) << signed_tb.err;
  const auto signed_rows = Csv(signed_tb.out);
  EXPECT_EQ(signed_rows[0],
            (std::vector<std::string>{"科目编码", "科目名称", "级次", "方向", "期初余额",
                                      "本期借方", "本期贷方", "期末余额"}));
  const std::vector<std::string>& footer = signed_rows.back();
  EXPECT_EQ(footer[0], "合计");
  EXPECT_EQ(footer[4], "");  // the opening balances add up to 0
  EXPECT_EQ(footer[7], "");
  EXPECT_EQ(footer[5], footer[6]);
  Money sum;
  for (size_t r = 1; r + 1 < signed_rows.size(); ++r) {
    sum = *sum.TryAdd(ParseShown(signed_rows[r][7]));
  }
  EXPECT_LE(std::abs(sum.units()), 50 * static_cast<int64_t>(signed_rows.size()));

  // A column group per month, and only the rows with figures.
  const CommandResult monthly = Run("--months 1-3 --columns month --nonzero --format json");
  ASSERT_EQ(monthly.status, 0) << monthly.err;
  const Json by_month = Json::parse(monthly.out);
  ASSERT_EQ(by_month["periods"].size(), 3u);
  EXPECT_LT(by_month["rows"].size(), 151u);
  for (const Json& row : by_month["rows"]) {
    bool any = false;
    for (const Json& f : row["figures"]) {
      for (const char* key : keys) any = any || Parse(f[key]) != Money();
    }
    EXPECT_TRUE(any || row["has_children"]) << row["code"];
  }
  // The closing balance of a month is the opening of the next.
  for (const Json& row : by_month["rows"]) {
    EXPECT_EQ(row["figures"][0]["closing"], row["figures"][1]["opening"]) << row["code"];
  }
}

// --lines SUBJECT: the lines behind a row's closing balance add up to it.
TEST_F(TrialBalanceFormsTest, TheLinesOfARowAddUpToItsClosingBalance) {
  const Json tb = Json::parse(Run("--months 1-6 --format json").out);
  for (const char* code : {"1002", "1122", "2202"}) {
    SCOPED_TRACE(code);
    const Json* row = nullptr;
    for (const Json& r : tb["rows"]) {
      if (r["code"] == code) row = &r;
    }
    ASSERT_NE(row, nullptr);
    const CommandResult lines = Run(fmt::format("--months 1-6 --lines {} --format json", code));
    ASSERT_EQ(lines.status, 0) << lines.err;
    const Json walked = Json::parse(lines.out);
    EXPECT_EQ(walked["value"], (*row)["figures"][0]["closing"]);
    Money sum;
    for (const Json& line : walked["lines"]) sum = *sum.TryAdd(Parse(line["amount"]));
    EXPECT_EQ(sum, Parse((*row)["figures"][0]["closing"]));
  }
}

// The workbook as LibreOffice reads it: the CSV form's rows, its amounts as numbers, the code
// tree as outline levels, the header frozen.
TEST_F(TrialBalanceFormsTest, TheWorkbookOpensInASpreadsheetAsTheCsv) {
  const std::string path = dir_->File("tb.xlsx");
  const CommandResult made = Run("--months 1-12 --columns quarter -o '" + path + "'");
  ASSERT_EQ(made.status, 0) << made.err;
  const auto expected = Csv(Run("--months 1-12 --columns quarter --format csv").out);
  const std::string convert = fmt::format(
      "cd '{}' && soffice -env:UserInstallation=file://{} --headless "
      "--convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,"
      "false,false' tb.xlsx >/dev/null 2>&1",
      dir_->path().string(), dir_->File("profile"));
  ASSERT_EQ(std::system(convert.c_str()), 0);
  const auto read = Csv(ReadFile(dir_->File("tb.csv")));
  ASSERT_EQ(read.size(), expected.size());
  for (size_t r = 0; r < read.size(); ++r) {
    for (size_t c = 0; c < expected[r].size(); ++c) {
      const std::string& want = expected[r][c];
      const std::string got = c < read[r].size() ? read[r][c] : std::string();
      if (r > 0 && c >= 4) {
        // An amount: a number there, rounded as shown here.
        EXPECT_LE(std::abs(ParseShown(got).units() - ParseShown(want).units()), 50)
            << r << "," << c;
      } else {
        EXPECT_EQ(got, want) << r << "," << c;
      }
    }
  }
  // The package: outline levels of the rows below the top, a frozen pane, #,##0.00.
  const std::string sheet = dir_->File("sheet.xml");
  ASSERT_EQ(std::system(fmt::format("cd '{}' && unzip -p tb.xlsx xl/worksheets/sheet1.xml > '{}'",
                                    dir_->path().string(), sheet)
                            .c_str()),
            0);
  const std::string xml = ReadFile(sheet);
  EXPECT_THAT(xml, HasSubstr("outlineLevel=\"1\""));
  EXPECT_THAT(xml, HasSubstr("state=\"frozen\""));
  EXPECT_THAT(xml, HasSubstr("orientation=\"landscape\""));
  ASSERT_EQ(std::system(fmt::format("cd '{}' && unzip -p tb.xlsx xl/styles.xml > '{}'",
                                    dir_->path().string(), sheet)
                            .c_str()),
            0);
  EXPECT_THAT(ReadFile(sheet), HasSubstr("formatCode=\"#,##0.00\""));
}

TEST_F(TrialBalanceFormsTest, WhatNamesNoTrialBalanceIsRefused) {
  struct Case {
    const char* arguments;
    int status;
    const char* says;
  };
  for (const Case& c :
       {Case{"--months 5-3", 1, "months 5-3: the first month is after the last"},
        Case{"--report-year 2030 --months 1", 1, "year 2030 has no chart"},
        Case{"--months 1-x", 2, "--months takes M or M1-M2"}, Case{"--columns week", 2, "columns"},
        Case{"--format xlsx", 2, "xlsx output needs -o FILE"}}) {
    SCOPED_TRACE(c.arguments);
    const CommandResult done = Run(c.arguments);
    EXPECT_EQ(done.status, c.status);
    EXPECT_THAT(done.err, HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace tallyweave::testing
