// The PostgreSQL driver: how statements are adapted, and on a live test server (TALLYWEAVE_TEST_PG,
// set by scripts/with-test-postgres) the forms of opening, error numbers, the session rules
// (standard_conforming_strings, read-only, a host's connection left as it was), field values and
// the reuse of repeated statements' plans.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "books.h"
#include "data/connection.h"
#include "tallyweave/caught_error.h"
#include "tallyweave/connection.h"
#include "test_support.h"

#ifdef TALLYWEAVE_WITH_POSTGRES
#include <libpq-fe.h>

#include "data/postgres_dialect.h"
#include "data/postgres_driver.h"
#include "support/convert.h"
#endif

namespace tallyweave::testing {
namespace {

#ifdef TALLYWEAVE_WITH_POSTGRES

using data::AdaptForPostgres;

constexpr int32_t kNoSuchObject = error_number::kNoSuchObject;
constexpr int32_t kCannotOpen = error_number::kCannotOpen;
constexpr int32_t kStatementError = error_number::kStatementError;

TEST(PostgresDialectTest, AdaptsBracketsAndHashDatesAndNothingElse) {
  struct Case {
    const char* sql;
    const char* adapted;
  };
  const Case cases[] = {
      // Bracketed names: ASCII letters folded as PostgreSQL folds unquoted names, then quoted.
      {"select [Nodeid] from [项目] where [代码]='P01'",
       R"(select "nodeid" from "项目" where "代码"='P01')"},
      {"select [value] from sys_setting where [var]='现金科目'",
       R"(select "value" from sys_setting where "var"='现金科目')"},
      {"group by @iii.subject_id,D2007CredenceItem.[企业代码]",
       R"(group by @iii.subject_id,D2007CredenceItem."企业代码")"},
      {"select [a]]b], [x\"y], [Two Words]", R"(select "a]b", "x""y", "two words")"},
      {"select [unclosed from t", "select [unclosed from t"},
      // Unquoted names stay as they are: PostgreSQL folds them itself.
      {"select sum(D2007CredenceItem.lender_money) from D2007CredenceItem,D2007credence",
       "select sum(D2007CredenceItem.lender_money) from D2007CredenceItem,D2007credence"},
      // Functions are PostgreSQL's own: year(x) is no function of the library's dialect.
      {"where year(d)>1900 and (a)", "where year(d)>1900 and (a)"},
      // Dates between "#" become quoted literals; any other "#" is PostgreSQL's operator.
      {"where d>=#2007-01-01# and d<#2007-4-1#", "where d>='2007-01-01' and d<'2007-4-1'"},
      {"select 5 # 3, #2007-01-01", "select 5 # 3, #2007-01-01"},
      // Literals, quoted identifiers and comments pass untouched.
      {"where 代码='a[b]year(c)''d#2007-01-01#' and x=1",
       "where 代码='a[b]year(c)''d#2007-01-01#' and x=1"},
      {R"(select E'\'[x]year(', $$[y]$$, $q$year([z])$q$, "[w]")",
       R"(select E'\'[x]year(', $$[y]$$, $q$year([z])$q$, "[w]")"},
      {"select 1 -- [a] year(\n, [B] /* [c] /* year( */ [d] */",
       "select 1 -- [a] year(\n, \"b\" /* [c] /* year( */ [d] */"},
      {"select 'unterminated [x]", "select 'unterminated [x]"},
  };
  for (const Case& c : cases) EXPECT_EQ(AdaptForPostgres(c.sql), c.adapted) << c.sql;
}

// The server of the test run, or empty when the run has none.
std::string TestServer() {
  const char* server = std::getenv("TALLYWEAVE_TEST_PG");
  return server == nullptr ? std::string() : std::string(server);
}

#define REQUIRE_TEST_SERVER()                               \
  do {                                                      \
    if (TestServer().empty())                               \
      GTEST_SKIP() << "TALLYWEAVE_TEST_PG is not set (run " \
                      "under scripts/with-test-postgres)";  \
  } while (0)

// A connection string of the test server with one keyword replaced (or added).
std::string ServerWith(const std::string& keyword, const std::string& value) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(TestServer().c_str(), &error);
  EXPECT_NE(options, nullptr) << (error ? error : "");
  PQfreemem(error);
  std::string out;
  for (const PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (o->val == nullptr || keyword == o->keyword) continue;
    out += std::string(o->keyword) + "='" + o->val + "' ";
  }
  PQconninfoFree(options);
  return out + keyword + "='" + value + "'";
}

