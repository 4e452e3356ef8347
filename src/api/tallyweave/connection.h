// Connection: a database connection that a host owns and passes to GetReportData.
//
// Open() chooses a driver by the connection string:
//   sqlite:PATH, Provider=SQLite;Data Source=PATH, or a bare path to an existing database file
//     (opened read-only);
//   postgresql://..., postgres://..., a libpq keyword string ("host=... dbname=..."), or
//     Provider=PostgreSQL;... (when the library is built with libpq).
// A host may instead wrap a handle it opened itself; the wrapper never closes such a handle.
//
// A PostgreSQL connection from Open whose session is lost (the server restarted or failed over,
// the network cut it) is opened again by the library with the same string, on the first
// statement after the loss and then, while attempts fail, not before a delay that doubles from
// 100 ms up to 5 s; a statement in between fails at once with the last attempt's error. The
// statement that finds the session lost fails as any failing statement does.
//
// A Connection is made only by these factories and owned by the caller (std::unique_ptr). It
// hands out no driver object: the library's own code reaches the driver behind it through
// data::ConnectionAccess (src/data/connection.h), which no host can use.
//
// A Connection belongs to the thread that uses it; it is not safe to use one from two threads at
// once. Nothing here throws: failures are reported through the optional CaughtError out-parameter.
#ifndef TALLYWEAVE_CONNECTION_H_
#define TALLYWEAVE_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/caught_error.h"

struct sqlite3;
struct pg_conn;

namespace tallyweave {

namespace data {
class Connection;
class ConnectionAccess;
}  // namespace data

// What one statement ran and read, for auditing a figure (see Connection::SetStatementObserver).
struct StatementTrace {
  std::string sql;
  std::vector<std::vector<std::string>>
      rows;           // the rows read, each field as text ("NULL" for null)
  std::string error;  // the error text when the statement failed
};
using StatementObserver = std::function<void(const StatementTrace&)>;

// How a connection that the library opens is set up. Every field has the value that suits one
// connection used on its own.
struct ConnectionOptions {
  // How many connections are to share, between them, the page cache that the driver gives one
  // connection (SQLite: 16 MiB), as the threads of a parallel fill that read the same books do:
  // each gets that share of it, but no less than 1 MiB. 1 is a whole cache of its own; a
  // number below 1 counts as 1. The figures do not depend on it. The PostgreSQL driver keeps no
  // page cache of its own and ignores it.
  int page_cache_sharers = 1;
};

class Connection {
 public:
  // Opens the database named by `connection_string`; nullptr on failure, with the reason in
  // `*error` when given (0x80004005: cannot be opened, 0x8007007E: no driver for this kind).
  [[nodiscard]] static std::unique_ptr<Connection> Open(std::string_view connection_string,
                                                        CaughtError* error = nullptr);
  // The same, set up as `options` say.
  [[nodiscard]] static std::unique_ptr<Connection> Open(std::string_view connection_string,
                                                        const ConnectionOptions& options,
                                                        CaughtError* error = nullptr);
  // Wraps a host's open SQLite handle without taking ownership; `db` must outlive the wrapper.
  [[nodiscard]] static std::unique_ptr<Connection> WrapSqlite(sqlite3* db,
                                                              CaughtError* error = nullptr);
  // Wraps a host's open libpq connection without taking ownership. The library never opens it
  // again: once it is lost, every statement on it fails (0x80004005) until the host reopens it
  // (PQreset) or wraps a new one. Only connections from Open are reopened by the library.
  [[nodiscard]] static std::unique_ptr<Connection> WrapPostgres(pg_conn* conn,
                                                                CaughtError* error = nullptr);

 private:
  // Only the factories can name it, so only they make a Connection.
  struct Key {
    explicit Key() = default;
  };

 public:
  Connection(Key, std::unique_ptr<data::Connection> impl);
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

  // How many statements on this connection have failed because the connection itself failed
  // (the server went away or shut down, the network cut the session, a lost session could not be
  // opened again yet), and the cause: the error of the first of them since a statement last ran
  // (Number 0 while there has been none). A host compares the count before and after a call to
  // tell a lost connection from a figure that failed on its own. A SQLite connection never counts
  // one.
  uint64_t connection_failures() const;
  CaughtError connection_failure_cause() const;

