// The exact sum of SQLite connections: every value is added as the decimal it stands for, so a
// long sum of amounts equals the exact decimal sum whatever the number of lines and the order in
// which the plan reads them, where SQLite's own double sum (total()) drifts.
#include "data/sqlite_exact_sum.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tallyweave/dev.h"
#include "test_support.h"

namespace tallyweave {
namespace {

using testing::TempDir;
using testing::WarningCapture;

// An in-memory database with the exact sum registered (tallyweave_sum), and a one-column table
// `t(id, x)`.
class ExactSumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_EQ(data::RegisterExactSum(db_), SQLITE_OK);
    Exec("create table t (id integer primary key, x)");
  }
  void TearDown() override { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }

  // The first field of the first row as "TYPE:text", or "ERROR:message".
  std::string One(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      return std::string("ERROR:") + sqlite3_errmsg(db_);
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
    const int rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW) return std::string("ERROR:") + sqlite3_errmsg(db_);
    static const char* const kTypes[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    const int type = sqlite3_column_type(raw, 0);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    return std::string(kTypes[type]) + ":" + (text ? text : "");
  }

  sqlite3* db_ = nullptr;
};

TEST_F(ExactSumTest, AddsEachValueAsItsDecimal) {
  struct Case {
    const char* values;  // SQL values list for t(x)
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"(1),(2),(-5)", "INTEGER:-2"},
      {"(NULL)", "NULL:"},
      {"(NULL),(3)", "INTEGER:3"},
      {"(1),(0.5)", "TEXT:1.5"},
      {"(0.1),(0.2)", "TEXT:0.3"},
      {"(1.5),(2.5)", "TEXT:4"},
      {"(-0.1),(-0.1),(-0.1),(0.3)", "TEXT:0"},
      {"(-0.0001)", "TEXT:-0.0001"},
      {"(0.30000000000000004)", "TEXT:0.30000000000000004"},
      {"(1e20),(-1e20),(0.01)", "TEXT:0.01"},
      {"(1e-30)", "TEXT:0"},  // beyond the decimals the total keeps
      {"('12.345'),('0.005')", "TEXT:12.35"},
      {"(' 7 '),('3')", "INTEGER:10"},
      {"('2.50abc'),(1)", "TEXT:3.5"},  // SQLite's own reading of such text: its leading number
      {"(x'00'),(1)", "TEXT:1"},
      {"(9223372036854775807),(1)", "ERROR:integer overflow"},
      {"(9223372036854775807),(1),(-1)", "INTEGER:9223372036854775807"},
      {"(1e300)", "ERROR:exact sum out of range"},
      {"(9e15),(9e15),(0.0001)", "TEXT:18000000000000000.0001"},
      // Partial totals far beyond the final one, in either order: the total is in range.
      {"(1e-17),(1e21),(1e21),(-1e21),(-1e21)", "TEXT:0.00000000000000001"},
      {"(1e21),(1e21),(-1e21),(-1e21),(1e-17)", "TEXT:0.00000000000000001"},
      {"(1e37),(1e37),(-1e37),(-1e37),(-0.000000000000000001)", "TEXT:-0.000000000000000001"},
      {"(1e38),(-1e38)", "TEXT:0"},
      {"(1e39),(-1e39)", "ERROR:exact sum out of range"},
      {"(9223372036854775807),(9223372036854775807),(-9223372036854775807)",
       "INTEGER:9223372036854775807"},
  };
  for (const Case& c : cases) {
    Exec("delete from t");
    Exec(std::string("insert into t (x) values ") + c.values);
    EXPECT_EQ(One("select tallyweave_sum(x) from t"), c.expected) << c.values;
  }
  Exec("delete from t");
  EXPECT_EQ(One("select tallyweave_sum(x) from t"), "NULL:");
  EXPECT_EQ(One("select total(x) from t"), "REAL:0.0");  // the built-in total() is untouched
}

// A REAL amount is added as its shortest round-trip decimal: the same total as that decimal
// written as text, for amounts of every size and number of decimals (those of at most four
// decimals below 2^33 take a shorter road to the same decimal).
TEST_F(ExactSumTest, ARealAddsAsItsShortestDecimalText) {
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db_, "select tallyweave_sum(x) from (select ?1 as x)", -1, &raw, nullptr),
      SQLITE_OK);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
  const auto sum_of = [raw](auto bind) {
    sqlite3_reset(raw);
    bind(raw);
    EXPECT_EQ(sqlite3_step(raw), SQLITE_ROW);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    return std::string(text ? text : "NULL");
  };
  std::vector<double> values = {0.0,
                                -0.0,
                                0.0001,
                                -0.0001,
                                0.00005,
                                0.1 + 0.2,
                                8589934591.9999,
                                -8589934591.9999,
                                8589934592.0,
                                8589934592.0001,
                                8589934593.5,
                                1e-4 * 3,
                                123456.78905,
                                2.675,
                                1e15,
                                1.5e-7};
  uint64_t state = 42;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  };
  for (int i = 0; i < 20000; ++i) {
    const double units = static_cast<double>(next() % (uint64_t{1} << (next() % 48 + 1)));
    const double scale = std::pow(10.0, static_cast<double>(next() % 7));
    values.push_back((next() % 2 ? -1 : 1) * units / scale);
  }
  for (double value : values) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    const std::string shortest(text, end);
    EXPECT_EQ(sum_of([value](sqlite3_stmt* s) { sqlite3_bind_double(s, 1, value); }),
              sum_of([&shortest](sqlite3_stmt* s) {
                sqlite3_bind_text(s, 1, shortest.c_str(), -1, SQLITE_TRANSIENT);
              }))
        << shortest;
  }
}

