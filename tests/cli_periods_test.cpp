// Periods that say what they are, through the command on demo books of each backend: a period
// without a day and a month out of range warn on every way in (value, batch one by one and
// together, fill) and keep the figure; check names them with their cells; months left out are
// noted; and a year without tables is said once per report, not once per cell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "books.h"
#include "books/demo_books.h"
#include "test_support.h"

namespace tallyweave::tool {
namespace {

using testing::Backend;
using testing::CommandResult;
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

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The month the command takes for one left out: the system clock's.
int CurrentMonth() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_mon + 1;
}

// A warning of the figure as the answers and the message box hold it.
std::string Warning(const std::string& description) {
  return "-2147024809 " + description + "\r\n位置:GetReportData()";
}

const std::string kReversed = "M1 5 is after M2 3: the period is empty";

class CliPeriodsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    DemoOptions options;
    options.lines = 400;
    if (GetParam() == Backend::kSqlite) {
      const std::string path = dir_.File("books.db");
      GenerateDemoBooks(options, *MakeSqliteSink(path, false));
      db_ = "sqlite:" + path;
    } else {
      postgres_ = testing::MakePostgresBooks({});
      GenerateDemoBooks(options, *MakePostgresSink(postgres_->connection_string()));
      db_ = postgres_->connection_string();
    }
  }

  std::string Books(int year = 2024) const {
    return " --db '" + db_ + "' --year " + std::to_string(year);
  }
  CommandResult Run(const std::string& arguments, const std::string& input = "") {
    return RunTallyweave(dir_, arguments, input);
  }
  // The value of one figure as `value` prints it.
  std::string Value(const std::string& request) {
    const CommandResult result = Run("value" + Books() + " " + request);
    EXPECT_EQ(result.status, 0) << request << "\n" << result.err;
    return result.out;
  }
  // The answers of batch lines, one by one and together, which must agree.
  std::vector<Json> Batch(const std::string& input, int year = 2024, std::string* err = nullptr) {
    const CommandResult alone = Run("batch" + Books(year), input);
    const CommandResult together = Run("batch --together" + Books(year), input);
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.out, together.out);
    EXPECT_EQ(alone.err, together.err);
    if (err != nullptr) *err = alone.err;
    return JsonLines(alone.out);
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Books> postgres_;
  std::string db_;
};

// The figure the books give for the period as it stands (0 over no day, the balance at the end
// of March), and one warning of the call, wherever it is asked.
TEST_P(CliPeriodsTest, APeriodWithoutADayWarnsOnEveryWayIn) {
  const std::string march_closing = Value("--subject 1002 --type 期末 --months 3");
  CommandResult value = Run("value" + Books() + " --subject 1002+1001 --type 期末 --months 5-3");
  EXPECT_EQ(value.status, 1);
  EXPECT_EQ(Count(value.err, kReversed), 1u) << value.err;
  value = Run("value" + Books() + " --subject 1002 --type 本期 --months 5-3");
  EXPECT_EQ(value.status, 1);
  EXPECT_EQ(value.out, "0.0000\n");

  const std::vector<Json> answers = Batch(
      "{\"Sid\":\"1002\",\"rdt\":\"期末\",\"M1\":5,\"M2\":3}\n"
      "{\"Sid\":\"1002\",\"rdt\":\"本期\",\"M1\":5,\"M2\":3,\"lines\":true}\n"
      "{\"Sid\":\"1002\",\"rdt\":\"本期\",\"Dx1\":\"2024-03-10\",\"Dx2\":\"2024-03-09\"}\n");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["value"].get<std::string>() + "\n", march_closing);
  EXPECT_EQ(answers[0]["warnings"], Json::array({Warning(kReversed)}));
  EXPECT_EQ(answers[0]["error"], "-2147024809 " + kReversed);
  EXPECT_EQ(answers[1]["lines"], Json::array());
  EXPECT_EQ(answers[1]["warnings"], Json::array({Warning(kReversed)}));
  EXPECT_EQ(answers[2]["warnings"],
            Json::array(
                {Warning("Dx1 \"2024-03-10\" is after Dx2 \"2024-03-09\": the period is empty")}));

  // fill: the check's finding once, naming every cell; the figures' warning once; the cells
  // failed. check alone names the cells too.
  const std::string path = dir_.File("t.csv");
  WriteFile(path, "\"=本期(\"\"1002\"\")\",\"=期末(\"\"1002\"\")\",\"=本期(\"\"1001\"\")\"\n");
  const CommandResult fill = Run("fill '" + path + "'" + Books() + " --months 5-3 --format csv");
  EXPECT_EQ(fill.status, 1);
  EXPECT_THAT(fill.err, HasSubstr("warning: " + path + ":A1: " + kReversed + " (also B1, C1)\n"));
  EXPECT_EQ(Count(fill.err, kReversed), 2u) << fill.err;
  EXPECT_THAT(fill.err, HasSubstr("3 figures failed: " + path + ":A1, B1, C1"));
  // The closing balance as fill writes it for March; the sums over no day are 0 (empty).
  const std::string march = dir_.File("march.csv");
  WriteFile(march, "\"=期末(\"\"1002\"\")\"\n");
  const CommandResult closing = Run("fill '" + march + "'" + Books() + " --months 3 --format csv");
  EXPECT_EQ(fill.out, "," + closing.out.substr(0, closing.out.size() - 2) + ",\r\n");
  const CommandResult check = Run("check '" + path + "'" + Books() + " --months 5-3");
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, path + ":A1: " + kReversed + " (also B1, C1)\n");
}

