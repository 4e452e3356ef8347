// The SQLite side of the test books, and the choice of backends.
#include "books.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/connection_string.h"
#include "test_support.h"

namespace tallyweave::testing {

namespace {

// Books in a database file of their own, removed with its folder.
class SqliteBooks : public Books {
 public:
  // dir_ is declared before path_, so the folder exists by the time path_ is built from it, and it
  // is destroyed after path_. Swapping the two members would call File on a TempDir not yet
  // constructed.
  explicit SqliteBooks(const std::vector<std::string>& fixtures) : path_(dir_.File("books.db")) {
    BuildSqliteDatabase(path_, fixtures);
  }
  std::string connection_string() const override { return "sqlite:" + path_; }
  void Run(const std::string& sql) override { RunSqlite(path_, sql); }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace

std::string BackendName(Backend backend) {
  return backend == Backend::kSqlite ? "SQLite" : "PostgreSQL";
}

std::vector<Backend> TestBackends() {
  std::vector<Backend> backends{Backend::kSqlite};
  const char* server = std::getenv("TALLYWEAVE_TEST_PG");
  // An empty value counts as unset, the same test as in ServerConninfo. Without it
  // MakePostgresBooks would be called and would throw.
  if (server != nullptr && *server != '\0') backends.push_back(Backend::kPostgres);
  return backends;
}

std::unique_ptr<Connection> Books::Connect() const {
  CaughtError error;
  std::unique_ptr<Connection> connection = Connection::Open(connection_string(), &error);
  // EXPECT records the failure and goes on, so a caller can still receive null. The connection
  // string is redacted because it may hold a password.
  EXPECT_NE(connection, nullptr) << "cannot open "
                                 << data::RedactConnectionString(connection_string()) << ": "
                                 << error.Number << " " << error.Description;
  return connection;
}

std::unique_ptr<Books> MakeBooks(Backend backend, const std::vector<std::string>& fixtures) {
  if (backend == Backend::kPostgres) return MakePostgresBooks(fixtures);
  return std::make_unique<SqliteBooks>(fixtures);
}

}  // namespace tallyweave::testing
