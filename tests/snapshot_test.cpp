// Snapshots on a connection: inside one, figures read the books as they were at its begin while
// another connection posts; outside, as they are. On SQLite (WAL and rollback journal, the
// library's connection and a host's handle) and PostgreSQL (the library's connection and a
// host's), with nesting, failing statements, shared snapshots, bad ids and lost sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "books.h"
#include "data/connection.h"
#include "engine_books.h"
#include "support/convert.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "test_support.h"

#if defined(TALLYWEAVE_WITH_POSTGRES)
#include <libpq-fe.h>
#endif

namespace tallyweave::testing {
namespace {

using ::testing::HasSubstr;

// Where a test reads: the backend, SQLite's journal mode, and whether the connection is the
// library's own or a host's wrapped handle.
struct Mode {
  std::string name;
  Backend backend;
  bool wal = false;
  bool hosts_handle = false;
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

std::vector<Mode> SqliteModes() {
  return {{"SqliteWal", Backend::kSqlite, true, false},
          {"SqliteRollbackJournal", Backend::kSqlite, false, false},
          {"SqliteHostsHandle", Backend::kSqlite, true, true}};
}

// The PostgreSQL modes, when the run has a test server.
std::vector<Mode> PostgresModes() {
  std::vector<Mode> modes;
#if defined(TALLYWEAVE_WITH_POSTGRES)
  for (const Backend backend : TestBackends()) {
    if (backend != Backend::kPostgres) continue;
    modes.push_back({"Postgres", Backend::kPostgres, false, false});
    modes.push_back({"PostgresHostsConnection", Backend::kPostgres, false, true});
  }
#endif
  return modes;
}

std::vector<Mode> Modes() {
  std::vector<Mode> modes = SqliteModes();
  for (const Mode& mode : PostgresModes()) modes.push_back(mode);
  return modes;
}

// The line that Post adds: 50 on 1001 in January, on a voucher of the fixture.
constexpr const char* kPostedLine =
    "INSERT INTO D2007CredenceItem (credence_id, subject_id, lender_money, debit_money, amount, "
    "原始金额) VALUES (3, '1001', 50, 0, 0, 0)";

// `money` and `units` ten-thousandths more.
Money Plus(Money money, int64_t units) { return Money::FromUnits(money.units() + units); }

class SnapshotTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    books_ = MakeBooks(GetParam().backend, BookFixtures());
    if (GetParam().wal) books_->Run("PRAGMA journal_mode=WAL");
    dev_.Create(Variant(int32_t{2007}), Variant(books_->connection_string()),
                Variant(books_->connection_string()), "%", "'");
    connection_ = Connect();
  }

  void TearDown() override {
    connection_.reset();
#if defined(TALLYWEAVE_WITH_POSTGRES)
    for (PGconn* conn : host_pg_) PQfinish(conn);
#endif
    for (sqlite3* db : host_sqlite_) sqlite3_close(db);
  }

  // A new connection of the mode to the books: the library's own, or a host's handle wrapped.
  std::unique_ptr<Connection> Connect() {
    if (!GetParam().hosts_handle) return books_->Connect();
    CaughtError error;
    std::unique_ptr<Connection> wrapped;
    if (GetParam().backend == Backend::kSqlite) {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open_v2(SqlitePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                SQLITE_OK);
      host_sqlite_.push_back(db);
      wrapped = Connection::WrapSqlite(db, &error);
    } else {
#if defined(TALLYWEAVE_WITH_POSTGRES)
      PGconn* conn = PQconnectdb(books_->connection_string().c_str());
      EXPECT_EQ(PQstatus(conn), CONNECTION_OK);
      host_pg_.push_back(conn);
      wrapped = Connection::WrapPostgres(conn, &error);
#endif
    }
    EXPECT_NE(wrapped, nullptr) << error.Description;
    return wrapped;
  }

  std::string SqlitePath() const { return books_->connection_string().substr(7); }