// The value of a keyword of a libpq connection string.
std::string ConninfoValue(const std::string& conninfo, const std::string& keyword) {
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
  std::string value;
  for (const PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (keyword == o->keyword && o->val) value = o->val;
  }
  PQconninfoFree(options);
  return value;
}

std::string ServerValue(const std::string& keyword) { return ConninfoValue(TestServer(), keyword); }

// Small books for the driver: a code table, vouchers with DATE and TIMESTAMP dates, the
// year tables of 2007 and one code that looks like SQL.
class PostgresDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_SERVER();
    books_ = MakePostgresBooks({});
    books_->Run(R"(
      CREATE TABLE 项目 (代码 TEXT, Nodeid TEXT);
      INSERT INTO 项目 VALUES ('P01', '01'), ('a[b]year(c)''d\', '99');
      CREATE TABLE D2007Credence (credence_id INTEGER, credence_no INTEGER, credence_date DATE,
                                  stamped TIMESTAMP);
      INSERT INTO D2007Credence VALUES (1, -1, '1900-01-01', '1900-01-01 00:00:00'),
                                       (2, 1, '2007-01-15', '2007-01-15 00:00:00'),
                                       (3, 2, '2007-04-01', '2007-04-01 00:00:00');
      CREATE TABLE D2007CredenceItem (credence_id INTEGER, lender_money NUMERIC(18,4),
                                      debit_money NUMERIC(18,4), 企业代码 TEXT);
      INSERT INTO D2007CredenceItem VALUES (1, 0.1, 0, 'C'), (2, 0.2, 0, 'C'),
                                           (3, 123456789012.3456, 0, NULL);
      CREATE TABLE written (a INTEGER);
    )");
    connection_ = data::Open(books_->connection_string());
  }

  // The first field of the first row of a statement.
  Variant One(const std::string& sql) {
    data::Recordset rs;
    rs.Open(sql, *connection_);
    EXPECT_FALSE(rs.Eof()) << sql;
    return rs.Eof() ? Variant() : rs.Fields(0);
  }

  std::unique_ptr<Books> books_;
  std::unique_ptr<data::Connection> connection_;
};

TEST_F(PostgresDriverTest, OpensEveryConnectionStringForm) {
  const std::string host = ServerValue("host");
  const std::string port = ServerValue("port");
  const std::string user = ServerValue("user");
  const std::string password = ServerValue("password");
  const std::string database = ConninfoValue(books_->connection_string(), "dbname");
  const std::string forms[] = {
      books_->connection_string(),
      "postgresql://" + user + ":" + password + "@" + host + ":" + port + "/" + database,
      "postgres://" + user + ":" + password + "@" + host + ":" + port + "/" + database,
      "Provider=PostgreSQL;Host=" + host + ";Port=" + port + ";Database=" + database +
          ";User ID=" + user + ";Password=" + password,
  };
  for (const std::string& form : forms) {
    CaughtError error;
    std::unique_ptr<Connection> connection = Connection::Open(form, &error);
    ASSERT_NE(connection, nullptr) << error.Description;
    EXPECT_EQ(connection->driver_name(), "postgresql");
    data::Recordset rs;
    rs.Open("select count(*) from [项目]", data::ConnectionAccess::Driver(*connection));
    EXPECT_EQ(rs.Fields(0), Variant(int64_t{2}));
  }
}

