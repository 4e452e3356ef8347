// The whole-report paths of the command give what the one-request-at-a-time paths give: `fill`
// and `fill --per-cell` write byte-identical reports, and `batch --together` answers every line
// as `batch` does (figures, Sid, YY, M1, M2, warnings, errors), on demo books in SQLite and in
// PostgreSQL.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "books.h"
#include "test_support.h"

namespace tallyweave::testing {
namespace {

// Demo books of a few thousand lines (years 2023 and 2024) on one backend.
class SameOutputTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kSqlite) {
      db_ = "sqlite:" + dir_.File("books.db");
      ASSERT_EQ(RunTallyweave(dir_, "demo-db '" + dir_.File("books.db") + "' --lines 3000").status,
                0);
    } else {
      postgres_ = MakePostgresBooks({});
      db_ = postgres_->connection_string();
      const CommandResult made = RunTallyweave(dir_, "demo-db --db '" + db_ + "' --lines 3000");
      ASSERT_EQ(made.status, 0) << made.err;
    }
  }

  std::string Books() const { return " --db '" + db_ + "' --year 2024"; }

  TempDir dir_;
  std::string db_;
  std::unique_ptr<testing::Books> postgres_;
};

TEST_P(SameOutputTest, FillAndFillPerCellWriteTheSameReport) {
  for (const char* example : {"balance_sheet.csv", "income_statement.csv"}) {
    for (const char* format : {"csv", "json"}) {
      for (const char* months : {"1-12", "3"}) {
        SCOPED_TRACE(fmt::format("{} as {}, months {}", example, format, months));
        const std::string arguments =
            fmt::format("fill '{}/{}'{} --months {} --format {}", TW_EXAMPLES_DIR, example, Books(),
                        months, format);
        const CommandResult together = RunTallyweave(dir_, arguments);
        const CommandResult per_cell = RunTallyweave(dir_, arguments + " --per-cell");
        const CommandResult one_thread = RunTallyweave(dir_, arguments + " --per-cell --jobs 1");
        ASSERT_EQ(together.status, 0) << together.err;
        EXPECT_GT(together.out.size(), 100u);
        EXPECT_EQ(together.out, per_cell.out);
        EXPECT_EQ(together.out, one_thread.out);
        EXPECT_EQ(per_cell.status, 0);
      }
    }
  }
}

// A few hundred requests drawn at random (seeded) over codes, composite codes, types, months,
// years (one without tables), filters, dates (some that are none) and lines that are no request.
std::string RandomRequests(int count) {
  std::mt19937 random(20241223);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  auto chance = [&random](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  const std::vector<std::string> sids = {
      "1001", "1002",  " 1122 ", "2202",  "6001", "6602", "1001+1002", "1122-2202+1001",
      "4103", "-1002", "1405",   "1001+", "9999", "5001", "2241",      "6401"};
  const std::vector<std::string> types = {"\"期末\"", "\"期初\"", "\"年初\"", "\"本期\"",
                                          "\"累计\"", "\"借方\"", "\"贷方\"", "\"流入\"",
                                          "\"流出\"", "19",       "20",       "21",
                                          "22",       "2",        "12",       "99"};
  std::string lines;
  for (int i = 0; i < count; ++i) {
    if (chance(3)) {
      lines += chance(50) ? "not json\n" : "{\"rdt\":5}\n";
      continue;
    }
    std::string line = "{\"Sid\":\"" + pick(sids) + "\",\"rdt\":" + pick(types);
    if (chance(85))
      line += fmt::format(",\"M1\":{}", std::uniform_int_distribution<>(-1, 13)(random));
    if (chance(85))
      line += fmt::format(",\"M2\":{}", std::uniform_int_distribution<>(1, 12)(random));
    if (chance(30)) line += ",\"YY\":" + pick({"0", "2023", "2024", "1999"});
    if (chance(15)) line += ",\"Project\":\"" + pick({"XM01", "XM01+XM02", "XM02-"}) + "\"";
    if (chance(10)) line += ",\"Company\":\"" + pick({"KH001", "GYS001"}) + "\"";
    if (chance(10)) line += ",\"ForeignCur\":\"" + pick({"USD", "USD+EUR"}) + "\"";
    if (chance(8)) line += ",\"Dx1\":\"" + pick({"2024-02-01", "not a date"}) + "\"";
    if (chance(8)) line += ",\"isQuantity\":true";
    lines += line + "}\n";
  }
  return lines;
}

TEST_P(SameOutputTest, BatchTogetherAnswersAsBatchDoes) {
  const std::string input = RandomRequests(300);
  const CommandResult streamed = RunTallyweave(dir_, "batch" + Books(), input);
  const CommandResult together = RunTallyweave(dir_, "batch --together" + Books(), input);
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  EXPECT_EQ(together.status, 0);
  // The comparison is worth making: there are figures, warnings and refused lines.
  EXPECT_NE(streamed.out.find("\"warnings\":[\""), std::string::npos);
  EXPECT_NE(streamed.out.find("{\"error\":"), std::string::npos);
  EXPECT_EQ(std::count(streamed.out.begin(), streamed.out.end(), '\n'), 300);
  EXPECT_EQ(together.out, streamed.out);
  EXPECT_EQ(together.err, streamed.err);
}

// --explain writes every statement of the call on standard error in the form of value --explain,
// and the report on standard output stays as it is.
TEST_P(SameOutputTest, ExplainListsTheStatementsOnStandardError) {
  const std::string arguments = fmt::format("fill '{}/balance_sheet.csv'{} --months 3 --format csv",
                                            TW_EXAMPLES_DIR, Books());
  const CommandResult plain = RunTallyweave(dir_, arguments);
  const CommandResult explained = RunTallyweave(dir_, arguments + " --explain");
  ASSERT_EQ(explained.status, 0) << explained.err;
  EXPECT_EQ(explained.out, plain.out);
  EXPECT_EQ(explained.err.rfind("-- statement 1\n", 0), 0u) << explained.err.substr(0, 200);
  EXPECT_NE(explained.err.find("\n-- read "), std::string::npos);

  const CommandResult batch = RunTallyweave(dir_, "batch --together --explain" + Books(),
                                            "{\"Sid\":\"1001\",\"rdt\":5,\"M1\":1,\"M2\":3}\n");
  EXPECT_EQ(batch.err.rfind("-- statement 1\n", 0), 0u) << batch.err.substr(0, 200);
  const CommandResult value =
      RunTallyweave(dir_, "value" + Books() + " --subject 1001 --type 5 --months 1-3 --explain");
  // Written the same way: the whole-report call answers the figure from a grouped statement of
  // its own, but the subject lookup that comes first is the one value runs.
  const auto first = [](const std::string& err) {
    return err.substr(0, err.find("-- statement 2"));
  };
  EXPECT_EQ(first(batch.err), first(value.err));
  EXPECT_NE(first(value.err), value.err);
}

std::string ParamName(const ::testing::TestParamInfo<Backend>& param) {
  return BackendName(param.param);
}

INSTANTIATE_TEST_SUITE_P(Books, SameOutputTest, ::testing::ValuesIn(TestBackends()), ParamName);

}  // namespace
}  // namespace tallyweave::testing
