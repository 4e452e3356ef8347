// Demo books written into PostgreSQL: the same books as in SQLite (every figure agrees), the
// recommended indexes, and nothing left behind when writing fails.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "books.h"
#include "books/demo_books.h"
#include "books/doctor.h"
#include "data/connection.h"
#include "tallyweave/dev.h"
#include "test_support.h"

namespace tallyweave::tool {
namespace {

using testing::Books;
using testing::MakePostgresBooks;
using testing::TempDir;
using testing::WarningCapture;

#ifdef TALLYWEAVE_WITH_POSTGRES
#define REQUIRE_TEST_SERVER()                                                             \
  do {                                                                                    \
    const char* server = std::getenv("TALLYWEAVE_TEST_PG");                               \
    if (server == nullptr || *server == '\0') GTEST_SKIP() << "TALLYWEAVE_TEST_PG unset"; \
  } while (0)
#else
#define REQUIRE_TEST_SERVER() GTEST_SKIP() << "built without the PostgreSQL driver"
#endif

// The first column of a statement through the library's own connection layer.
std::vector<std::string> LibraryColumn(const std::string& connection_string,
                                       const std::string& sql) {
  CaughtError error;
  std::unique_ptr<Connection> connection = Connection::Open(connection_string, &error);
  EXPECT_NE(connection, nullptr) << error.Description;
  std::vector<std::string> values;
  if (!connection) return values;
  data::Recordset rs;
  rs.Open(sql, data::ConnectionAccess::Driver(*connection));
  for (; !rs.Eof(); rs.MoveNext()) values.push_back(rs.Fields(0).text());
  return values;
}

constexpr DemoOptions kOptions{2024, 3000, 11};

TEST(DemoBooksPostgresTest, TheSameBooksAsInSqliteWithTheirIndexes) {
  REQUIRE_TEST_SERVER();
  TempDir dir;
  const std::string path = dir.File("demo.db");
  const std::unique_ptr<BookSink> sqlite = MakeSqliteSink(path, false);
  const DemoStats sqlite_stats = GenerateDemoBooks(kOptions, *sqlite);

  const std::unique_ptr<Books> books = MakePostgresBooks({});
  const std::unique_ptr<BookSink> postgres = MakePostgresSink(books->connection_string());
  const DemoStats postgres_stats = GenerateDemoBooks(kOptions, *postgres);
  EXPECT_EQ(postgres_stats.lines, sqlite_stats.lines);
  EXPECT_EQ(postgres_stats.vouchers, sqlite_stats.vouchers);

  // Every recommended index of both years is there.
  const std::vector<std::string> indexes = LibraryColumn(
      books->connection_string(),
      "select indexname from pg_indexes where indexname like 'tw!_%' escape '!' order by 1");
  for (const int year : {2023, 2024}) {
    for (const std::string& statement : RecommendedIndexStatements("postgresql", year)) {
      bool found = false;
      for (const std::string& index : indexes) {
        found = found || statement.find("\"" + index + "\"") != std::string::npos ||
                statement.find(" " + index + " ") != std::string::npos;
      }
      EXPECT_TRUE(found) << statement;
    }
  }
  EXPECT_GE(indexes.size(), size_t{6});

  // Every subject's figures agree between the two backends.
  WarningCapture warnings(6);
  std::vector<std::string> codes;
  for (const auto& row :
       testing::SqliteRows(path, "select 科目代码 from D2024Subject order by 科目代码")) {
    codes.push_back(row[0]);
  }
  ASSERT_GT(codes.size(), 20u);
  const std::string sqlite_cs = "sqlite:" + path;
  const std::string postgres_cs = books->connection_string();
  Dev on_sqlite;
  on_sqlite.Create(Variant(int32_t{2024}), Variant(sqlite_cs), Variant(sqlite_cs));
  Dev on_postgres;
  on_postgres.Create(Variant(int32_t{2024}), Variant(postgres_cs), Variant(postgres_cs));
  const std::unique_ptr<Connection> sqlite_cn = Connection::Open(sqlite_cs);
  const std::unique_ptr<Connection> postgres_cn = Connection::Open(postgres_cs);
  ASSERT_TRUE(sqlite_cn && postgres_cn);
  int nonzero = 0;
  for (const std::string& code : codes) {
    for (const ReportDataType rdt :
         {ReportDataType::年初, ReportDataType::本期, ReportDataType::累计, ReportDataType::期末,
          ReportDataType::借方, ReportDataType::流入, ReportDataType::借余,
          ReportDataType::年初贷余}) {
      ReportRequest a;
      a.Sid = code;
      a.rdt = rdt;
      a.M1 = 1;
      a.M2 = 3;
      ReportRequest b = a;
      a.dCN = sqlite_cn.get();
      b.dCN = postgres_cn.get();
      const Money figure = on_sqlite.GetReportData(a);
      EXPECT_EQ(on_postgres.GetReportData(b), figure) << code << " type " << static_cast<int>(rdt);
      if (figure != Money()) ++nonzero;
    }
  }
  EXPECT_GT(nonzero, 50);
  EXPECT_EQ(warnings.messages, std::vector<std::string>());
}

TEST(DemoBooksPostgresTest, AFailedWriteLeavesNothingBehind) {
  REQUIRE_TEST_SERVER();
  const std::unique_ptr<Books> books = MakePostgresBooks({});
  books->Run("CREATE TABLE D2024CredenceItem (x INTEGER)");
  {
    const std::unique_ptr<BookSink> sink = MakePostgresSink(books->connection_string());
    EXPECT_THROW(GenerateDemoBooks(kOptions, *sink), std::runtime_error);
  }
  EXPECT_EQ(LibraryColumn(books->connection_string(),
                          "select table_name from information_schema.tables where "
                          "table_schema = 'public' order by 1"),
            std::vector<std::string>{"d2024credenceitem"});
}

// The same books in SQLite and PostgreSQL list the same lines, byte for byte, in every form the
// command writes them: the same order (voucher date, voucher number, the order the lines were
// written in; groups by their codes) and every amount in one form.
TEST(DemoBooksPostgresTest, LinesAreTheSameByteForByteAsOnSqlite) {
  REQUIRE_TEST_SERVER();
  TempDir dir;
  const std::string path = dir.File("demo.db");
  GenerateDemoBooks(kOptions, *MakeSqliteSink(path, false));
  const std::unique_ptr<Books> books = MakePostgresBooks({});
  GenerateDemoBooks(kOptions, *MakePostgresSink(books->connection_string()));
  const std::string on[] = {"'sqlite:" + path + "'", "'" + books->connection_string() + "'"};
  const char* const requests[] = {
      "--subject 1002 --type 期末 --months 12",
      "--subject 1001+1002-1012 --type 本月 --months 2-5",
      "--subject 6001 --type 本期 --months 1-12",
      "--subject 1405 --type 期末 --months 1-12 --quantity",
      "--subject 1122 --type 借余 --months 6",
      "--subject 2202 --type 年初贷余 --months 1",
      "--subject 1122 --type 流入 --months 1-3",
      "--subject 1002 --type 期末 --months 12 --currency USD",
  };
  for (const char* request : requests) {
    for (const char* format : {"csv", "json", "table"}) {
      std::string outputs[2];
      for (int i = 0; i < 2; ++i) {
        const testing::CommandResult result = testing::RunTallyweave(
            dir, fmt::format("lines --db {} --year 2024 --format {} {}", on[i], format, request));
        EXPECT_EQ(result.status, 0) << request << "\n" << result.err;
        outputs[i] = result.out;
      }
      EXPECT_GT(std::count(outputs[0].begin(), outputs[0].end(), '\n'), 3) << request;
      EXPECT_EQ(outputs[0], outputs[1]) << request << " as " << format;
    }
  }
  std::string input;
  for (const char* request :
       {R"({"Sid":"1002","rdt":"期末","M1":1,"M2":12,"lines":true})",
        R"({"Sid":"1405","rdt":"借方","M1":1,"M2":12,"isQuantity":true,"lines":true})",
        R"({"Sid":"1122","rdt":"借余","M1":6,"M2":6,"lines":true})"}) {
    input += std::string(request) + "\n";
  }
  for (const char* together : {"", " --together"}) {
    const testing::CommandResult sqlite = testing::RunTallyweave(
        dir, fmt::format("batch --db {} --year 2024{}", on[0], together), input);
    const testing::CommandResult postgres = testing::RunTallyweave(
        dir, fmt::format("batch --db {} --year 2024{}", on[1], together), input);
    EXPECT_EQ(sqlite.status, 0) << sqlite.err;
    EXPECT_EQ(sqlite.out, postgres.out) << together;
  }
}

// The figure of a request on books, through the command.
std::string ValueOn(const TempDir& dir, const std::string& db, const std::string& request) {
  const testing::CommandResult result =
      testing::RunTallyweave(dir, "value --db '" + db + "' --year 2024 " + request);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// demo-db into a database that already holds books: without --force it stops before it writes,
// saying so; with --force it writes the books' tables anew (the figures are those of the same
// books written afresh) and leaves every other table alone.
TEST(DemoBooksPostgresTest, ForceReplacesTheBooksTables) {
  REQUIRE_TEST_SERVER();
  TempDir dir;
  const std::unique_ptr<Books> books = MakePostgresBooks({});
  const std::string db = books->connection_string();
  books->Run(
      "CREATE TABLE notes_of_the_host (x INTEGER); INSERT INTO notes_of_the_host VALUES (7)");
  const auto demo = [&](const std::string& options) {
    return testing::RunTallyweave(dir, "demo-db --db '" + db + "' --lines 400 " + options);
  };
  ASSERT_EQ(demo("--seed 3").status, 0);
  const std::string first = ValueOn(dir, db, "--subject 1002 --type 期末 --months 12");

  const testing::CommandResult refused = demo("--seed 4");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("already holds books"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--force replaces"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("already exists"), std::string::npos) << refused.err;
  EXPECT_EQ(ValueOn(dir, db, "--subject 1002 --type 期末 --months 12"), first);

  const testing::CommandResult forced = demo("--seed 4 --force");
  EXPECT_EQ(forced.status, 0) << forced.err;
  const std::string path = dir.File("fresh.db");
  ASSERT_EQ(testing::RunTallyweave(dir, "demo-db '" + path + "' --lines 400 --seed 4").status, 0);
  for (const char* request :
       {"--subject 1002 --type 期末 --months 12", "--subject 6001 --type 本期 --months 1-12",
        "--subject 1122 --type 借余 --months 6"}) {
    EXPECT_EQ(ValueOn(dir, db, request), ValueOn(dir, path, request)) << request;
  }
  EXPECT_EQ(LibraryColumn(db, "select x::text from notes_of_the_host"),
            std::vector<std::string>{"7"});
}

TEST(DemoBooksPostgresTest, AConnectionThatCannotBeMadeIsAnErrorWithoutThePassword) {
  try {
    MakePostgresSink("postgresql://u:Sink-Secret-9@127.0.0.1:1/x");
    ADD_FAILURE() << "connected";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("Sink-Secret-9"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tallyweave::tool