TEST_F(PostgresDriverTest, NamesMatchWithoutRegardToLetterCase) {
  EXPECT_EQ(One("select [Nodeid] from [项目] where [代码]='P01'"), Variant("01"));
  EXPECT_EQ(One("select [NODEID] from 项目 where 代码='P01'"), Variant("01"));
  EXPECT_EQ(One("select nodeid from [项目] where [nodeid]='01'"), Variant("01"));
  EXPECT_EQ(One("select count(*) from D2007credenceitem,D2007CREDENCE where "
                "D2007CredenceItem.credence_id=D2007Credence.credence_id"),
            Variant(int64_t{3}));
  data::Recordset rs;
  rs.Open("select 1 as CashFlux", *connection_);
  EXPECT_EQ(rs.Fields("CashFlux"), Variant(int32_t{1}));
}

TEST_F(PostgresDriverTest, DateLiteralsWorkOnDateAndTimestampColumns) {
  for (const char* column : {"credence_date", "stamped"}) {
    const std::string c = column;
    EXPECT_EQ(One("select count(*) from D2007Credence where " + c + ">='2007-01-01' and " + c +
                  "<'2007-04-01'"),
              Variant(int64_t{1}))
        << c;
    EXPECT_EQ(One("select count(*) from D2007Credence where " + c + "=#1900-01-01#"),
              Variant(int64_t{1}))
        << c;
  }
}

// A code holding "[", "year(", a quote (doubled in the statement) and a backslash reaches the
// server as written: literals are never adapted, and a backslash is a plain character.
TEST_F(PostgresDriverTest, LiteralsReachTheServerUnchanged) {
  const std::string code = "a[b]year(c)'d\\";
  const std::string quoted = "'a[b]year(c)''d\\'";
  EXPECT_EQ(One("select " + quoted), Variant(code));
  EXPECT_EQ(One("select [Nodeid] from [项目] where [代码]=" + quoted), Variant("99"));
}

TEST_F(PostgresDriverTest, ErrorNumbersKeepTheSqlstate) {
  struct Case {
    const char* sql;
    int32_t number;
    const char* sqlstate;
  };
  const Case cases[] = {
      {"select * from D1999CredenceItem", kNoSuchObject, "42P01"},
      {"select [科目代码] from D1999Subject where [科目代码] is null", kNoSuchObject, "42P01"},
      {"select * from nosuchschema.t", kNoSuchObject, "42P01"},
      {"select amount from D2007CredenceItem", kStatementError, "42703"},
      {"select nosuchfunction(1)", kStatementError, "42883"},
      {"select from where", kStatementError, "42601"},
      {"select 1/0", kStatementError, "22012"},
      // One statement at a time: a second one is refused, not run.
      {"select 1; drop table written", kStatementError, "42601"},
  };
  for (const Case& c : cases) {
    const CaughtError error = ErrorOf([&] { connection_->Execute(c.sql); });
    EXPECT_EQ(error.Number, c.number) << c.sql << ": " << error.Description;
    EXPECT_NE(error.Description.find(std::string("SQLSTATE ") + c.sqlstate), std::string::npos)
        << c.sql << ": " << error.Description;
    EXPECT_EQ(error.Source, "PostgreSQL");
  }
  EXPECT_EQ(One("select count(*) from written"), Variant(int64_t{0}));
}

// A session the server has ended: a statement that finds it so fails with "cannot be opened"
// (unless the end was seen before the statement was sent), and the next one runs on a new
// session. A connection closed by its owner answers "not open", and is never opened again.
TEST_F(PostgresDriverTest, ALostOrClosedConnection) {
  const Variant pid = One("select pg_backend_pid()");
  PGconn* admin = PQconnectdb(TestServer().c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK);
  PQclear(PQexec(admin,
                 ("select pg_terminate_backend(" + std::to_string(pid.integer()) + ")").c_str()));
  PQfinish(admin);
  try {
    connection_->Execute("select 1");
  } catch (const CaughtError& error) {
    EXPECT_EQ(error.Number, kCannotOpen) << error.Description;
  }
  EXPECT_NE(One("select pg_backend_pid()"), pid);

  connection_->Close();
  EXPECT_FALSE(connection_->IsOpen());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ErrorOf([&] { connection_->Execute("select 1"); }).Number,
              error_number::kObjectClosed);
  }
}

