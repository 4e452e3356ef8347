// The command on a group's books: demo-db --group, the consolidation worksheet filled from the
// demo group (each company's column its own books' fill, 合计 their sum, the eliminations
// cancelling), value, lines, batch and check over several books, the usage of --books and
// --books-file, a book that cannot be opened, and a group of SQLite and PostgreSQL books mixed.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "books.h"
#include "tallyweave/money.h"
#include "test_support.h"

namespace tallyweave::tool {
namespace {

using testing::CommandResult;
using testing::ReadFile;
using testing::RunTallyweave;
using testing::TempDir;
using testing::WriteFile;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;

const char* const kNames[] = {"总公司", "华东子公司", "华南子公司"};

// A text as one word of the shell, whatever it holds.
std::string ShellWord(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// The demo group written by the command, once for the suite, as it agrees and with the one pair
// that does not.
class GroupCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const char* more : {"", " --group-mismatch"}) {
      const std::string folder = dir_->File(*more ? "mismatch" : "group");
      const CommandResult made =
          RunTallyweave(*dir_, "demo-db --group '" + folder + "' --lines 1500" + more);
      ASSERT_EQ(made.status, 0) << made.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Group(const char* which = "group") {
    return " --books-file '" + dir_->File(which) + "/books.json' --year 2024";
  }
  static std::string Book(const char* name, const char* which = "group") {
    return " --db 'sqlite:" + dir_->File(which) + "/" + name + ".db' --year 2024";
  }
  static std::string Run(const std::string& arguments, int status = 0) {
    const CommandResult result = RunTallyweave(work_, arguments);
    EXPECT_EQ(result.status, status) << arguments << "\n" << result.err;
    return result.out;
  }
  // A figure the command prints, in ten-thousandths.
  static int64_t Value(const std::string& arguments) {
    const std::string out = Run("value" + arguments);
    return Money::TryFromDecimalText(out.substr(0, out.find('\n'))).value_or(Money()).units();
  }
  // The cells of a filled template as `fill --format json` prints them.
  static Json Filled(const std::string& arguments) {
    return Json::parse(Run("fill " + arguments + " --format json"));
  }