  // Posts kPostedLine from a writer connection of its own, on a thread of its own: a writer in
  // rollback-journal mode waits for a reader's lock to go.
  std::future<void> Post() {
    if (GetParam().backend == Backend::kPostgres) {
      return std::async(std::launch::async, [this] { books_->Run(kPostedLine); });
    }
    return std::async(std::launch::async, [path = SqlitePath()] {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      sqlite3_busy_timeout(db, 30000);
      const int rc = sqlite3_exec(db, kPostedLine, nullptr, nullptr, nullptr);
      EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
    });
  }

  // Posts and waits until the line is there, or (rollback journal inside a snapshot) checks
  // that the writer waits for the snapshot, and gives the writer to be waited for after it.
  std::future<void> PostDuringSnapshot() {
    std::future<void> writer = Post();
    if (GetParam().backend == Backend::kSqlite && !GetParam().wal) {
      EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
          << "a writer committed while the snapshot held its lock";
    } else {
      writer.get();
    }
    return writer;
  }

  // The closing balance of 1001 at June on a connection.
  Money Cash(Connection& connection) {
    ReportRequest request = Request("1001", ReportDataType::期末, 1, 6);
    request.dCN = &connection;
    return dev_.GetReportData(request);
  }
  Money Cash() { return Cash(*connection_); }