TEST_F(PostgresDriverTest, ConnectionsThatCannotBeMadeAreCannotOpen) {
  const std::string password = ServerValue("password");
  const std::string cases[] = {
      ServerWith("port", "1"),
      ServerWith("password", "Wr0ng-S3cret-pw"),
      ServerWith("dbname", "tw_no_such_database"),
      ServerWith("options", "-c standard_conforming_strings=off"),
  };
  for (const std::string& conninfo : cases) {
    const CaughtError error = ErrorOf([&] { (void)data::OpenPostgres(conninfo); });
    EXPECT_EQ(error.Number, kCannotOpen) << conninfo << ": " << error.Description;
    EXPECT_EQ(error.Description.find(password), std::string::npos) << error.Description;
    EXPECT_EQ(error.Description.find("Wr0ng-S3cret-pw"), std::string::npos) << error.Description;
  }
  EXPECT_NE(ErrorOf([&] {
              (void)data::OpenPostgres(cases[3]);
            }).Description.find("standard_conforming_strings"),
            std::string::npos);
}

// Whatever the connection string's flaw, its password is never quoted back.
TEST(PostgresPasswordTest, APasswordNeverAppearsInAnErrorDescription) {
  const std::string cases[] = {
      "host=127.0.0.1 port=1 user=u password=Pw-Secret-1 dbname=x",
      "host=127.0.0.1 port=1 user=u password Pw-Secret-1",
      "host=127.0.0.1 port=1 password='Pw-Secret-1 dbname=x",
      "postgresql://u:Pw-Secret-1@127.0.0.1:1/x",
      "postgresql://u:Pw-Secret-1%zz@127.0.0.1:1/x",
      "postgresql://u@127.0.0.1:1/x?password=Pw-Secret-1&nosuch=1",
      "Provider=PostgreSQL;Host=127.0.0.1;Port=1;User ID=u;Password=Pw-Secret-1;Database=x",
  };
  for (const std::string& conninfo : cases) {
    CaughtError error;
    EXPECT_EQ(Connection::Open(conninfo, &error), nullptr) << conninfo;
    EXPECT_EQ(error.Number, kCannotOpen) << conninfo << ": " << error.Description;
    EXPECT_EQ(error.Description.find("Pw-Secret-1"), std::string::npos) << error.Description;
  }
}

TEST_F(PostgresDriverTest, TheLibrarysOwnConnectionsAreReadOnly) {
  const CaughtError error =
      ErrorOf([&] { connection_->Execute("insert into written values (1)"); });
  EXPECT_EQ(error.Number, kStatementError);
  EXPECT_NE(error.Description.find("25006"), std::string::npos) << error.Description;
  // Options of the connection string are kept, and cannot turn the read-only one off.
  std::unique_ptr<data::Connection> with_options = data::OpenPostgres(
      ServerWith("options", "-c statement_timeout=12345 -c default_transaction_read_only=off") +
      " dbname='" + ConninfoValue(books_->connection_string(), "dbname") + "'");
  data::Recordset rs;
  rs.Open("select current_setting('statement_timeout'), current_setting('transaction_read_only')",
          *with_options);
  EXPECT_EQ(rs.Fields(0), Variant("12345ms"));
  EXPECT_EQ(rs.Fields(1), Variant("on"));
}

