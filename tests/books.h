// Test books: an accounting database made from SQL fixtures on one backend, so that the same
// test can run against SQLite and PostgreSQL.
//
// Fixture files are written in SQL that both backends accept: unquoted names (PostgreSQL folds
// them to lower case, which is how the library's square-bracketed names reach it), the types
// TEXT, INTEGER, NUMERIC(18,4), DATE, TIMESTAMP and BOOLEAN (written '1'/'0'), and date literals
// 'yyyy-mm-dd'. Their tables are made from the books' table definition ("-- @tables" lines, see
// fixture_sql.h).
#ifndef TALLYWEAVE_TESTS_BOOKS_H_
#define TALLYWEAVE_TESTS_BOOKS_H_

#include <memory>
#include <string>
#include <vector>

#include "tallyweave/connection.h"

namespace tallyweave::testing {

enum class Backend { kSqlite, kPostgres };
std::string BackendName(Backend backend);

// The backends the suite runs on: SQLite always; PostgreSQL when TALLYWEAVE_TEST_PG holds the
// libpq connection string of a test server on which the tests may create databases.
std::vector<Backend> TestBackends();

// One set of books; dropped (file or database removed) when the object goes.
class Books {
 public:
  virtual ~Books() = default;
  // The connection string that Create and the library's own connections use.
  virtual std::string connection_string() const = 0;
  // A new connection for GetReportData's dCN.
  std::unique_ptr<Connection> Connect() const;
  // Runs further SQL on the books (to change a fixture for one test).
  virtual void Run(const std::string& sql) = 0;
};

// Books on `backend`, made by running the fixture files (names under tests/fixtures/) in order.
std::unique_ptr<Books> MakeBooks(Backend backend, const std::vector<std::string>& fixtures);

// The PostgreSQL side of MakeBooks (tests/books_postgres.cpp).
std::unique_ptr<Books> MakePostgresBooks(const std::vector<std::string>& fixtures);

// The test server's streaming hot standby (TALLYWEAVE_TEST_PG_STANDBY, which
// scripts/with-test-postgres --standby sets): a libpq connection string of the same user and
// database there; empty when the run has none.
std::string TestStandby();

// Waits until the standby has replayed everything written on the test server so far. Fails the
// test and gives false when there is no standby, or it has not caught up within a minute.
bool WaitForStandbyReplay();

// The connection string of PostgreSQL books on the standby, once it has replayed everything
// written so far (WaitForStandbyReplay); empty when it cannot be had.
std::string OnStandby(const Books& books);

}  // namespace tallyweave::testing

#endif  // TALLYWEAVE_TESTS_BOOKS_H_
