// The connection layer over SQLite: connection-string forms, read-only connections, error
// numbers, values, the Recordset, wrapped host handles (which keep their own sum()), repeated
// statements and statement traces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "data/connection.h"
#include "data/connection_string.h"
#include "data/sqlite_handle.h"
#include "tallyweave/connection.h"
#include "test_support.h"

namespace tallyweave {
namespace {

using testing::BuildSqliteDatabase;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

class DataSqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { BuildSqliteDatabase(path_, {"data_layer.sql"}); }

  std::unique_ptr<Connection> OpenBooks() {
    CaughtError error;
    auto connection = Connection::Open("sqlite:" + path_, &error);
    EXPECT_NE(connection, nullptr) << error.Description;
    return connection;
  }

  // The error a statement raises on the books, or nothing when it runs.
  std::optional<CaughtError> QueryError(const std::string& sql) {
    auto connection = OpenBooks();
    try {
      data::Recordset rs;
      rs.Open(sql, data::ConnectionAccess::Driver(*connection));
      while (!rs.Eof()) rs.MoveNext();
      rs.Close();
    } catch (const CaughtError& err) {
      return err;
    }
    return std::nullopt;
  }

  // The first field of the first row of `sql`.
  Variant FirstValue(const std::string& sql) {
    auto connection = OpenBooks();
    data::Recordset rs;
    rs.Open(sql, data::ConnectionAccess::Driver(*connection));
    return rs.Fields(0);
  }