// No statement can make the next one writable: each runs in a read-only transaction of its own,
// on the library's own connection and on a host's, whatever the one before it did to the
// session's defaults or its transaction. Nothing is written, and the session is left idle.
TEST_F(PostgresDriverTest, NoStatementMakesTheNextOneWritable) {
  PGconn* host = PQconnectdb(books_->connection_string().c_str());
  ASSERT_EQ(PQstatus(host), CONNECTION_OK);
  CaughtError error;
  std::unique_ptr<Connection> wrapped = Connection::WrapPostgres(host, &error);
  ASSERT_NE(wrapped, nullptr) << error.Description;
  const char* openers[] = {
      "select set_config('default_transaction_read_only','off',false)",
      "set session characteristics as transaction read write",
      "select set_config('transaction_read_only','off',false)",
      "commit",
      "rollback",
      "begin read write",
      "commit and chain",
  };
  const char* writes[] = {"insert into written values (1)", "create table made (a integer)"};
  for (data::Connection* cn : {connection_.get(), &data::ConnectionAccess::Driver(*wrapped)}) {
    for (const char* opener : openers) {
      SCOPED_TRACE(std::string(cn == connection_.get() ? "own: " : "host's: ") + opener);
      try {
        cn->Execute(opener);
      } catch (const CaughtError&) {
      }
      for (const char* write : writes) {
        const CaughtError refused = ErrorOf([&] { cn->Execute(write); });
        EXPECT_NE(refused.Description.find("25006"), std::string::npos) << refused.Description;
      }
      // A read-only transaction lets large objects be written; the rollback takes them back.
      cn->Execute("select lo_from_bytea(0, '\\x41'::bytea)");
      EXPECT_EQ(One("select count(*) from pg_largeobject_metadata"), Variant(int64_t{0}));
    }
  }
  EXPECT_EQ(PQtransactionStatus(host), PQTRANS_IDLE);
  wrapped->Close();
  PQfinish(host);
  EXPECT_EQ(One("select count(*) from written"), Variant(int64_t{0}));
  EXPECT_EQ(One("select count(*) from pg_largeobject_metadata"), Variant(int64_t{0}));
  EXPECT_EQ(One("select count(*) from pg_tables where tablename = 'made'"), Variant(int64_t{0}));
}

TEST_F(PostgresDriverTest, FieldValuesByType) {
  data::Recordset rs;
  rs.Open(
      "select null::int, 1::int2, 2::int4, 3::int8, 1.5::float8, 12.3400::numeric(18,4), true, "
      "false, date '2007-01-05', timestamp '2007-01-05 00:00:00', 'x'::text, "
      "(select sum(lender_money) from D2007CredenceItem where credence_id<3), "
      "(select sum(lender_money) from D2007CredenceItem where credence_id>99), "
      "'NaN'::numeric",
      *connection_);
  const Variant expected[] = {
      Variant::Null(),       Variant(int16_t{1}),
      Variant(int32_t{2}),   Variant(int64_t{3}),
      Variant(1.5),          Variant::Decimal("12.3400"),
      Variant(true),         Variant(false),
      Variant("2007-01-05"), Variant("2007-01-05 00:00:00"),
      Variant("x"),          Variant::Decimal("0.3000"),
      Variant::Null(),
  };
  for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
    EXPECT_EQ(rs.Fields(i), expected[i]) << "column " << i;
  }
  EXPECT_EQ(rs.Fields(13).kind(), Variant::Kind::kDouble);
  // A sum is read exactly, and a yes/no column is a counterparty flag.
  EXPECT_EQ(support::ReadSum(One("select sum(lender_money) from D2007CredenceItem")),
            Money::TryFromDecimalText("123456789012.6456").value());
  EXPECT_TRUE(support::ToBoolean(One("select true")));
  EXPECT_FALSE(support::ToBoolean(One("select false")));
}