  static TempDir* dir_;
  static TempDir work_;
};

TempDir* GroupCommandTest::dir_ = nullptr;
TempDir GroupCommandTest::work_;

// The books file names the three books by their files in its folder, and the intercompany pairs
// agree; with --group-mismatch the parent's receivable from 华南 is ahead of 华南's payable by the
// sale 华南 has not recorded (100,000.00 and its VAT), and every other pair still agrees.
TEST_F(GroupCommandTest, DemoGroupWritesBooksWhosePairsAgree) {
  const Json file = Json::parse(ReadFile(dir_->File("group") + "/books.json"));
  ASSERT_EQ(file.size(), 3u);
  for (const char* name : kNames) EXPECT_EQ(file[name], std::string("sqlite:") + name + ".db");

  struct Pair {
    const char* seller;
    const char* buyer;
  };
  const std::map<std::string, std::string> codes = {
      {"总公司", "C-总公司"}, {"华东子公司", "C-华东"}, {"华南子公司", "C-华南"}};
  for (const char* which : {"group", "mismatch"}) {
    for (const Pair& pair : {Pair{"总公司", "华东子公司"}, Pair{"总公司", "华南子公司"},
                             Pair{"华东子公司", "华南子公司"}}) {
      SCOPED_TRACE(std::string(which) + " " + pair.seller + " " + pair.buyer);
      const std::string months = " --months 12 --type 期末 --of ";
      const int64_t receivable = Value(Group(which) + " --subject 1122 --company " +
                                       codes.at(pair.buyer) + months + pair.seller);
      const int64_t payable = Value(Group(which) + " --subject 2202 --company " +
                                    codes.at(pair.seller) + months + pair.buyer);
      EXPECT_GT(receivable, 0);
      const bool in_transit = std::string(which) == "mismatch" &&
                              std::string(pair.buyer) == "华南子公司" &&
                              std::string(pair.seller) == "总公司";
      EXPECT_EQ(receivable - payable, in_transit ? 1060000000 : 0);
    }
    for (const char* subsidiary : {"华东子公司", "华南子公司"}) {
      EXPECT_EQ(Value(Group(which) +
                      " --subject 1511 --type 期末 --months 12 --of 总公司 "
                      "--company " +
                      codes.at(subsidiary)),
                Value(Book(subsidiary, which) + " --subject 4001 --type 期末 --months 12"));
    }
  }
}

// Every company column of the worksheet is that company's own balance sheet, row by row; 合计 is
// their sum; the eliminations take out the pairs, so the consolidated assets equal the
// consolidated liabilities and equity.
TEST_F(GroupCommandTest, TheWorksheetsCompanyColumnsAreEachBooksOwnFill) {
  const Json sheet = Filled("'" + std::string(TW_EXAMPLES_DIR) + "/group_balance_sheet.xlsx'" +
                            Group() + " --months 12");
  std::map<std::string, std::vector<Json>> rows;  // by label: the worksheet's row
  for (const Json& row : sheet) {
    if (row.size() > 1 && row[0].is_string()) rows[row[0].get<std::string>()] = row;
  }
  size_t compared = 0;
  for (size_t company = 0; company < 3; ++company) {
    const Json own = Filled("'" + std::string(TW_EXAMPLES_DIR) + "/balance_sheet.csv'" +
                            Book(kNames[company]) + " --months 12");
    for (const Json& row : own) {
      for (const size_t block : {size_t{0}, size_t{4}}) {
        if (row.size() <= block + 2 || !row[block].is_string() || !row[block + 2].is_number()) {
          continue;
        }
        const std::string label = row[block].get<std::string>();
        ASSERT_TRUE(rows.count(label)) << label;
        EXPECT_NEAR(rows[label][2 + company].get<double>(), row[block + 2].get<double>(), 0.00005)
            << kNames[company] << " " << label;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 100u);
  for (const auto& [label, row] : rows) {
    if (row.size() <= 5 || !row[5].is_number()) continue;
    EXPECT_NEAR(row[5].get<double>(),
                row[2].get<double>() + row[3].get<double>() + row[4].get<double>(), 0.00005)
        << label;
  }
  const std::vector<Json>& assets = rows.at("资产总计");
  const std::vector<Json>& claims = rows.at("负债和所有者权益（或股东权益）总计");
  EXPECT_NEAR(assets[8].get<double>(), claims[8].get<double>(), 0.00005);
  EXPECT_LT(assets[8].get<double>(), assets[5].get<double>());  // something was eliminated
  EXPECT_NEAR(assets[7].get<double>(), claims[6].get<double>(), 0.00005);
}

// The worksheets' checks hold on the demo group; on the mismatching one the fill exits 1 naming
// the pair that does not agree, and the consolidated totals that it leaves apart.
TEST_F(GroupCommandTest, TheWorksheetsChecksNameThePairThatDoesNotAgree) {
  for (const char* name : {"group_balance_sheet.xlsx", "group_income_statement.xlsx"}) {
    const std::string fill = "fill '" + std::string(TW_EXAMPLES_DIR) + "/" + name + "'";
    const CommandResult agrees =
        RunTallyweave(work_, fill + Group() + " --months 1-12 --format csv");
    EXPECT_EQ(agrees.status, 0) << agrees.err;
    EXPECT_THAT(agrees.out, HasSubstr("通过"));
    EXPECT_THAT(agrees.out, Not(HasSubstr("不通过")));
  }
  const CommandResult sheet =
      RunTallyweave(work_, "fill '" + std::string(TW_EXAMPLES_DIR) + "/group_balance_sheet.xlsx'" +
                               Group("mismatch") + " --months 12 --format csv");
  EXPECT_EQ(sheet.status, 1);
  EXPECT_THAT(sheet.err, HasSubstr("总公司应收华南子公司应等于华南子公司应付总公司: 期末(\"1122\", "
                                   "Books=\"总公司\", Company=\"C-华南\") = 期末(\"2202\", "
                                   "Books=\"华南子公司\", Company=\"C-总公司\") does not hold"));
  EXPECT_THAT(sheet.err, HasSubstr("difference 106000.0000"));
  EXPECT_THAT(sheet.err, HasSubstr("合并资产总计应等于合并负债和所有者权益总计"));
  EXPECT_THAT(sheet.err, Not(HasSubstr("总公司应收华东子公司应等于华东子公司应付总公司")));
  const CommandResult income = RunTallyweave(
      work_, "fill '" + std::string(TW_EXAMPLES_DIR) + "/group_income_statement.xlsx'" +
                 Group("mismatch") + " --months 12 --format csv");
  EXPECT_EQ(income.status, 1);
  EXPECT_THAT(income.err,
              HasSubstr("总公司对华南子公司的营业收入应等于华南子公司向总公司采购的营业成本"));
}

TEST_F(GroupCommandTest, TheBooksAreGivenOneWay) {
  WriteFile(work_.File("twice.json"), "{\"甲\": \"a.db\", \"甲\": \"b.db\"}");
  WriteFile(work_.File("list.json"), "[\"a.db\"]");
  struct Case {
    std::string arguments;
    int status;
    const char* message;
  };
  const std::string value = "value --subject 1001 --year 2024";
  const Case cases[] = {
      {value, 2, "the books: --db CONNECTION, or a group's --books NAME=CONNECTION"},
      {value + " --db x.db --books a=x.db", 2, "excludes"},
      {value + " --books x.db", 2, "--books: \"x.db\" is not NAME=CONNECTION"},
      {value + " --books a=x.db --books a=y.db", 2, "the book \"a\" is given twice"},
      {value + " --books 'a+b=x.db'", 2, "holds no \"+\""},
      {value + " --books-file '" + work_.File("twice.json") + "'", 1,
       "gives the book \"甲\" twice"},
      {value + " --books-file '" + work_.File("list.json") + "'", 1, "is one JSON object"},
      {value + " --books-file '" + work_.File("none.json") + "'", 1, "cannot read the books file"},
      {value + Book("总公司").substr(0, Book("总公司").find(" --year")) + " --of 总公司", 2,
       "--of chooses books of a group"},
      {"fill '" + std::string(TW_EXAMPLES_DIR) + "/balance_sheet.csv' --per-cell" + Group(), 2,
       "--per-cell asks one book cell by cell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CommandResult result = RunTallyweave(work_, c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.err, HasSubstr(c.message));
  }
}

// value, lines, batch and check over several books: a figure without --of is the sum of every
// book's; the lines name their book and total the figure; batch reads "Books"; check names the
// book of a finding, and a Books that is none.
TEST_F(GroupCommandTest, ValueLinesBatchAndCheckReadEveryBook) {
  const std::string request = " --subject 1122 --type 期末 --months 12";
  int64_t sum = 0;
  for (const char* name : kNames) sum += Value(Book(name) + request);
  EXPECT_EQ(Value(Group() + request), sum);
  EXPECT_EQ(Value(Group() + request + " --of '总公司 - 华南子公司'"),
            Value(Book("总公司") + request) - Value(Book("华南子公司") + request));

  // A year the books lack: 0 without a warning, and a note naming each book read.
  const CommandResult missing = RunTallyweave(
      work_, "value" + Group() + request + " --report-year 2030 --of 总公司+华南子公司");
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(missing.out, "0.0000\n");
  EXPECT_THAT(missing.err, HasSubstr("总公司: no tables for year 2030 in these books"));
  EXPECT_THAT(missing.err, HasSubstr("华南子公司: no tables for year 2030 in these books"));
  EXPECT_THAT(missing.err, Not(HasSubstr("华东子公司")));

  const std::string lines =
      Run("lines" + Group() + request + " --of 华东子公司+华南子公司 --format csv");
  EXPECT_THAT(lines, StartsWith("book,credence_id,"));
  EXPECT_THAT(lines, HasSubstr("\r\n华东子公司,"));
  EXPECT_THAT(lines, HasSubstr("\r\n华南子公司,"));
  EXPECT_THAT(lines, Not(HasSubstr("\r\n总公司,")));
  const Json json = Json::parse(Run("lines" + Group() + request + " --format json"));
  Money total;
  for (const Json& line : json["lines"]) {
    total = *total.TryAdd(*Money::TryFromDecimalText(line["amount"].get<std::string>()));
    EXPECT_TRUE(line.contains("book"));
  }
  EXPECT_EQ(total.units(), sum);
  EXPECT_EQ(json["value"], Money::FromUnits(sum).ToString());

  const std::string input =
      "{\"Sid\": \"1122\", \"rdt\": \"期末\", \"M1\": 12, \"M2\": 12, \"Books\": \"华东子公司\", "
      "\"lines\": true}\n"
      "{\"Sid\": \"1122\", \"rdt\": \"期末\", \"M1\": 12, \"M2\": 12}\n"
      "{\"Sid\": \"1122\", \"Books\": \"华北子公司\"}\n"
      "{\"Sid\": \"1122\", \"Books\": \"甲+\"}\n";
  for (const char* together : {"", " --together"}) {
    const CommandResult batch = RunTallyweave(work_, "batch" + Group() + together, input);
    EXPECT_EQ(batch.status, 0) << batch.err;
    std::vector<Json> answers;
    std::istringstream in(batch.out);
    for (std::string line; std::getline(in, line);) answers.push_back(Json::parse(line));
    ASSERT_EQ(answers.size(), 4u) << batch.out;
    EXPECT_EQ(answers[0]["value"],
              Money::FromUnits(Value(Book("华东子公司") + request)).ToString());
    EXPECT_EQ(answers[0]["lines"][0]["book"], "华东子公司");
    EXPECT_EQ(answers[1]["value"], Money::FromUnits(sum).ToString());
    EXPECT_THAT(answers[2]["error"].get<std::string>(), HasSubstr("no book \"华北子公司\""));
    EXPECT_THAT(answers[3]["error"].get<std::string>(), HasSubstr("empty name"));
  }

  WriteFile(work_.File("check.csv"),
            "a,\"=期末(\"\"9999\"\", Books=\"\"华东子公司\"\")\",\"=期末(\"\"1001\"\", "
            "Books=\"\"华中子公司\"\")\"\r\n");
  const CommandResult check =
      RunTallyweave(work_, "check '" + work_.File("check.csv") + "'" + Group());
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_THAT(check.out, HasSubstr("check.csv:B1: 华东子公司: subject 9999 "));
  EXPECT_THAT(check.out, HasSubstr("check.csv:C1: Books=\"华中子公司\": the group has no book"));
  // The same template on one book: its Books are a group's.
  const CommandResult one =
      RunTallyweave(work_, "check '" + work_.File("check.csv") + "'" + Book("总公司"));
  EXPECT_THAT(one.out, HasSubstr("check.csv:B1: Books=\"华东子公司\" names books of a group"));
}

// lines on a group: its books' lines in voucher date order across them (equal days in the order
// of --of), each book's lines exactly what lines on that book alone gives, in its order, and the
// total the figure; a book named twice has its lines twice.
TEST_F(GroupCommandTest, LinesComeInDateOrderAcrossTheBooks) {
  const std::string request = " --subject 1122 --type 期末 --months 12 --format json";
  const std::vector<std::string> order = {"华南子公司", "总公司", "华东子公司"};
  const Json merged =
      Json::parse(Run("lines" + Group() + request + " --of 华南子公司+总公司+华东子公司"));
  std::map<std::string, Json> by_book;
  std::string last_date;
  size_t last_book = 0;
  size_t runs = 0;
  Money total;
  for (const Json& line : merged["lines"]) {
    const std::string book = line["book"];
    const size_t at = std::find(order.begin(), order.end(), book) - order.begin();
    const std::string date = line["credence_date"];
    ASSERT_GE(date, last_date);
    if (date == last_date) {
      ASSERT_GE(at, last_book) << date;
    }
    runs += !by_book[book].empty() && at != last_book;
    last_date = date;
    last_book = at;
    Json own = line;
    own.erase("book");
    by_book[book].push_back(own);
    total = *total.TryAdd(*Money::TryFromDecimalText(line["amount"].get<std::string>()));
  }
  EXPECT_GT(runs, 0u);  // a book's lines come again after another's
  for (const std::string& name : order) {
    EXPECT_EQ(by_book[name], Json::parse(Run("lines" + Book(name.c_str()) + request))["lines"])
        << name;
  }
  EXPECT_EQ(merged["value"], total.ToString());
  EXPECT_EQ(total.units(), Value(Group() + " --subject 1122 --type 期末 --months 12"));

  const Json twice = Json::parse(Run("lines" + Group() + request + " --of 华东子公司+华东子公司"));
  const Json& lines = twice["lines"];
  ASSERT_EQ(lines.size(), 2 * by_book["华东子公司"].size());
  EXPECT_EQ(Json(std::vector<Json>(lines.begin(), lines.begin() + lines.size() / 2)),
            Json(std::vector<Json>(lines.begin() + lines.size() / 2, lines.end())));
}

// trial-balance --books adds the books' trial balances row by row, ties as theirs do, and gives
// the lines behind a row across its books.
TEST_F(GroupCommandTest, TheTrialBalanceAddsEveryBook) {
  const std::string tb = "trial-balance --months 1-12 --depth 1 --format json";
  std::map<std::string, Money> closing;  // by code, over the books
  for (const char* name : kNames) {
    const Json own = Json::parse(Run(tb + Book(name)));
    for (const Json& row : own["rows"]) {
      const Money figure =
          *Money::TryFromDecimalText(row["figures"][0]["closing"].get<std::string>());
      closing[row["code"].get<std::string>()] = *closing[row["code"]].TryAdd(figure);
    }
  }
  const Json group = Json::parse(Run(tb + Group()));
  EXPECT_TRUE(group["ties"].get<bool>());
  ASSERT_EQ(group["rows"].size(), closing.size());
  for (const Json& row : group["rows"]) {
    EXPECT_EQ(row["figures"][0]["closing"], closing[row["code"]].ToString()) << row["code"];
  }
  const std::string lines =
      Run("trial-balance --months 12 --lines 1511 --format csv" + Group() + " --of 总公司");
  EXPECT_THAT(lines, StartsWith("book,"));
  EXPECT_THAT(lines, HasSubstr("\r\n总公司,"));
}

// A book that cannot be opened stops the fill: it exits 1 naming the book and writes nothing.
TEST_F(GroupCommandTest, ABookThatCannotBeOpenedFailsTheFillAndWritesNothing) {
  const std::string out = work_.File("filled.xlsx");
  const CommandResult fill =
      RunTallyweave(work_, "fill '" + std::string(TW_EXAMPLES_DIR) +
                               "/group_balance_sheet.xlsx' --books 总公司='" + dir_->File("group") +
                               "/总公司.db' --books 华东子公司='" + dir_->File("group") +
                               "/华东子公司.db' --books 华南子公司='" + dir_->File("gone.db") +
                               "' --year 2024 --months 12 -o '" + out + "'");
  EXPECT_EQ(fill.status, 1);
  EXPECT_THAT(fill.err, HasSubstr("华南子公司: cannot open the books "));
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The same group with 华东子公司's books in PostgreSQL fills the worksheet as the group all on
// SQLite does, figure for figure.
TEST_F(GroupCommandTest, BooksOnSqliteAndPostgresMixedGiveTheSameReport) {
#ifndef TALLYWEAVE_WITH_POSTGRES
  GTEST_SKIP() << "built without the PostgreSQL driver";
#endif
  if (std::getenv("TALLYWEAVE_TEST_PG") == nullptr) GTEST_SKIP() << "TALLYWEAVE_TEST_PG unset";
  const std::unique_ptr<testing::Books> east = testing::MakePostgresBooks({});
  const std::string folder = work_.File("mixed");
  Run("demo-db --group '" + folder + "' --lines 1500 --db " +
      ShellWord("华东子公司=" + east->connection_string()));
  const Json books = Json::parse(ReadFile(folder + "/books.json"));
  EXPECT_EQ(books["华东子公司"], east->connection_string());
  for (const char* name : {"group_balance_sheet.xlsx", "group_income_statement.xlsx"}) {
    SCOPED_TRACE(name);
    const std::string workbook = "'" + std::string(TW_EXAMPLES_DIR) + "/" + name + "'";
    const std::string mixed = Run("fill " + workbook + " --books-file '" + folder +
                                  "/books.json' --year 2024 " + "--months 1-12 --format csv");
    EXPECT_EQ(mixed, Run("fill " + workbook + Group() + " --months 1-12 --format csv"));
    EXPECT_THAT(mixed, HasSubstr("抵销分录借方"));
  }
}

}  // namespace
}  // namespace tallyweave::tool