  TempDir dir_;
  std::string path_ = dir_.File("books.db");
};

TEST_F(DataSqliteTest, OpensEveryConnectionStringForm) {
  const std::string forms[] = {
      "sqlite:" + path_,
      "SQLite:" + path_,
      "  sqlite:" + path_ + "  ",
      "sqlite://" + path_,  // path_ is absolute: sqlite:///tmp/...
      "Provider=SQLite;Data Source=" + path_,
      "provider = sqlite ; data source = \"" + path_ + "\" ;",
      "Data Source='" + path_ + "';Provider=SQLite3",
      path_,
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    CaughtError error;
    auto connection = Connection::Open(form, &error);
    ASSERT_NE(connection, nullptr) << error.Description;
    EXPECT_TRUE(connection->IsOpen());
    EXPECT_EQ(connection->driver_name(), "sqlite");
    data::Recordset rs;
    rs.Open("select count(*) from D2007Subject", data::ConnectionAccess::Driver(*connection));
    EXPECT_EQ(rs.Fields(0), Variant(int64_t{3}));
    rs.Close();
    connection->Close();
    EXPECT_FALSE(connection->IsOpen());
    connection->Close();  // twice is harmless
  }
}

TEST_F(DataSqliteTest, OpenFailuresCarryTheNumbersCallersTest) {
  const std::string text_file = dir_.File("letter.txt");
  std::ofstream(text_file) << "Dear sir, this is not a database.\n" << std::string(4096, 'x');
  const std::string empty_file = dir_.File("empty.db");
  std::ofstream{empty_file};
  struct Case {
    std::string connection_string;
    int32_t number;
  };
  const Case cases[] = {
      {"sqlite:" + dir_.File("missing.db"), error_number::kCannotOpen},
      {dir_.File("missing.db"), error_number::kCannotOpen},
      {"sqlite:" + text_file, error_number::kCannotOpen},
      {"sqlite:" + dir_.path().string(), error_number::kCannotOpen},
      {"sqlite:", error_number::kCannotOpen},
      {"", error_number::kCannotOpen},
      {"   ", error_number::kCannotOpen},
      {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=c:\\books.mdb", error_number::kModuleNotFound},
      {"mysql://user@host/books", error_number::kModuleNotFound},
      {"Data Source=books;Initial Catalog=x", error_number::kModuleNotFound},
#ifndef TALLYWEAVE_WITH_POSTGRES
      {"postgresql://localhost/books", error_number::kModuleNotFound},
      {"host=localhost dbname=books", error_number::kModuleNotFound},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection_string);
    CaughtError error;
    EXPECT_EQ(Connection::Open(c.connection_string, &error), nullptr);
    EXPECT_EQ(error.Number, c.number) << error.Description;
    EXPECT_FALSE(error.Description.empty());
  }
  // An empty file is an empty database (SQLite's rule), and opening read-only creates nothing.
  EXPECT_NE(Connection::Open("sqlite:" + empty_file), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing.db")));
  EXPECT_EQ(Connection::Open("sqlite:" + dir_.File("missing.db")), nullptr) << "no out-parameter";
}

TEST_F(DataSqliteTest, PasswordsNeverReachAnErrorDescription) {
  const std::string strings[] = {
      "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Jet OLEDB:Database Password=s3cret;",
      "Provider=Other;User ID=sa;Password=\"s3cret;still\";",
      "mysql://sa:s3cret@db.example/books",
      "odbc://db.example/books?user=sa&password=s3cret",
  };
  for (const std::string& text : strings) {
    SCOPED_TRACE(text);
    CaughtError error;
    EXPECT_EQ(Connection::Open(text, &error), nullptr);
    EXPECT_EQ(error.Number, error_number::kModuleNotFound);
    EXPECT_THAT(error.Description, Not(HasSubstr("s3cret")));
    EXPECT_THAT(error.Description, HasSubstr("***"));
  }
}

TEST(ConnectionStringTest, RedactsEveryPasswordForm) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      {"Provider=PostgreSQL;Host=h;Password=pw;Database=d",
       "Provider=PostgreSQL;Host=h;Password=***;Database=d"},
      {"Provider=X;PWD='a;b''c';UID=u", "Provider=X;PWD=***;UID=u"},
      {"host=h password=pw dbname=d", "host=h password=*** dbname=d"},
      {"host=h password = 'p w\\'x' dbname=d", "host=h password = *** dbname=d"},
      {"sslpassword=k host=h", "sslpassword=*** host=h"},
      {"postgresql://u:pw@h:5432/d", "postgresql://u:***@h:5432/d"},
      {"postgresql://u@h/d?password=pw&sslmode=require",
       "postgresql://u@h/d?password=***&sslmode=require"},
      {"postgresql://h/d", "postgresql://h/d"},
      {"postgresql://u:a-long-password@h/d?password=pw", "postgresql://u:***@h/d?password=***"},
      {"postgresql://u:p?w#x@h/d?sslmode=x&password=p#w",
       "postgresql://u:***@h/d?sslmode=x&password=***"},
      {"host=h password=p\\ w user=u", "host=h password=*** user=u"},
      // Several hosts.
      {"postgresql://u:pw@a:5432,b:5433/d?target_session_attrs=standby",
       "postgresql://u:***@a:5432,b:5433/d?target_session_attrs=standby"},
      {"host=a,b port=1,2 password=pw target_session_attrs=any",
       "host=a,b port=1,2 password=*** target_session_attrs=any"},
      {"Provider=PostgreSQL;Host=a,b;Port=1,2;PWD=pw;Target Session Attrs=standby",
       "Provider=PostgreSQL;Host=a,b;Port=1,2;PWD=***;Target Session Attrs=standby"},
      {"sqlite:/tmp/books.db", "sqlite:/tmp/books.db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data::RedactConnectionString(c.text), c.redacted) << c.text;
  }
}

TEST(ConnectionStringTest, ChoosesTheDriverAndTranslatesThePostgresProviderForm) {
  using data::ConnectionKind;
  struct Case {
    const char* text;
    ConnectionKind kind;
    const char* target;
  };
  const Case cases[] = {
      {"sqlite:/b.db", ConnectionKind::kSqlite, "/b.db"},
      {"sqlite:///b.db", ConnectionKind::kSqlite, "/b.db"},
      {"Provider=SQLite;Data Source=\"a \"\"b\"\".db\"", ConnectionKind::kSqlite, "a \"b\".db"},
      {"relative/books.db", ConnectionKind::kSqlite, "relative/books.db"},
      {"postgresql://u@h/d", ConnectionKind::kPostgres, "postgresql://u@h/d"},
      {"postgres://h/d", ConnectionKind::kPostgres, "postgres://h/d"},
      {"host=h dbname=d", ConnectionKind::kPostgres, "host=h dbname=d"},
      {"dbname = d", ConnectionKind::kPostgres, "dbname = d"},
      {"Provider=PostgreSQL;Server=h;Port=5433;Initial Catalog=books;User ID=sa;PWD=p w;"
       "Persist Security Info=False;sslmode=require;Unknown Key=1",
       ConnectionKind::kPostgres,
       "host=h port=5433 dbname=books user=sa password='p w' sslmode=require"},
      {"Provider=PostgreSQL;Host=h;Database=d;Password=it's", ConnectionKind::kPostgres,
       "host=h dbname=d password='it\\'s'"},
      // Several hosts and target_session_attrs reach libpq as written, in every form.
      {"postgresql://u@a:5432,b:5433/books?target_session_attrs=standby", ConnectionKind::kPostgres,
       "postgresql://u@a:5432,b:5433/books?target_session_attrs=standby"},
      {"host=a,b port=5432,5433 target_session_attrs=prefer-standby", ConnectionKind::kPostgres,
       "host=a,b port=5432,5433 target_session_attrs=prefer-standby"},
      {"Provider=PostgreSQL;Host=a,b;Port=5432,5433;Database=d;Target Session Attrs=standby",
       ConnectionKind::kPostgres, "host=a,b port=5432,5433 dbname=d target_session_attrs=standby"},
      {"Provider=PostgreSQL;Server=a,b;Target Session Attributes=primary",
       ConnectionKind::kPostgres, "host=a,b target_session_attrs=primary"},
      {"Provider=PostgreSQL;Host=a;target_session_attrs=read-only", ConnectionKind::kPostgres,
       "host=a target_session_attrs=read-only"},
      {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb", ConnectionKind::kUnknown, ""},
      {"Host=h;Database=d", ConnectionKind::kUnknown, ""},
      {"ftp://h/d", ConnectionKind::kUnknown, ""},
      {" \t", ConnectionKind::kEmpty, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const data::ConnectionTarget target = data::ParseConnectionString(c.text);
    EXPECT_EQ(target.kind, c.kind);
    EXPECT_EQ(target.target, c.target);
  }
}

TEST_F(DataSqliteTest, StatementErrorsCarryTheNumbersCallersTest) {
  struct Case {
    const char* sql;
    int32_t number;
    const char* in_description;
  };
  const Case cases[] = {
      {"select * from D2008Subject", error_number::kNoSuchObject, "no such table: D2008Subject"},
      {"select * from [D2008Subject] where 1=0", error_number::kNoSuchObject, "no such table"},
      {"select nothing_here from D2007Subject", error_number::kStatementError, "no such column"},
      {"selec 1", error_number::kStatementError, "syntax error"},
      {"select nosuchfunction(1)", error_number::kStatementError, "no such function"},
      {"", error_number::kStatementError, "empty"},
      {"insert into empty_table values (1)", error_number::kStatementError, "only read"},
      {"delete from D2007Subject", error_number::kStatementError, "only read"},
      {"create table t(x)", error_number::kStatementError, "only read"},
      {"select 1; delete from D2007Subject", error_number::kStatementError, "after the end"},
      {"select 1; select 2", error_number::kStatementError, "after the end"},
      {"select 1; garbage", error_number::kStatementError, "after the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto error = QueryError(c.sql);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Number, c.number) << error->Description;
    EXPECT_THAT(error->Description, HasSubstr(c.in_description));
  }
  // Execute reports a missing table the same way (the year-table probe relies on it).
  auto connection = OpenBooks();
  try {
    data::ConnectionAccess::Driver(*connection)
        .Execute("select 科目代码 from D2009Subject where 科目代码 is null");
    ADD_FAILURE() << "no error";
  } catch (const CaughtError& err) {
    EXPECT_EQ(err.Number, error_number::kNoSuchObject);
  }
  EXPECT_NO_THROW(
      data::ConnectionAccess::Driver(*connection).Execute("select * from D2007Subject"));
  EXPECT_EQ(QueryError("select 1; -- a note\n ;"), std::nullopt);
  EXPECT_EQ(FirstValue("select count(*) from D2007Subject"), Variant(int64_t{3}))
      << "nothing written";
}

// Books that a writer left in the middle of a change (a hot journal beside them) cannot be read
// read-only. The error says what they need instead of SQLite's "attempt to write a readonly
// database", whether the journal is there when the books are opened or turns up later.
TEST_F(DataSqliteTest, AHotJournalAsksForRecoveryByTheWriter) {
  const std::string hot = dir_.File("hot.db");
  {
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> close_writer(writer, sqlite3_close);
    // A change bigger than the page cache spills pages into the file, so the journal has been
    // synced and is hot while the change is open: a copy taken then is a writer stopped mid-way.
    ASSERT_EQ(sqlite3_exec(writer,
                           "create table filler (x); insert into filler with recursive "
                           "n(i) as (select 1 union all select i + 1 from n where i < 20000) "
                           "select i from n; pragma cache_size = 2; begin; "
                           "update filler set x = x + 1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(writer);
    std::filesystem::copy_file(path_, hot);
    std::filesystem::copy_file(path_ + "-journal", hot + "-journal");
    ASSERT_EQ(sqlite3_exec(writer, "rollback", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const auto expect_recovery_advice = [](const CaughtError& error, int32_t number) {
    EXPECT_EQ(error.Number, number);
    EXPECT_THAT(error.Description, HasSubstr("the books need recovery by their writer"));
    EXPECT_THAT(error.Description, HasSubstr("attempt to write a readonly database"));
    EXPECT_THAT(error.Description, HasSubstr("code 776"));  // SQLITE_READONLY_ROLLBACK
  };

  CaughtError error;
  EXPECT_EQ(Connection::Open("sqlite:" + hot, &error), nullptr);
  expect_recovery_advice(error, error_number::kCannotOpen);

  // The journal turns up beside books that are open already: the next statement fails.
  const std::string later = dir_.File("later.db");
  std::filesystem::copy_file(hot, later);
  auto connection = Connection::Open("sqlite:" + later, &error);
  ASSERT_NE(connection, nullptr) << error.Description;
  std::filesystem::copy_file(hot + "-journal", later + "-journal");
  try {
    data::Recordset rs;
    rs.Open("select count(*) from filler", data::ConnectionAccess::Driver(*connection));
    ADD_FAILURE() << "the hot journal went unnoticed";
  } catch (const CaughtError& caught) {
    expect_recovery_advice(caught, error_number::kStatementError);
  }

  // What the advice says works: a writer opens the books once, and they read again.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(hot.c_str(), &writer), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(writer, "select count(*) from sqlite_master", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(writer);
  EXPECT_NE(Connection::Open("sqlite:" + hot, &error), nullptr) << error.Description;
}

// Even a handle the host opened for writing is only read through the library.
TEST_F(DataSqliteTest, AWrappedHandleStaysOpenAndIsOnlyRead) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  {
    CaughtError error;
    auto connection = Connection::WrapSqlite(db, &error);
    ASSERT_NE(connection, nullptr) << error.Description;
    data::Recordset rs;
    rs.Open("select count(*) from d2007subject", data::ConnectionAccess::Driver(*connection));
    EXPECT_EQ(rs.Fields(0), Variant(int64_t{3}));
    rs.Close();
    EXPECT_THROW(rs.Open("delete from D2007Subject", data::ConnectionAccess::Driver(*connection)),
                 CaughtError);
    connection->Close();
    EXPECT_FALSE(connection->IsOpen());
  }
  // The host's handle is still open and its data untouched.
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select count(*) from D2007Subject", -1, &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 3);
  sqlite3_finalize(statement);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);

  CaughtError error;
  EXPECT_EQ(Connection::WrapSqlite(nullptr, &error), nullptr);
  EXPECT_EQ(error.Number, error_number::kCannotOpen);
#ifndef TALLYWEAVE_WITH_POSTGRES
  EXPECT_EQ(Connection::WrapPostgres(nullptr, &error), nullptr);
  EXPECT_EQ(error.Number, error_number::kModuleNotFound);
#endif
}

// A host's handle keeps SQLite's own sum(): the host's statements sum doubles before the library
// wraps the handle, while it is wrapped and after it is let go of, and the library's sums on the
// same handle are exact all the while.
TEST_F(DataSqliteTest, AWrappedHandleKeepsTheHostsOwnSum) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  const data::SqliteDatabase db(raw);
  ASSERT_EQ(
      sqlite3_exec(raw, "create table amounts (x real); insert into amounts values (0.1), (0.2)",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  const auto host_sum = [raw] {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(raw, "select typeof(sum(x)) || ' ' || (sum(x) = 0.1 + 0.2) from amounts",
                           -1, &statement, nullptr),
        SQLITE_OK);
    const data::SqliteStatement finalize(statement);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  };
  const std::string builtin = "real 1";  // 0.1 + 0.2 in doubles, as SQLite's sum gives it
  EXPECT_EQ(host_sum(), builtin);
  {
    CaughtError error;
    auto connection = Connection::WrapSqlite(raw, &error);
    ASSERT_NE(connection, nullptr) << error.Description;
    EXPECT_EQ(host_sum(), builtin) << "while wrapped";
    data::Recordset rs;
    rs.Open("select sum(x), typeof(sum(x)) from amounts",
            data::ConnectionAccess::Driver(*connection));
    EXPECT_EQ(rs.Fields(0), Variant("0.3"));
    EXPECT_EQ(rs.Fields(1), Variant("text"));
    rs.Close();
    connection->Close();
    EXPECT_EQ(host_sum(), builtin) << "after Close";
  }
  EXPECT_EQ(host_sum(), builtin) << "after the wrapper is gone";
}

// A writer's lock delays a read instead of failing it.
TEST_F(DataSqliteTest, AReadWaitsForAWritersLock) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "begin exclusive; insert into empty_table values (1);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  std::thread committer([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(writer, "commit", nullptr, nullptr, nullptr);
  });
  std::optional<CaughtError> error;
  Variant count;
  try {
    count = FirstValue("select count(*) from empty_table");
  } catch (const CaughtError& err) {
    error = err;
  }
  committer.join();
  sqlite3_close(writer);
  EXPECT_FALSE(error.has_value()) << error->Description;
  EXPECT_EQ(count, Variant(int64_t{1}));
}

// A connection the driver opened keeps its compiled statements between runs; what it keeps holds
// neither rows nor a lock, so every run reads the file as it is then, also after its schema
// changed, and a statement left half read does not keep a writer out.
TEST_F(DataSqliteTest, RepeatedStatementsReadTheBooksAsTheyAreNow) {
  auto connection = OpenBooks();
  data::Connection& books = data::ConnectionAccess::Driver(*connection);
  const auto run = [&books](const std::string& sql) {
    data::Recordset rs;
    rs.Open(sql, books);
    return std::make_pair(rs.FieldCount(), rs.Fields(0));
  };
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closer(writer, sqlite3_close);
  const auto write = [writer](const char* sql) {
    return sqlite3_exec(writer, sql, nullptr, nullptr, nullptr);
  };

  EXPECT_EQ(run("select count(*) from empty_table").second, Variant(int64_t{0}));
  EXPECT_EQ(run("select * from empty_table union all select 7").first, 1);
  {
    data::Recordset half_read;  // stops after its first row
    half_read.Open("select 科目代码 from D2007Subject", books);
    ASSERT_FALSE(half_read.Eof());
  }
  ASSERT_EQ(write("insert into empty_table values (1)"), SQLITE_OK);  // no lock is left behind
  EXPECT_EQ(run("select count(*) from empty_table").second, Variant(int64_t{1}));

  ASSERT_EQ(write("drop table empty_table; create table empty_table (a, b);"
                  "insert into empty_table values (1, 2), (3, 4);"),
            SQLITE_OK);
  EXPECT_EQ(run("select count(*) from empty_table").second, Variant(int64_t{2}));
  EXPECT_EQ(run("select * from empty_table union all select 7, 8").first, 2);

  ASSERT_EQ(write("drop table empty_table"), SQLITE_OK);
  try {
    run("select count(*) from empty_table");
    ADD_FAILURE() << "a dropped table was read";
  } catch (const CaughtError& err) {
    EXPECT_EQ(err.Number, error_number::kNoSuchObject) << err.Description;
  }

  // Closing while a statement is being read lets the statement finish on its own.
  data::Recordset open_rs;
  open_rs.Open("select 科目代码 from D2007Subject", books);
  connection->Close();
  EXPECT_FALSE(connection->IsOpen());
}

TEST_F(DataSqliteTest, ValuesKeepTheirStorageClassAndNullIsNull) {
  auto connection = OpenBooks();
  data::Recordset rs;
  rs.Open("select i, r, t, b, n from kinds", data::ConnectionAccess::Driver(*connection));
  EXPECT_EQ(rs.Fields(0), Variant(int64_t{42}));
  EXPECT_EQ(rs.Fields(1), Variant(1.5));
  EXPECT_EQ(rs.Fields(2), Variant("文本"));
  EXPECT_EQ(rs.Fields(3), Variant("abc"));
  EXPECT_TRUE(rs.Fields(4).is_null());
  rs.Close();
  rs.Open("select sum(x) from empty_table", data::ConnectionAccess::Driver(*connection));
  EXPECT_FALSE(rs.Eof()) << "an aggregate gives one row over no rows";
  EXPECT_TRUE(rs.Fields(0).is_null());
}

TEST_F(DataSqliteTest, RecordsetEofBofAndFieldsByName) {
  auto connection = OpenBooks();
  data::Recordset rs;
  EXPECT_FALSE(rs.IsOpen());
  try {
    rs.Eof();
    ADD_FAILURE() << "no error on a closed recordset";
  } catch (const CaughtError& err) {
    EXPECT_EQ(err.Number, error_number::kObjectClosed);
    EXPECT_EQ(err.Description, "对象关闭时，不允许操作。");
  }

  rs.Open("select * from empty_table", data::ConnectionAccess::Driver(*connection));
  EXPECT_TRUE(rs.Eof());
  EXPECT_TRUE(rs.Bof());
  EXPECT_THROW(rs.Fields(0), CaughtError);
  EXPECT_THROW(rs.MoveNext(), CaughtError);
  rs.Close();

  // The same object opened again, on rows.
  rs.Open("select 科目代码, [科目名称], 余额方向 as Direction from D2007Subject order by 1",
          data::ConnectionAccess::Driver(*connection));
  EXPECT_FALSE(rs.Eof());
  EXPECT_FALSE(rs.Bof());
  EXPECT_EQ(rs.FieldCount(), 3);
  std::vector<std::string> codes;
  while (!rs.Eof()) {
    EXPECT_FALSE(rs.Bof()) << "BOF goes with EOF only when there are no rows";
    codes.push_back(rs.Fields("科目代码").text());
    EXPECT_EQ(rs.Fields("DIRECTION"), rs.Fields("direction"));
    rs.MoveNext();
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"1001", "1002", "2202"}));
  EXPECT_TRUE(rs.Eof());
  EXPECT_FALSE(rs.Bof());
  try {
    rs.Fields(0);
    ADD_FAILURE() << "no error after the last row";
  } catch (const CaughtError& err) {
    EXPECT_EQ(err.Number, error_number::kNoCurrentRecord);
  }
  rs.Close();
  rs.Open("select 科目代码 from D2007Subject", data::ConnectionAccess::Driver(*connection));
  for (const auto& missing : {std::string("科目"), std::string("nosuch")}) {
    try {
      rs.Fields(missing);
      ADD_FAILURE() << missing;
    } catch (const CaughtError& err) {
      EXPECT_EQ(err.Number, error_number::kItemNotFound);
    }
  }
  EXPECT_THROW(rs.Fields(1), CaughtError);
  rs.Close();
  rs.Close();

  // A connection closed under an open recordset: the rows already begun are read to the end or
  // fail with an error, never anything worse; afterwards nothing opens.
  rs.Open("select 科目代码 from D2007Subject", data::ConnectionAccess::Driver(*connection));
  connection->Close();
  try {
    while (!rs.Eof()) rs.MoveNext();
  } catch (const CaughtError&) {
  }
  rs.Close();
  try {
    rs.Open("select 1", data::ConnectionAccess::Driver(*connection));
    ADD_FAILURE() << "no error on a closed connection";
  } catch (const CaughtError& err) {
    EXPECT_EQ(err.Number, error_number::kObjectClosed);
  }
  EXPECT_FALSE(rs.IsOpen());
}

TEST_F(DataSqliteTest, ObserverSeesEveryStatementWithItsRowsOrError) {
  auto connection = OpenBooks();
  std::vector<StatementTrace> traces;
  connection->SetStatementObserver([&](const StatementTrace& t) { traces.push_back(t); });
  data::Connection& cn = data::ConnectionAccess::Driver(*connection);
  {
    data::Recordset rs;
    rs.Open("select 科目代码, 核算往来 from D2007Subject where 科目代码<'2' order by 1", cn);
    while (!rs.Eof()) rs.MoveNext();
    EXPECT_TRUE(traces.empty()) << "reported when closed";
    rs.Close();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_THAT(traces[0].rows, ::testing::ElementsAre(::testing::ElementsAre("1001", "0"),
                                                       ::testing::ElementsAre("1002", "NULL")));
    EXPECT_TRUE(traces[0].error.empty());

    rs.Open("select r from kinds", cn);  // destroyed while open, with its row unread past
  }
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[1].sql, "select r from kinds");
  EXPECT_THAT(traces[1].rows, ::testing::ElementsAre(::testing::ElementsAre("1.5")));

  data::Recordset rs;
  EXPECT_THROW(rs.Open("select * from nowhere", cn), CaughtError);
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_THAT(traces[2].error, HasSubstr("no such table"));

  EXPECT_THROW(cn.Execute("select * from nowhere2"), CaughtError);
  cn.Execute("select 1");
  ASSERT_EQ(traces.size(), 5u);
  EXPECT_THAT(traces[3].error, HasSubstr("nowhere2"));
  EXPECT_EQ(traces[4].sql, "select 1");
  EXPECT_TRUE(traces[4].error.empty());

  // An observer that fails changes nothing; an empty one stops the reports.
  connection->SetStatementObserver(
      [](const StatementTrace&) { throw std::runtime_error("audit"); });
  rs.Open("select count(*) from D2007Subject", cn);
  EXPECT_EQ(rs.Fields(0), Variant(int64_t{3}));
  EXPECT_NO_THROW(rs.Close());
  connection->SetStatementObserver(nullptr);
  rs.Open("select 1", cn);
  rs.Close();
  EXPECT_EQ(traces.size(), 5u);
}

}  // namespace
}  // namespace tallyweave