// A host's connection: the driver neither closes it nor changes its session, keeps its writes
// out with a read-only transaction of its own, and leaves the host's open transaction usable
// after a failed statement.
TEST_F(PostgresDriverTest, AHostsConnectionIsUsedAsTheHostLeftIt) {
  PGconn* host = PQconnectdb(books_->connection_string().c_str());
  ASSERT_EQ(PQstatus(host), CONNECTION_OK);
  const auto host_sql = [host](const std::string& sql) {
    PGresult* result = PQexec(host, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string value = status == PGRES_TUPLES_OK && PQntuples(result) > 0
                            ? PQgetvalue(result, 0, 0)
                            : (status == PGRES_COMMAND_OK ? "ok" : PQerrorMessage(host));
    PQclear(result);
    return value;
  };
  {
    CaughtError error;
    std::unique_ptr<Connection> wrapped = Connection::WrapPostgres(host, &error);
    ASSERT_NE(wrapped, nullptr) << error.Description;
    data::Connection& cn = data::ConnectionAccess::Driver(*wrapped);

    // Outside a transaction: reads work, writes are refused, nothing stays open.
    data::Recordset rs;
    rs.Open("select [Nodeid] from [项目] where [代码]='P01'", cn);
    EXPECT_EQ(rs.Fields(0), Variant("01"));
    rs.Close();
    const CaughtError write = ErrorOf([&] { cn.Execute("insert into written values (1)"); });
    EXPECT_NE(write.Description.find("25006"), std::string::npos) << write.Description;
    EXPECT_EQ(PQtransactionStatus(host), PQTRANS_IDLE);
    EXPECT_EQ(host_sql("show default_transaction_read_only"), "off");

    // Inside the host's transaction: a missing table is 0x80040E37 and the transaction goes on.
    EXPECT_EQ(host_sql("begin"), "ok");
    EXPECT_EQ(host_sql("insert into written values (2)"), "ok");
    EXPECT_EQ(ErrorOf([&] { cn.Execute("select * from D1999Credence"); }).Number, kNoSuchObject);
    EXPECT_EQ(PQtransactionStatus(host), PQTRANS_INTRANS);
    rs.Open("select count(*) from written", cn);
    EXPECT_EQ(rs.Fields(0), Variant(int64_t{1}));
    rs.Close();
    EXPECT_EQ(host_sql("commit"), "ok");
    wrapped->Close();
  }
  EXPECT_EQ(PQstatus(host), CONNECTION_OK);
  EXPECT_EQ(host_sql("select count(*) from written"), "1");

  // A session that would let backslashes escape is refused.
  EXPECT_EQ(host_sql("set standard_conforming_strings = off"), "ok");
  CaughtError error;
  EXPECT_EQ(Connection::WrapPostgres(host, &error), nullptr);
  EXPECT_EQ(error.Number, kCannotOpen);
  EXPECT_NE(error.Description.find("standard_conforming_strings"), std::string::npos);
  PQfinish(host);
}

// Statement plans on the driver's own connections: a repeated text is prepared from its second
// run, only its plan is kept (never its rows), a host's connection gets no prepared statement,
// the server keeps a bounded number of them, and errors stay what they are unprepared.
class PostgresPlanTest : public PostgresDriverTest {
 protected:
  // How many statements of the connection's session are prepared with exactly this text.
  int64_t PreparedCount(const std::string& text) {
    std::string quoted;
    for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return One("select count(*) from pg_prepared_statements where statement = '" + quoted + "'")
        .integer();
  }

  // Every row of a statement, each field as text.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    data::Recordset rs;
    rs.Open(sql, *connection_);
    std::vector<std::vector<std::string>> rows;
    for (; !rs.Eof(); rs.MoveNext()) {
      std::vector<std::string> row;
      for (int i = 0; i < rs.FieldCount(); ++i) row.push_back(rs.Fields(i).text());
      rows.push_back(row);
    }
    return rows;
  }
};

TEST_F(PostgresPlanTest, ARepeatedStatementIsPreparedFromItsSecondRunAndGivesTheSameRows) {
  const std::string query = "select 代码, nodeid from 项目 order by nodeid";
  const std::string probe = "select count(*) from D2007Credence";
  int traces = 0;
  connection_->set_observer([&](const StatementTrace& trace) {
    if (trace.sql == query || trace.sql == probe) ++traces;
  });
  const std::vector<std::vector<std::string>> expected = {{"P01", "01"}, {"a[b]year(c)'d\\", "99"}};
  for (int run = 1; run <= 4; ++run) {
    EXPECT_EQ(Rows(query), expected) << "run " << run;
    connection_->Execute(probe);
    EXPECT_EQ(PreparedCount(query), run == 1 ? 0 : 1) << "run " << run;
    EXPECT_EQ(PreparedCount(probe), run == 1 ? 0 : 1) << "run " << run;
  }
  EXPECT_EQ(traces, 8);
  const std::string name =
      One("select name from pg_prepared_statements where statement = '" + query + "'").text();
  EXPECT_EQ(name.rfind("tw_", 0), 0u) << name;
}