  WarningCapture warnings_{6};
  std::unique_ptr<Books> books_;
  Dev dev_;
  std::unique_ptr<Connection> connection_;
  std::vector<sqlite3*> host_sqlite_;
#if defined(TALLYWEAVE_WITH_POSTGRES)
  std::vector<PGconn*> host_pg_;
#endif
};

// The figure holds still inside the scope while a line is posted, moves once the scope ends,
// and moves at once outside a scope; nested begins are counted, and only the outermost ends.
TEST_P(SnapshotTest, AFigureReadsTheBooksAsTheyWereAtTheBegin) {
  const Money before = Cash();
  std::future<void> writer;
  {
    SnapshotScope scope(*connection_);
    ASSERT_TRUE(scope.ok()) << scope.error().Description;
    EXPECT_TRUE(connection_->InSnapshot());
    writer = PostDuringSnapshot();
    EXPECT_EQ(Cash(), before);
    {
      SnapshotScope nested(*connection_);
      ASSERT_TRUE(nested.ok()) << nested.error().Description;
      EXPECT_EQ(Cash(), before);
    }
    EXPECT_TRUE(connection_->InSnapshot());
    EXPECT_EQ(Cash(), before);
  }
  EXPECT_FALSE(connection_->InSnapshot());
  if (writer.valid()) writer.get();
  EXPECT_EQ(Cash(), Plus(before, 500000));

  Post().get();
  EXPECT_EQ(Cash(), Plus(before, 1000000));
  connection_->EndSnapshot();  // an end without its begin does nothing
  EXPECT_FALSE(connection_->InSnapshot());
  EXPECT_TRUE(warnings_.messages.empty());
}

// A failing statement inside a snapshot (a year whose tables are missing) fails alone: the
// snapshot goes on reading the same state.
TEST_P(SnapshotTest, AFailingStatementLeavesTheSnapshotUsable) {
  const Money before = Cash();
  ASSERT_TRUE(connection_->BeginSnapshot());
  std::future<void> writer = PostDuringSnapshot();
  data::Connection& driver = data::ConnectionAccess::Driver(*connection_);
  try {
    driver.Execute("select * from D1999Credence");
    ADD_FAILURE() << "a missing table was read";
  } catch (const CaughtError& error) {
    EXPECT_EQ(error.Number, error_number::kNoSuchObject) << error.Description;
  }
  ReportRequest missing_year = Request("1001", ReportDataType::期末, 1, 6);
  missing_year.YY = 1999;
  missing_year.dCN = connection_.get();
  EXPECT_EQ(dev_.GetReportData(missing_year), Money());
  EXPECT_EQ(Cash(), before);
  connection_->EndSnapshot();
  if (writer.valid()) writer.get();
  EXPECT_EQ(Cash(), Plus(before, 500000));
}

// A connection that is closed cannot begin one; closing ends one that is open.
TEST_P(SnapshotTest, AClosedConnectionHasNoSnapshot) {
  ASSERT_TRUE(connection_->BeginSnapshot());
  connection_->Close();
  EXPECT_FALSE(connection_->InSnapshot());
  CaughtError error;
  EXPECT_FALSE(connection_->BeginSnapshot(&error));
  EXPECT_EQ(error.Number, error_number::kObjectClosed) << error.Description;
  {
    SnapshotScope scope(*connection_);
    EXPECT_FALSE(scope.ok());
    EXPECT_EQ(scope.error().Number, error_number::kObjectClosed) << scope.error().Description;
  }
  EXPECT_FALSE(connection_->InSnapshot());
  // The books are not held: a writer commits at once.
  EXPECT_EQ(Post().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// The state token of a snapshot: the same while nothing is committed, another after any commit
// on another connection (also one the snapshot had to wait for), nothing outside a snapshot, one
// for nested scopes; and a new connection's tokens are its own, even for the same books. (On
// PostgreSQL other tests' commits on the server change the state a snapshot names too, so the
// token is taken until two in a row agree.)
TEST_P(SnapshotTest, TheStateTokenChangesWithEveryCommit) {
  data::Connection& driver = data::ConnectionAccess::Driver(*connection_);
  const auto token = [&] {
    EXPECT_TRUE(connection_->BeginSnapshot());
    const std::optional<std::string> read = driver.StateToken();
    connection_->EndSnapshot();
    return read;
  };
  const auto settled = [&] {
    std::optional<std::string> last = token();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::optional<std::string> next = token();
      if (next == last) return next;
      last = next;
    }
    return std::optional<std::string>();
  };
  EXPECT_EQ(driver.StateToken(), std::nullopt);
  if (GetParam().backend == Backend::kSqlite) {
    const std::optional<std::string> same = token();
    ASSERT_TRUE(same.has_value());
    Cash();  // statements outside a snapshot change nothing
    EXPECT_EQ(token(), same);
  } else {
    EXPECT_TRUE(settled().has_value());  // unless other tests commit all the while
  }
  const std::optional<std::string> first = token();
  ASSERT_TRUE(first.has_value());
  Post().get();
  const std::optional<std::string> second = token();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);
  {
    SnapshotScope scope(*connection_);
    ASSERT_TRUE(scope.ok());
    const std::optional<std::string> outer = driver.StateToken();
    SnapshotScope nested(*connection_);
    EXPECT_EQ(driver.StateToken(), outer);
  }
  // Another connection to the same books is another identity.
  std::unique_ptr<Connection> other = Connect();
  EXPECT_TRUE(data::ConnectionAccess::Driver(*other).identity().owner_before(driver.identity()) ||
              driver.identity().owner_before(data::ConnectionAccess::Driver(*other).identity()));
}

// An id that is not of the form pg_export_snapshot gives is refused before any driver sees it,
// on every backend; so is a join inside an open snapshot, and an export outside one.
TEST_P(SnapshotTest, SharingNeedsAnOpenSnapshotAndAWellFormedId) {
  for (const std::string& id :
       {std::string(""), std::string("x' ; select 1; --"), std::string("00000003-0000001B-1'"),
        std::string(65, 'A'), std::string("0000 0003")}) {
    CaughtError error;
    EXPECT_FALSE(connection_->BeginSnapshot(id, &error)) << id;
    EXPECT_EQ(error.Number, error_number::kInvalidArgument) << id << ": " << error.Description;
    EXPECT_FALSE(connection_->InSnapshot());
  }
  CaughtError error;
  EXPECT_EQ(connection_->ExportSnapshot(&error), std::nullopt);
  EXPECT_EQ(error.Number, error_number::kInvalidArgument) << error.Description;

  ASSERT_TRUE(connection_->BeginSnapshot());
  EXPECT_FALSE(connection_->BeginSnapshot("00000003-0000001B-1", &error));
  EXPECT_EQ(error.Number, error_number::kInvalidArgument) << error.Description;
  EXPECT_TRUE(connection_->InSnapshot());
  connection_->EndSnapshot();
  EXPECT_FALSE(connection_->InSnapshot());
}

class SqliteSnapshotTest : public SnapshotTest {};

// A host's handle that can write: the library cannot tell its own commits from its state
// (SQLite's data_version counts only other connections'), so it gives no token.
TEST_P(SqliteSnapshotTest, AHandleThatCanWriteGivesNoToken) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(SqlitePath().c_str(), &db), SQLITE_OK);
  host_sqlite_.push_back(db);
  std::unique_ptr<Connection> wrapped = Connection::WrapSqlite(db);
  ASSERT_TRUE(wrapped->BeginSnapshot());
  EXPECT_EQ(data::ConnectionAccess::Driver(*wrapped).StateToken(), std::nullopt);
  wrapped->EndSnapshot();
}

