// Figures that failed are told apart from figures that are 0: `fill` and `value` exit 1 after
// writing what they can and name the failed cells, `batch` answers them with "error"; a year
// without tables stays a silent 0. On PostgreSQL, a cash-flow figure whose cash-subject list
// cannot be read (the library's own connection refused) fails the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "books.h"
#include "books/demo_books.h"
#include "template/fill.h"
#include "test_support.h"

namespace tallyweave::tool {

using namespace tallyweave::templates;
namespace {

using testing::CommandResult;
using testing::ReadFile;
using testing::RunTallyweave;
using testing::WriteFile;

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// Demo books in which the figure statements of one subject fail: 1001 has lost its balance
// direction, as in a damaged copy of the books. Every other figure is sound.
class FailedFiguresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    books_ = dir_->File("books.db");
    DemoOptions options;
    options.lines = 400;
    GenerateDemoBooks(options, *MakeSqliteSink(books_, false));
    testing::RunSqlite(books_, "update D2024Subject set 余额方向 = null where 科目代码 = '1001'");
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string Books() { return " --db '" + books_ + "' --year 2024"; }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string books_;
};

TEST_F(FailedFiguresTest, FillWritesWhatItCanAndNamesTheFailedCells) {
  testing::TempDir dir;
  const std::string path = dir.File("t.csv");
  WriteFile(path,
            "项目,期末,年初\n"
            "现金,\"=期末(\"\"1001\"\", M1=1, M2=12)\",\"=年初(\"\"1001\"\")\"\n"
            "银行,\"=期末(\"\"1002\"\", M1=1, M2=12)\",\"=年初(\"\"1002\"\", YY=1990)\"\n"
            "合计,=B2+B3,=C3*2\n");
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const std::string out = dir.File("out.csv");
    const CommandResult result = RunTallyweave(
        dir, "fill '" + path + "'" + Books() + " --jobs " + jobs + " -o '" + out + "'");
    EXPECT_EQ(result.status, 1);
    // The year without tables (C3) is 0 without a warning: it did not fail. The total of B2 and
    // B3 depends on a failed figure; the one of C3 does not.
    EXPECT_THAT(result.err, HasSubstr("tallyweave: 3 figures failed: " + path + ":B2, C2, B4\n"));
    const std::string filled = ReadFile(out);
    EXPECT_THAT(filled, HasSubstr("银行,\""));    // the sound figure is there
    EXPECT_THAT(filled, HasSubstr(",\r\n合计"));  // and the year without tables is empty (0)
    std::filesystem::remove(out);
  }
  // Without a failed cell, success; the year without tables is only the template's finding.
  WriteFile(path, "\"=期末(\"\"1002\"\")\",\"=年初(\"\"1002\"\", YY=1990)\"\n");
  const CommandResult sound = RunTallyweave(dir, "fill '" + path + "'" + Books());
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_THAT(sound.err, ::testing::MatchesRegex("warning: " + path +
                                                 ":B1: no tables for year 1990 in these books\n"
                                                 "note: month [0-9]+, the current month, as "
                                                 "--months was not given\n"));
}

TEST_F(FailedFiguresTest, ValueAndBatch) {
  testing::TempDir dir;
  struct Case {
    std::string arguments;
    int status;
  };
  for (const Case& c :
       {Case{"--subject 1001 --type 期末", 1}, Case{"--subject 1002 --type 期末", 0},
        Case{"--subject 1001 --type 期末 --report-year 1990", 0}}) {
    const CommandResult result = RunTallyweave(dir, "value" + Books() + " " + c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments << "\n" << result.err;
    EXPECT_THAT(result.out, ::testing::MatchesRegex("-?[0-9]+\\.[0-9]{4}\n")) << c.arguments;
    if (c.status != 0) {
      EXPECT_THAT(result.err, HasSubstr("tallyweave: the figure failed"));
    }
  }

  const CommandResult batch = RunTallyweave(dir, "batch" + Books(),
                                            "{\"Sid\":\"1001\",\"rdt\":\"期末\"}\n"
                                            "{\"Sid\":\"1002\",\"rdt\":\"期末\"}\n"
                                            "{\"Sid\":\"1001\",\"rdt\":\"期末\",\"YY\":1990}\n");
  EXPECT_EQ(batch.status, 0);
  const std::vector<Json> answers = JsonLines(batch.out);
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].contains("error")) << answers[0];
  EXPECT_EQ(answers[0]["warnings"].size(), 1u);
  EXPECT_THAT(answers[0]["warnings"][0].get<std::string>(),
              ::testing::StartsWith(answers[0]["error"].get<std::string>()));
  EXPECT_FALSE(answers[1].contains("error")) << answers[1];
  EXPECT_FALSE(answers[2].contains("error")) << answers[2];
}

