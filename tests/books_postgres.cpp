// The PostgreSQL side of the test books: a fresh database on the TALLYWEAVE_TEST_PG server for
// each set of books, filled from the fixture files and dropped with the books; and the same books
// on the server's standby, when the run has one.
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "books.h"
#include "fixture_sql.h"
#include "test_support.h"

#ifdef TALLYWEAVE_WITH_POSTGRES
#include <libpq-fe.h>
#include <unistd.h>

#include "data/postgres_handle.h"
#endif

namespace tallyweave::testing {

#ifdef TALLYWEAVE_WITH_POSTGRES

namespace {

using ConnPtr = data::PgConnHandle;
using ResultPtr = data::PgResultHandle;
using data::PgConninfoHandle;

std::string ServerConninfo() {
  const char* server = std::getenv("TALLYWEAVE_TEST_PG");
  if (server == nullptr || *server == '\0') {
    throw std::runtime_error("TALLYWEAVE_TEST_PG is not set: run under scripts/with-test-postgres");
  }
  return server;
}

// A libpq keyword value, single-quoted with \ and ' escaped.
std::string Quote(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// The server's connection string with another database.
std::string WithDatabase(const std::string& conninfo, const std::string& database) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    const std::string message = error ? error : "out of memory";
    PQfreemem(error);
    throw std::runtime_error("TALLYWEAVE_TEST_PG cannot be read: " + message);
  }
  std::string out;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr || std::string(option->keyword) == "dbname") continue;
    out += std::string(option->keyword) + "=" + Quote(option->val) + " ";
  }
  PQconninfoFree(options);
  return out + "dbname=" + Quote(database);
}

ConnPtr ConnectOrThrow(const std::string& conninfo) {
  ConnPtr conn(PQconnectdb(conninfo.c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("cannot connect to the test server: ") +
                             (conn ? PQerrorMessage(conn.get()) : "out of memory"));
  }
  return conn;
}

// Runs SQL text (several statements allowed); the server's message on failure.
std::string RunSql(PGconn* conn, const std::string& sql) {
  ResultPtr result(PQexec(conn, sql.c_str()));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return "";
  return PQerrorMessage(conn);
}

// A database name no other books of this or another test process use.
std::string UniqueDatabaseName() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return "tw_books_" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000000);
}

class PostgresBooks : public Books {
 public:
  explicit PostgresBooks(const std::vector<std::string>& fixtures)
      : server_(ServerConninfo()), name_(UniqueDatabaseName()) {
    ConnPtr admin = ConnectOrThrow(server_);
    const std::string created = RunSql(admin.get(), "CREATE DATABASE " + name_);
    if (!created.empty()) throw std::runtime_error("CREATE DATABASE failed: " + created);
    conninfo_ = WithDatabase(server_, name_);
    conn_ = ConnectOrThrow(conninfo_);
    RunSql(conn_.get(), "SET client_min_messages = warning");
    for (const std::string& name : fixtures) {
      std::string sql;
      try {
        sql = ReadFixtureSql(FixturePath(name));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      const std::string error = RunSql(conn_.get(), sql);
      if (!error.empty()) ADD_FAILURE() << "fixture " << name << " on PostgreSQL: " << error;
    }
  }

  ~PostgresBooks() override {
    conn_.reset();
    try {
      ConnPtr admin = ConnectOrThrow(server_);
      const std::string error =
          RunSql(admin.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      if (!error.empty()) ADD_FAILURE() << "DROP DATABASE " << name_ << ": " << error;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }

  std::string connection_string() const override { return conninfo_; }

  void Run(const std::string& sql) override {
    const std::string error = RunSql(conn_.get(), sql);
    if (!error.empty()) ADD_FAILURE() << "SQL on PostgreSQL books: " << error << "\n" << sql;
  }

 private:
  std::string server_;
  std::string name_;
  std::string conninfo_;
  ConnPtr conn_;
};

// The first field of the first row of a statement, as text; empty when it fails or gives none.
std::string FirstValue(PGconn* conn, const std::string& sql) {
  ResultPtr result(PQexec(conn, sql.c_str()));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) == 0) return "";
  return PQgetvalue(result.get(), 0, 0);
}

}  // namespace

std::unique_ptr<Books> MakePostgresBooks(const std::vector<std::string>& fixtures) {
  return std::make_unique<PostgresBooks>(fixtures);
}

std::string TestStandby() {
  const char* standby = std::getenv("TALLYWEAVE_TEST_PG_STANDBY");
  return standby == nullptr ? std::string() : std::string(standby);
}

// Compares the standby's replay position, every 10 ms, with the position up to which the
// primary has written out its WAL after a commit of its own that waits for that: the server
// commits without waiting (synchronous_commit off), so what the tests committed before may not
// have been written out, and so sent to the standby, yet. The commit must write WAL of its own
// to wait (a message in the WAL does, and changes no table).
bool WaitForStandbyReplay() {
  if (TestStandby().empty()) {
    ADD_FAILURE()
        << "TALLYWEAVE_TEST_PG_STANDBY is not set: run under with-test-postgres --standby";
    return false;
  }
  try {
    ConnPtr primary = ConnectOrThrow(ServerConninfo());
    ConnPtr standby = ConnectOrThrow(TestStandby());
    RunSql(primary.get(), "SET synchronous_commit = on");
    FirstValue(primary.get(), "select pg_logical_emit_message(true, 'tallyweave', 'replayed')");
    const std::string target = FirstValue(primary.get(), "select pg_current_wal_flush_lsn()");
    const std::string caught_up = "select pg_last_wal_replay_lsn() >= '" + target + "'::pg_lsn";
    for (int i = 0; i < 6000; ++i) {
      if (FirstValue(standby.get(), caught_up) == "t") return true;
      usleep(10000);
    }
    ADD_FAILURE() << "the standby has not replayed up to " << target << " within a minute";
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  return false;
}

std::string OnStandby(const Books& books) {
  if (!WaitForStandbyReplay()) return "";
  PgConninfoHandle options(PQconninfoParse(books.connection_string().c_str(), nullptr));
  std::string database;
  for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
    if (o->val != nullptr && std::string(o->keyword) == "dbname") database = o->val;
  }
  return WithDatabase(TestStandby(), database);
}

#else  // !TALLYWEAVE_WITH_POSTGRES

std::unique_ptr<Books> MakePostgresBooks(const std::vector<std::string>&) {
  throw std::runtime_error("this build has no PostgreSQL driver (TALLYWEAVE_WITH_POSTGRES is off)");
}

std::string TestStandby() { return ""; }

bool WaitForStandbyReplay() {
  ADD_FAILURE() << "this build has no PostgreSQL driver";
  return false;
}

std::string OnStandby(const Books&) {
  ADD_FAILURE() << "this build has no PostgreSQL driver";
  return "";
}

#endif

}  // namespace tallyweave::testing