// In rollback-journal mode a connection of the library's own joins another's exported snapshot
// and reads its state: no commit ends while the exporter holds its lock. A joiner that finds a
// writer waiting to commit is refused (rather than waiting for the writer, who waits for the
// exporter), and so is one after the snapshot ended or on other books. In WAL mode, where a
// reader holds back no writer, and on a host's handle, nothing is shared.
TEST_P(SqliteSnapshotTest, ARollbackJournalSnapshotIsSharedInTheProcess) {
  const Money before = Cash();
  ASSERT_TRUE(connection_->BeginSnapshot());
  CaughtError error;
  const std::optional<std::string> id = connection_->ExportSnapshot(&error);
  std::unique_ptr<Connection> worker = books_->Connect();
  if (GetParam().wal || GetParam().hosts_handle) {
    EXPECT_EQ(id, std::nullopt);
    EXPECT_EQ(error.Number, error_number::kNotSupported);
    EXPECT_THAT(error.Description, HasSubstr(GetParam().hosts_handle ? "library" : "WAL"));
    EXPECT_FALSE(worker->BeginSnapshot("1-1", &error));
    EXPECT_EQ(error.Number, error_number::kInvalidArgument) << error.Description;
    EXPECT_FALSE(worker->InSnapshot());
    connection_->EndSnapshot();
    return;
  }
  ASSERT_TRUE(id.has_value()) << error.Description;
  EXPECT_EQ(connection_->ExportSnapshot(&error), id);
  ASSERT_TRUE(worker->BeginSnapshot(*id, &error)) << error.Description;
  std::unique_ptr<Connection> late = books_->Connect();  // opened before a writer waits
  ASSERT_NE(late, nullptr);
  std::future<void> writer = PostDuringSnapshot();  // waits for both read transactions
  EXPECT_EQ(Cash(*worker), before);

  EXPECT_FALSE(late->BeginSnapshot(*id, &error));
  EXPECT_THAT(error.Description, HasSubstr("locked"));
  EXPECT_FALSE(late->InSnapshot());
  worker->EndSnapshot();
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "a writer committed while the exporter held its lock";
  connection_->EndSnapshot();
  writer.get();
  EXPECT_EQ(Cash(*worker), Plus(before, 500000));

  EXPECT_FALSE(late->BeginSnapshot(*id, &error));  // its snapshot has ended
  EXPECT_EQ(error.Number, error_number::kInvalidArgument) << error.Description;
  std::unique_ptr<Books> other_books = MakeBooks(Backend::kSqlite, BookFixtures());
  ASSERT_TRUE(connection_->BeginSnapshot());
  const std::optional<std::string> again = connection_->ExportSnapshot(&error);
  ASSERT_TRUE(again.has_value()) << error.Description;
  EXPECT_NE(again, id);
  std::unique_ptr<Connection> elsewhere = other_books->Connect();
  EXPECT_FALSE(elsewhere->BeginSnapshot(*again, &error));
  EXPECT_THAT(error.Description, HasSubstr("other books"));
  EXPECT_FALSE(elsewhere->InSnapshot());
  connection_->EndSnapshot();
}