// 10^4 lines of 0.1 and 10^4 of 0.01: the double sum misses 1100, the exact sum does not, and
// reading the rows in the opposite order changes nothing.
TEST_F(ExactSumTest, ManySmallAmountsSumExactlyInAnyOrder) {
  Exec(
      "insert into t (x) with recursive n(i) as (select 1 union all select i + 1 from n "
      "where i < 20000) select case when i % 2 = 0 then 0.1 else 0.01 end from n");
  EXPECT_NE(One("select total(x) from t"), "REAL:1100.0");
  EXPECT_EQ(One("select tallyweave_sum(x) from t"), "TEXT:1100");
  EXPECT_EQ(One("select tallyweave_sum(x) from (select x from t order by id desc)"), "TEXT:1100");
  EXPECT_EQ(One("select tallyweave_sum(x) from (select x from t order by x, id)"), "TEXT:1100");
  EXPECT_EQ(One("select tallyweave_sum(x) from t group by id % 2 order by id % 2 limit 1"),
            "TEXT:1000");
}

TEST_F(ExactSumTest, WorksAsAWindowFunction) {
  Exec("insert into t (x) values (0.1), (0.2), (NULL), (0.7), (5)");
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db_,
                         "select tallyweave_sum(x) over (order by id rows between 1 preceding and "
                         "current row) from t order by id",
                         -1, &raw, nullptr),
      SQLITE_OK);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
  std::vector<std::string> got;
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    got.push_back(text ? text : "NULL");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0.1", "0.3", "0.2", "0.7", "5.7"}));
}

// A figure read through GetReportData: a bank balance of 10^10 followed by a thousand lines of
// 0.0001. The double sum gives 10000000000.0992 (and only fifteen significant digits of it reach
// the figure); the exact sum gives 10000000000.1.
TEST(ExactSumFigureTest, FigureEqualsTheDecimalSumOfTheLines) {
  TempDir dir;
  const std::string path = dir.File("books.db");
  testing::BuildSqliteDatabase(
      path, {"year2007_tables.sql", "year2007_subjects.sql", "year2007_vouchers.sql"});
  testing::RunSqlite(path,
                     "insert into D2007CredenceItem (credence_id, subject_id, lender_money, "
                     "debit_money) values (3, '1012', 10000000000, 0);"
                     "insert into D2007CredenceItem (credence_id, subject_id, lender_money, "
                     "debit_money) with recursive n(i) as (select 1 union all select i + 1 "
                     "from n where i < 1000) select 3, '101201', 0.0001, 0 from n;");

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw,
                               "select total(lender_money - debit_money) from D2007CredenceItem "
                               "where subject_id like '1012%'",
                               -1, &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  const double double_sum = sqlite3_column_double(statement, 0);
  sqlite3_finalize(statement);
  EXPECT_NE(double_sum, 10000000000.1);  // the drift the exact sum removes

  WarningCapture warnings;
  const std::string connection_string = "sqlite:" + path;
  // Both kinds of connection: one the library opens and a host's handle it wraps.
  std::vector<std::unique_ptr<Connection>> connections;
  connections.push_back(Connection::Open(connection_string));
  connections.push_back(Connection::WrapSqlite(raw));
  Dev dev;
  dev.Create(Variant(int32_t{2007}), Variant(connection_string), Variant(connection_string));
  for (auto& connection : connections) {
    ASSERT_NE(connection, nullptr);
    for (ReportDataType rdt : {ReportDataType::期末, ReportDataType::借方}) {
      ReportRequest request;
      request.dCN = connection.get();
      request.Sid = "1012";
      request.rdt = rdt;
      request.M1 = 1;
      request.M2 = 12;
      request.YY = 2007;
      EXPECT_EQ(dev.GetReportData(request).ToString(),
                Money::TryFromDecimalText("10000000000.1")->ToString())
          << connection->driver_name() << " rdt " << static_cast<int>(rdt);
    }
  }
  EXPECT_TRUE(warnings.messages.empty());
}

}  // namespace
}  // namespace tallyweave
