// The PostgreSQL side of the test books: a fresh database on the TALLYWEAVE_TEST_PG server for
// each set of books, filled from the fixture files and dropped with the books.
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
#endif

namespace tallyweave::testing {

#ifdef TALLYWEAVE_WITH_POSTGRES

namespace {

struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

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

}  // namespace

std::unique_ptr<Books> MakePostgresBooks(const std::vector<std::string>& fixtures) {
  return std::make_unique<PostgresBooks>(fixtures);
}

#else  // !TALLYWEAVE_WITH_POSTGRES

std::unique_ptr<Books> MakePostgresBooks(const std::vector<std::string>&) {
  throw std::runtime_error("this build has no PostgreSQL driver (TALLYWEAVE_WITH_POSTGRES is off)");
}

#endif

}  // namespace tallyweave::testing