#if defined(TALLYWEAVE_WITH_POSTGRES)

class PostgresSnapshotTest : public SnapshotTest {};

// The error of a statement on a connection, or a failure when it runs.
CaughtError StatementError(Connection& connection, const std::string& sql) {
  try {
    data::ConnectionAccess::Driver(connection).Execute(sql);
  } catch (const CaughtError& error) {
    return error;
  }
  ADD_FAILURE() << "ran: " << sql;
  return CaughtError();
}

// The first field of a statement's first row, as text.
std::string FirstField(Connection& connection, const std::string& sql) {
  data::Recordset rs;
  rs.Open(sql, data::ConnectionAccess::Driver(connection));
  if (rs.Eof()) return "(no row)";
  return rs.Fields(0).is_null() ? "NULL" : support::ToTextOrEmpty(rs.Fields(0));
}

// A second connection joins the first one's exported snapshot and reads its state, not the
// books as posted since; an id the server does not know fails there and leaves nothing open.
TEST_P(PostgresSnapshotTest, AWorkerJoinsAnExportedSnapshot) {
  const Money before = Cash();
  ASSERT_TRUE(connection_->BeginSnapshot());
  CaughtError error;
  const std::optional<std::string> id = connection_->ExportSnapshot(&error);
  ASSERT_TRUE(id.has_value()) << error.Description;
  Post().get();

  std::unique_ptr<Connection> worker = Connect();
  ASSERT_TRUE(worker->BeginSnapshot(*id, &error)) << error.Description;
  EXPECT_EQ(Cash(*worker), before);
  EXPECT_EQ(Cash(), before);
  worker->EndSnapshot();
  EXPECT_EQ(Cash(*worker), Plus(before, 500000));
  connection_->EndSnapshot();

  std::unique_ptr<Connection> late = Connect();
  EXPECT_FALSE(late->BeginSnapshot(*id, &error));  // its snapshot has ended
  EXPECT_EQ(error.Number, error_number::kStatementError) << error.Description;
  EXPECT_THAT(error.Description, HasSubstr("22023"));
  EXPECT_FALSE(late->InSnapshot());
  EXPECT_EQ(Cash(*late), Plus(before, 500000));
}

// Inside a snapshot no statement changes the session for the next one or writes: each runs in a
// savepoint rolled back after it. A statement that ends the snapshot's transaction fails, and so
// does every statement after it until the snapshot ends; none reads the books as they are now.
TEST_P(PostgresSnapshotTest, NoStatementInsideASnapshotChangesTheNext) {
  books_->Run("CREATE TABLE written (a INTEGER)");
  const std::string search_path = FirstField(*connection_, "select current_setting('search_path')");
  ASSERT_TRUE(connection_->BeginSnapshot());
  data::Connection& driver = data::ConnectionAccess::Driver(*connection_);
  for (const char* opener : {"select set_config('search_path','nowhere',false)",
                             "select set_config('default_transaction_read_only','off',false)",
                             "set session characteristics as transaction read write",
                             "select lo_from_bytea(0, '\\x41'::bytea)", "begin read write"}) {
    SCOPED_TRACE(opener);
    try {
      driver.Execute(opener);
    } catch (const CaughtError&) {
    }
    EXPECT_EQ(FirstField(*connection_, "select current_setting('search_path')"), search_path);
    EXPECT_EQ(FirstField(*connection_, "select count(*) from pg_largeobject_metadata"), "0");
    EXPECT_THAT(StatementError(*connection_, "insert into written values (1)").Description,
                HasSubstr("25006"));
  }
  const Money before = Cash();
  Post().get();
  EXPECT_EQ(Cash(), before);

  for (const char* ender : {"commit", "rollback"}) {
    SCOPED_TRACE(ender);
    StatementError(*connection_, ender);
    EXPECT_THAT(StatementError(*connection_, "select 1").Description,
                HasSubstr("ended by a statement"));
    connection_->EndSnapshot();
    ASSERT_TRUE(connection_->BeginSnapshot());
  }
  connection_->EndSnapshot();
  EXPECT_EQ(Cash(), Plus(before, 500000));
  EXPECT_EQ(FirstField(*connection_, "select count(*) from written"), "0");
}