TEST(DescribeFailedFiguresTest, NamesTheFileOnceAndBoundsTheList) {
  std::string row;
  for (int i = 0; i < 30; ++i) row += std::string(i ? "," : "") + "\"=期末(\"\"1001\"\")\"";
  std::vector<std::string> errors;
  const std::unique_ptr<Template> tmpl = Template::FromCsv(row + "\n", "bs.csv", &errors);
  ASSERT_TRUE(tmpl);
  FilledTemplate filled;
  filled.values.resize(30);
  filled.values[2].failed = true;
  EXPECT_EQ(DescribeFailed(*tmpl, filled), "1 figure failed: bs.csv:C1");
  for (CellValue& value : filled.values) value.failed = true;
  EXPECT_EQ(DescribeFailed(*tmpl, filled, 3), "30 figures failed: bs.csv:A1, B1, C1 and 27 more");
  filled.values.assign(30, CellValue());
  EXPECT_EQ(DescribeFailed(*tmpl, filled), "");
}

#ifdef TALLYWEAVE_WITH_POSTGRES

// A role that may hold one connection at a time: the command's own opens, the library's own
// (which reads the cash subjects of 流入 and 流出) is refused.
TEST(FailedFiguresPostgresTest, CashFlowFailsWhenTheCashSubjectsCannotBeRead) {
  const char* server = std::getenv("TALLYWEAVE_TEST_PG");
  if (server == nullptr || *server == '\0') GTEST_SKIP() << "TALLYWEAVE_TEST_PG unset";
  const std::unique_ptr<testing::Books> books = testing::MakePostgresBooks({});
  {
    const std::unique_ptr<BookSink> sink = MakePostgresSink(books->connection_string());
    DemoOptions options;
    options.lines = 400;
    GenerateDemoBooks(options, *sink);
  }
  const std::string role = "tw_one_connection_" + std::to_string(std::random_device()() % 100000);
  books->Run("CREATE ROLE " + role + " LOGIN PASSWORD 'one-only' CONNECTION LIMIT 1");
  books->Run("GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role);
  const std::string limited =
      books->connection_string() + " user='" + role + "' password='one-only'";

  testing::TempDir dir;
  const std::string path = dir.File("cash.csv");
  WriteFile(path,
            "项目,金额\n"
            "流入,\"=流入(\"\"1001+1002-1122\"\", M1=9, M2=11)\"\n"
            "期末,\"=期末(\"\"1002\"\", M1=1, M2=12)\"\n"
            "流出,\"=流出(\"\"1122\"\", M1=1, M2=12)\"\n");
  const std::string db = " --db \"" + limited + "\" --year 2024";
  const CommandResult fill = RunTallyweave(dir, "fill '" + path + "'" + db + " --jobs 1");
  EXPECT_EQ(fill.status, 1) << fill.err;
  EXPECT_THAT(fill.err, HasSubstr("GetCashSbj()"));
  EXPECT_THAT(fill.err, HasSubstr("figures failed: " + path + ":B2, B4\n"));
  EXPECT_THAT(fill.out, HasSubstr("期末,\""));  // the figure that needs no second connection

  const CommandResult batch =
      RunTallyweave(dir, "batch" + db,
                    "{\"Sid\":\"1122\",\"rdt\":\"流出\",\"M1\":1,\"M2\":12}\n"
                    "{\"Sid\":\"1002\",\"rdt\":\"期末\",\"M1\":1,\"M2\":12}\n");
  const std::vector<Json> answers = JsonLines(batch.out);
  ASSERT_EQ(answers.size(), 2u) << batch.err;
  EXPECT_TRUE(answers[0].contains("error")) << answers[0];
  EXPECT_THAT(answers[0]["error"].get<std::string>(), Not(""));
  EXPECT_FALSE(answers[1].contains("error")) << answers[1];

  books->Run("REVOKE ALL ON ALL TABLES IN SCHEMA public FROM " + role);
  books->Run("DROP ROLE " + role);
}

#endif

}  // namespace
}  // namespace tallyweave::tool