  // ---- Snapshots ----
  //
  // Between BeginSnapshot and EndSnapshot every figure read on this connection reads the books
  // as they were when BeginSnapshot returned, however much is posted meanwhile, so that the
  // cells of one report agree with each other. Outside a snapshot each statement reads the
  // books as they are when it runs. Begins nest: each BeginSnapshot that succeeded is matched
  // by one EndSnapshot, and only the outermost pair begins and ends the snapshot.
  //   SQLite: a read transaction, held until EndSnapshot. In rollback-journal mode it holds a
  // shared lock on the file, so a writer's commit waits for EndSnapshot (up to its busy
  // timeout). A host's handle inside a transaction of its own: that transaction is the snapshot.
  //   PostgreSQL: a REPEATABLE READ READ ONLY transaction, each statement inside it in a
  // savepoint that is rolled back after it, so a failing statement (a missing year's table)
  // leaves the snapshot usable. A host's connection inside a transaction of its own: that
  // transaction is used as it is, at its own isolation level. A connection lost inside a
  // snapshot is not opened again until EndSnapshot: every statement fails (0x80004005) until
  // then, as a new session would read other data.
  //   On a host's idle handle the snapshot's transaction is the handle's until EndSnapshot: the
  // host runs no statement of its own on it meanwhile (its COMMIT would end the snapshot).
  //
  // Begins a snapshot; false, with the reason in `*error`, when it cannot be begun (the
  // connection is closed 0x800A0E78, the server is gone 0x80004005).
  [[nodiscard]] bool BeginSnapshot(CaughtError* error = nullptr);
  // Begins a snapshot that reads the same state as the one another connection to the same
  // database exported with ExportSnapshot, for worker connections of one report; that snapshot
  // must still be open. PostgreSQL; and SQLite between connections the library opened in one
  // process, on books in rollback-journal mode, where no commit ends while the exporter's read
  // transaction holds its shared lock (the join does not wait for a lock: where a writer waits to
  // commit it fails with "database is locked"; an id not open in the process, or of other books,
  // 0x80070057; a host's handle 0x80004001). An id that does not have the form of one (hex digits
  // and dashes) is refused without reaching the server (0x80070057), as is a join inside an open
  // snapshot.
  [[nodiscard]] bool BeginSnapshot(const std::string& exported_id, CaughtError* error = nullptr);
  // Ends one begin; the outermost ends the snapshot. Outside a snapshot it does nothing.
  void EndSnapshot();
  // Whether a snapshot is open on this connection.
  bool InSnapshot() const;
  // The id of the open snapshot for other connections' BeginSnapshot(id); nullopt, with the
  // reason in `*error`, outside a snapshot (0x80070057), when the snapshot is a host's own
  // transaction or on a host's SQLite handle (0x80004001), and on SQLite books in WAL mode, where
  // a reader holds back no commit and this SQLite's build has no way to hand a reader's state on
  // (0x80004001).
  [[nodiscard]] std::optional<std::string> ExportSnapshot(CaughtError* error = nullptr);

 private:
  friend class data::ConnectionAccess;

  std::unique_ptr<data::Connection> impl_;  // never null
};

// The connection string with every password replaced by "***", for quoting it in a message or a
// log (the provider form's Password and PWD, libpq's password keywords, a URI's user:password@
// and ?password=). Never throws for a string of any form.
std::string RedactConnectionString(std::string_view connection_string);

// The file that a connection string of SQLite books names (a path, or the path of a file: URI
// without its authority and query), for a host that watches whether the file at that path is
// still the one it opened; nothing for PostgreSQL, an in-memory database or a string that names
// no books. Never throws.
std::optional<std::string> SqliteBooksFile(std::string_view connection_string);

// Holds a snapshot of a connection for the life of the object: the constructor begins one
// (Connection::BeginSnapshot), the destructor ends it when it began. ok() tells whether it
// began, error() why not. The connection must outlive the scope; the scope belongs to the thread
// that uses the connection. Not copyable or movable.
//
//   tallyweave::SnapshotScope snapshot(*connection);
//   if (!snapshot.ok()) { ... snapshot.error() ... }
//   ... every cell of the report ...
class SnapshotScope {
 public:
  explicit SnapshotScope(Connection& connection);
  ~SnapshotScope();
  SnapshotScope(const SnapshotScope&) = delete;
  SnapshotScope& operator=(const SnapshotScope&) = delete;

  bool ok() const { return began_; }
  const CaughtError& error() const { return error_; }

 private:
  Connection& connection_;
  bool began_ = false;
  CaughtError error_;
};

}  // namespace tallyweave

#endif  // TALLYWEAVE_CONNECTION_H_
