// Connection: a database connection that a host owns and passes to GetReportData.
//
// Open() chooses a driver by the connection string:
//   sqlite:PATH, Provider=SQLite;Data Source=PATH, or a bare path to an existing database file
//     (opened read-only);
//   postgresql://..., postgres://..., a libpq keyword string ("host=... dbname=..."), or
//     Provider=PostgreSQL;... (when the library is built with libpq).
// A host may instead wrap a handle it opened itself; the wrapper never closes such a handle.
//
// A Connection belongs to the thread that uses it; it is not safe to use one from two threads at
// once. Nothing here throws: failures are reported through the optional CaughtError out-parameter.
#ifndef TALLYWEAVE_CONNECTION_H_
#define TALLYWEAVE_CONNECTION_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/caught_error.h"

struct sqlite3;
struct pg_conn;

namespace tallyweave {

namespace data {
class Connection;
}

// What one statement ran and read, for auditing a figure (see Connection::SetStatementObserver).
struct StatementTrace {
  std::string sql;
  std::vector<std::vector<std::string>> rows;  // the rows read, each field as text ("NULL" for null)
  std::string error;                           // the error text when the statement failed
};
using StatementObserver = std::function<void(const StatementTrace&)>;

class Connection {
 public:
  // Opens the database named by `connection_string`; nullptr on failure, with the reason in
  // `*error` when given (0x80004005: cannot be opened, 0x8007007E: no driver for this kind).
  static std::unique_ptr<Connection> Open(std::string_view connection_string,
                                          CaughtError* error = nullptr);
  // Wraps a host's open SQLite handle without taking ownership; `db` must outlive the wrapper.
  static std::unique_ptr<Connection> WrapSqlite(sqlite3* db, CaughtError* error = nullptr);
  // Wraps a host's open libpq connection without taking ownership.
  static std::unique_ptr<Connection> WrapPostgres(pg_conn* conn, CaughtError* error = nullptr);

  explicit Connection(std::unique_ptr<data::Connection> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool IsOpen() const;
  // Closes the connection (a wrapped handle is only let go of, not closed).
  void Close();
  // "sqlite" or "postgresql".
  std::string_view driver_name() const;

  // Calls `observer` after every statement run on this connection; an empty function stops it.
  void SetStatementObserver(StatementObserver observer);

  // The library's own view of the connection.
  data::Connection& internal() const { return *impl_; }

 private:
  std::unique_ptr<data::Connection> impl_;
};

}  // namespace tallyweave

#endif  // TALLYWEAVE_CONNECTION_H_