TEST_F(PostgresPlanTest, AHostsConnectionNeverGetsAPreparedStatement) {
  PGconn* host = PQconnectdb(books_->connection_string().c_str());
  ASSERT_EQ(PQstatus(host), CONNECTION_OK);
  {
    CaughtError error;
    std::unique_ptr<Connection> wrapped = Connection::WrapPostgres(host, &error);
    ASSERT_NE(wrapped, nullptr) << error.Description;
    for (int run = 1; run <= 3; ++run) {
      data::Recordset rs;
      rs.Open("select nodeid from 项目 where 代码='P01'", data::ConnectionAccess::Driver(*wrapped));
      EXPECT_EQ(rs.Fields(0), Variant("01")) << "run " << run;
    }
  }
  PGresult* result = PQexec(host, "select count(*) from pg_prepared_statements");
  ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(host);
  EXPECT_STREQ(PQgetvalue(result, 0, 0), "0");
  PQclear(result);
  PQfinish(host);
}

// Rows written, changed and deleted by another session between runs of a prepared statement are
// read as they are at each run.
TEST_F(PostgresPlanTest, APreparedStatementReadsTheCurrentRows) {
  const std::string sum = "select sum(lender_money) from D2007CredenceItem where 企业代码='C'";
  EXPECT_EQ(One(sum), Variant::Decimal("0.3000"));
  EXPECT_EQ(One(sum), Variant::Decimal("0.3000"));
  ASSERT_EQ(PreparedCount(sum), 1);
  const struct {
    const char* change;
    Variant sum;
  } steps[] = {
      {"insert into D2007CredenceItem values (4, 5, 0, 'C')", Variant::Decimal("5.3000")},
      {"update D2007CredenceItem set lender_money = 1 where credence_id = 4",
       Variant::Decimal("1.3000")},
      {"analyze D2007CredenceItem", Variant::Decimal("1.3000")},
      {"delete from D2007CredenceItem where 企业代码 = 'C'", Variant::Null()},
  };
  for (const auto& step : steps) {
    books_->Run(step.change);
    EXPECT_EQ(One(sum), step.sum) << step.change;
  }
}

// A table dropped and made again with another column type, or dropped for good, between runs of
// a prepared statement: the statement gives the new table's rows or the missing table's error,
// and the server keeps no more than one statement of the text.
TEST_F(PostgresPlanTest, ATableMadeAgainBetweenRunsGivesItsOwnRowsOrError) {
  const std::string query = "select v from retyped";
  books_->Run("create table retyped (v integer); insert into retyped values (1)");
  EXPECT_EQ(One(query), Variant(int32_t{1}));
  EXPECT_EQ(One(query), Variant(int32_t{1}));
  ASSERT_EQ(PreparedCount(query), 1);

  books_->Run(
      "drop table retyped; create table retyped (v text); insert into retyped values ('x')");
  for (int run = 1; run <= 3; ++run) EXPECT_EQ(One(query), Variant("x")) << "run " << run;
  EXPECT_EQ(PreparedCount(query), 1);

  books_->Run("drop table retyped");
  for (int run = 1; run <= 2; ++run) {
    const CaughtError error = ErrorOf([&] { connection_->Execute(query); });
    EXPECT_EQ(error.Number, kNoSuchObject) << error.Description;
    EXPECT_NE(error.Description.find("SQLSTATE 42P01"), std::string::npos) << error.Description;
  }
  EXPECT_EQ(PreparedCount(query), 0);

  books_->Run("create table retyped (v numeric(18,4)); insert into retyped values (2.5)");
  for (int run = 1; run <= 3; ++run) EXPECT_EQ(One(query), Variant::Decimal("2.5000"));
}