// A host's connection inside a transaction of the host's own: that transaction is the snapshot,
// and it is neither ended nor changed by the scope.
TEST_P(PostgresSnapshotTest, AHostsOwnTransactionIsTheSnapshot) {
  if (!GetParam().hosts_handle) GTEST_SKIP() << "a host's connection only";
  PGconn* host = host_pg_.back();
  PQclear(PQexec(host, "BEGIN ISOLATION LEVEL REPEATABLE READ"));
  PQclear(PQexec(host, "select 1"));
  const Money before = Cash();
  {
    SnapshotScope scope(*connection_);
    ASSERT_TRUE(scope.ok()) << scope.error().Description;
    Post().get();
    EXPECT_EQ(Cash(), before);
    StatementError(*connection_, "select * from D1999Credence");
    // Its state is not shared: other sessions could not see what the host has not committed.
    CaughtError error;
    EXPECT_EQ(connection_->ExportSnapshot(&error), std::nullopt);
    EXPECT_EQ(error.Number, error_number::kNotSupported) << error.Description;
    EXPECT_EQ(Cash(), before);
  }
  EXPECT_EQ(PQtransactionStatus(host), PQTRANS_INTRANS);
  EXPECT_EQ(Cash(), before);
  // The host's transaction is no snapshot of the library's: it has no state token.
  ASSERT_TRUE(connection_->BeginSnapshot());
  EXPECT_EQ(data::ConnectionAccess::Driver(*connection_).StateToken(), std::nullopt);
  connection_->EndSnapshot();
  PQclear(PQexec(host, "COMMIT"));
  EXPECT_EQ(Cash(), Plus(before, 500000));
}

// The library's own session lost inside a snapshot is not opened again under it: statements fail
// with 0x80004005 until the snapshot ends, and the first one after it reads on a new session.
TEST_P(PostgresSnapshotTest, ASessionLostInsideASnapshotFailsUntilItsEnd) {
  if (GetParam().hosts_handle) GTEST_SKIP() << "the library's own connection only";
  const Money before = Cash();
  ASSERT_TRUE(connection_->BeginSnapshot());
  const std::string pid = FirstField(*connection_, "select pg_backend_pid()");
  books_->Run("select pg_terminate_backend(" + pid + ")");
  for (int i = 0; i < 2; ++i) {
    const CaughtError error = StatementError(*connection_, "select 1");
    EXPECT_EQ(error.Number, error_number::kCannotOpen) << error.Description;
    // The statement that finds the session lost may fail with libpq's own words.
    if (i > 0) {
      EXPECT_THAT(error.Description, HasSubstr("inside a snapshot"));
    }
  }
  CaughtError error;
  EXPECT_FALSE(connection_->ExportSnapshot(&error));
  EXPECT_EQ(error.Number, error_number::kCannotOpen) << error.Description;
  connection_->EndSnapshot();
  Post().get();
  EXPECT_EQ(Cash(), Plus(before, 500000));
  EXPECT_NE(FirstField(*connection_, "select pg_backend_pid()"), pid);
}

#endif  // TALLYWEAVE_WITH_POSTGRES

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Modes, SnapshotTest, ::testing::ValuesIn(Modes()), ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, SqliteSnapshotTest, ::testing::ValuesIn(SqliteModes()), ModeName);
#if defined(TALLYWEAVE_WITH_POSTGRES)
INSTANTIATE_TEST_SUITE_P(Modes, PostgresSnapshotTest, ::testing::ValuesIn(PostgresModes()),
                         ModeName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PostgresSnapshotTest);
#endif

}  // namespace
}  // namespace tallyweave::testing