// A month given outside 1 to 12 is the current month, with the warning fill already gave.
TEST_P(CliPeriodsTest, AMonthOutOfRangeWarnsOnEveryWayIn) {
  const int month = CurrentMonth();
  const std::string replaced = "M2 13 is not a month from 1 to 12: the current month, " +
                               std::to_string(month) + ", is taken";
  const std::vector<Json> answers =
      Batch("{\"Sid\":\"1002\",\"rdt\":\"期末\",\"M1\":1,\"M2\":13}\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["M2"], month);
  EXPECT_EQ(answers[0]["warnings"], Json::array({Warning(replaced)}));

  const std::string path = dir_.File("t.csv");
  WriteFile(path, "\"=期末(\"\"1002\"\", M1=1, M2=13)\",\"=期末(\"\"1001\"\", M1=1, M2=13)\"\n");
  const CommandResult fill = Run("fill '" + path + "'" + Books() + " --format csv");
  EXPECT_EQ(fill.status, 1);
  EXPECT_THAT(fill.err, HasSubstr("warning: " + path + ":A1: " + replaced + " (also B1)\n"));
  EXPECT_THAT(fill.err, HasSubstr("warning: -2147024809 " + replaced + "\n"));
  EXPECT_EQ(Count(fill.err, replaced), 2u) << fill.err;
}

// Without --months the command says which month it took; with it, or where every formula names
// its months, it says nothing.
TEST_P(CliPeriodsTest, MonthsLeftOutAreNoted) {
  const std::string note = "note: month " + std::to_string(CurrentMonth()) +
                           ", the current month, as --months was not given\n";
  const std::string path = dir_.File("t.csv");
  WriteFile(path, "\"=期末(\"\"1002\"\")\",\"=本期(\"\"1002\"\", M1=1)\"\n");
  CommandResult result = Run("fill '" + path + "'" + Books() + " --format csv");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, note);
  result = Run("fill '" + path + "'" + Books() + " --format csv --months 3");
  EXPECT_EQ(result.err, "");
  WriteFile(path, "\"=期末(\"\"1002\"\", M1=1, M2=2)\"\n");
  result = Run("fill '" + path + "'" + Books() + " --format csv");
  EXPECT_EQ(result.err, "");

  result = Run("value" + Books() + " --subject 1002 --type 期末");
  EXPECT_EQ(result.err, note);
  result = Run("lines" + Books() + " --subject 1002 --type 本期 --format csv");
  EXPECT_EQ(result.err, note);
  result = Run("value" + Books() + " --subject 1002 --type 期末 --months 3");
  EXPECT_EQ(result.err, "");
}

// Every figure of a year without tables is 0 and not failed; the command says so once per
// report: a fill of many cells, one value, each batch answer (and once on standard error).
TEST_P(CliPeriodsTest, AYearWithoutTablesIsSaidOncePerReport) {
  const std::string said = "no tables for year 2031 in these books";
  const std::string path = dir_.File("t.csv");
  WriteFile(path,
            "\"=期末(\"\"1002\"\")\",\"=年初(\"\"1002\"\")\"\n"
            "\"=本期(\"\"6001\"\")\",\"=期末(\"\"1001\"\", YY=2024)\"\n");
  const CommandResult fill = Run("fill '" + path + "'" + Books(2031) + " --format csv --months 3");
  EXPECT_EQ(fill.status, 0) << fill.err;
  EXPECT_EQ(fill.err, "warning: " + path + ":A1: " + said + " (also B1, A2)\n");

  const CommandResult value =
      Run("value" + Books() + " --subject 1002 --type 期末 --months 3 --report-year 2031");
  EXPECT_EQ(value.status, 0);
  EXPECT_EQ(value.out, "0.0000\n");
  EXPECT_EQ(value.err, "warning: " + said + "\n");

  // The lines of such a figure: none, and the same note (a subject the books lack, in a year
  // that has its tables, is no such year).
  const CommandResult lines = Run("lines" + Books() +
                                  " --subject 1002 --type 期末 --months 3 --report-year 2031 "
                                  "--format csv");
  EXPECT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(lines.err, "warning: " + said + "\n");
  const CommandResult unknown =
      Run("lines" + Books() + " --subject 9999 --type 期末 --months 3 --format csv");
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_EQ(unknown.err, "");

  std::string err;
  const std::vector<Json> answers = Batch(
      "{\"Sid\":\"1002\",\"rdt\":\"期末\",\"YY\":2031}\n"
      "{\"Sid\":\"6001\",\"rdt\":\"本期\",\"YY\":2031,\"M1\":1,\"M2\":1,\"lines\":true}\n"
      "{\"Sid\":\"9999\",\"rdt\":\"期末\",\"M1\":1,\"M2\":1}\n",
      2024, &err);
  ASSERT_EQ(answers.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(answers[i]["notes"], Json::array({said})) << i;
    EXPECT_EQ(answers[i]["warnings"], Json::array()) << i;
    EXPECT_FALSE(answers[i].contains("error")) << i;
  }
  EXPECT_FALSE(answers[2].contains("notes"));  // a 0 of a year that has its tables
  EXPECT_EQ(err, "warning: " + said + "\n");
}

std::string BackendOf(const ::testing::TestParamInfo<Backend>& param) {
  return testing::BackendName(param.param);
}

INSTANTIATE_TEST_SUITE_P(Books, CliPeriodsTest, ::testing::ValuesIn(testing::TestBackends()),
                         BackendOf);

}  // namespace
}  // namespace tallyweave::tool