// More distinct repeated texts than the connection keeps prepared: the server holds a bounded
// number, the least recently used leave first, and a text that left still runs.
TEST_F(PostgresPlanTest, PreparedStatementsStayBoundedLeastRecentlyUsedFirstOut) {
  const std::string hot = "select count(*) from 项目";
  const std::string hot_name =
      "select name from pg_prepared_statements where statement = '" + hot + "'";
  const auto text = [](int i) { return "select " + std::to_string(i) + " as n"; };
  EXPECT_EQ(One(hot), Variant(int64_t{2}));
  EXPECT_EQ(One(hot), Variant(int64_t{2}));
  const std::string first_name = One(hot_name).text();
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(One(text(i)), Variant(int32_t{i}));
    EXPECT_EQ(One(text(i)), Variant(int32_t{i}));
    if (i % 16 == 0) {
      EXPECT_EQ(One(hot), Variant(int64_t{2}));
    }
  }
  const int64_t kept =
      One("select count(*) from pg_prepared_statements where name like 'tw\\_%'").integer();
  EXPECT_LE(kept, 256);
  EXPECT_GE(kept, 100);
  // The statement used all along kept its first preparation; the oldest of the others left.
  EXPECT_EQ(One(hot_name).text(), first_name);
  EXPECT_EQ(PreparedCount(text(399)), 1);
  EXPECT_EQ(PreparedCount(text(0)), 0);
  EXPECT_EQ(One(text(0)), Variant(int32_t{0}));
}

// A failing statement fails the same way however often it runs, and leaves the connection
// usable; a COPY is refused prepared or not.
TEST_F(PostgresPlanTest, ErrorsKeepTheirNumbersOnEveryRun) {
  struct Case {
    const char* sql;
    int32_t number;
    const char* text;
  };
  const Case cases[] = {
      {"select * from D1999CredenceItem", kNoSuchObject, "SQLSTATE 42P01"},
      {"select amount from D2007CredenceItem", kStatementError, "SQLSTATE 42703"},
      {"copy 项目 to stdout", kStatementError, "COPY"},
  };
  for (const Case& c : cases) {
    for (int run = 1; run <= 3; ++run) {
      const CaughtError error = ErrorOf([&] { connection_->Execute(c.sql); });
      EXPECT_EQ(error.Number, c.number) << c.sql << " run " << run << ": " << error.Description;
      EXPECT_NE(error.Description.find(c.text), std::string::npos) << error.Description;
      EXPECT_EQ(One("select 1"), Variant(int32_t{1}));
    }
  }

  // A prepared statement whose run fails on the data, and succeeds again once the data allow.
  const std::string ratio = "select 10/count(*)::int from written";
  books_->Run("insert into written values (1)");
  EXPECT_EQ(One(ratio), Variant(int32_t{10}));
  EXPECT_EQ(One(ratio), Variant(int32_t{10}));
  ASSERT_EQ(PreparedCount(ratio), 1);
  books_->Run("delete from written");
  for (int run = 1; run <= 3; ++run) {
    const CaughtError error = ErrorOf([&] { connection_->Execute(ratio); });
    EXPECT_EQ(error.Number, kStatementError) << error.Description;
    EXPECT_NE(error.Description.find("SQLSTATE 22012"), std::string::npos) << error.Description;
  }
  books_->Run("insert into written values (1), (2)");
  EXPECT_EQ(One(ratio), Variant(int32_t{5}));
  EXPECT_EQ(One(ratio), Variant(int32_t{5}));
  EXPECT_EQ(PreparedCount(ratio), 1);
}

#else  // !TALLYWEAVE_WITH_POSTGRES

TEST(PostgresDriverTest, WithoutTheDriverAPostgresConnectionStringIsModuleNotFound) {
  CaughtError error;
  EXPECT_EQ(Connection::Open("host=127.0.0.1 dbname=x", &error), nullptr);
  EXPECT_EQ(error.Number, error_number::kModuleNotFound);
}

#endif

}  // namespace
}  // namespace tallyweave::testing
