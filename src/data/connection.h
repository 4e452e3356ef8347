// The connection/recordset layer through which the library reads the accounting database.
//
// A driver implements data::Connection and data::Cursor; everything above this layer sees only
// these two interfaces and the Recordset built on them. Every failing operation throws a
// CaughtError made by the driver's own translation function, keeping the driver's code in the
// description. The numbers callers test: 0x80040E37 (a table or other object does not exist),
// 0x80004005 (the database cannot be opened), 0x8007007E (no driver for this connection string).
//
// Connections and cursors are RAII handles; they belong to one thread.
#ifndef TALLYWEAVE_DATA_CONNECTION_H_
#define TALLYWEAVE_DATA_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/caught_error.h"
#include "tallyweave/connection.h"
#include "tallyweave/variant.h"

namespace tallyweave::data {

// The rows of one statement, read forward once. A fresh cursor stands before the first row.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Moves to the next row; false when there is none.
  virtual bool Next() = 0;
  virtual int ColumnCount() const = 0;
  virtual std::string ColumnName(int index) const = 0;
  // The current row's value of a column; SQL NULL is a null Variant.
  virtual Variant Value(int index) const = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;

  virtual bool IsOpen() const = 0;
  virtual void Close() = 0;
  virtual std::string_view driver_name() const = 0;
  // Whether the database's sum adds a double as the decimal it stands for (its shortest
  // round-trip form), so that adding the values a statement gives exactly in the library gives
  // the database's own sum; false where sums of doubles are binary floating point.
  virtual bool SumsDoublesAsDecimals() const { return false; }

  // Runs a statement and discards its rows (the year-table probe), and reports it to the
  // observer, failed or not; a failure is rethrown as the driver raised it.
  void Execute(const std::string& sql);
  // Runs a statement and returns its rows.
  virtual std::unique_ptr<Cursor> Query(const std::string& sql) = 0;
  // Runs a statement whose rows are read once, forward, and may be too many to hold at once (the
  // lines behind a figure). The rows, their values and the errors are those of Query; a driver
  // that would read the whole result before the first row (PostgreSQL) reads it in batches of
  // stream_batch_rows() instead, so memory stays bounded however many rows there are. Ending the
  // cursor early ends the statement. Other statements may run on the connection while it is
  // open. By default it is Query: a driver that reads row by row anyway has nothing to add.
  virtual std::unique_ptr<Cursor> QueryStreamed(const std::string& sql) { return Query(sql); }
  // The rows a streamed statement reads at a time; at least one.
  size_t stream_batch_rows() const { return stream_batch_rows_; }
  void set_stream_batch_rows(size_t rows) { stream_batch_rows_ = rows == 0 ? 1 : rows; }
  static constexpr size_t kDefaultStreamBatchRows = 1000;

  // ---- Snapshots: many statements reading one state of the books ----
  //
  // Between BeginSnapshot and EndSnapshot every statement on the connection reads the books as
  // they were when BeginSnapshot returned. Begins nest: they are counted, and only the outermost
  // begin and end reach the driver. A begin that throws leaves the count as it was. Each driver
  // says how it holds the state (SqliteConnection, PostgresConnection).

  // Begins (or, nested, counts) a snapshot; throws the driver's error when it cannot be begun.
  void BeginSnapshot();
  // Begins a snapshot that reads the state another connection exported (ExportSnapshot).
  // Refused inside a snapshot, and by a driver that cannot share one.
  void BeginSnapshot(const std::string& exported_id);
  // Ends one begin; the outermost ends the snapshot. Outside a snapshot it does nothing and gives
  // false. Never throws: a snapshot that cannot be ended cleanly is let go of by the driver.
  bool EndSnapshot() noexcept;
  bool InSnapshot() const { return snapshot_depth_ > 0; }
  // The id under which another connection can join the open snapshot (BeginSnapshot(id));
  // throws outside a snapshot and where the driver cannot share one.
  std::string ExportSnapshot();

  // ---- Knowing the books unchanged ----
  //
  // A text that names the state of the books the open snapshot reads, such that two snapshots of
  // this connection with the same text read the same books: the text changes with every commit
  // another connection makes between them (each driver says how, and why it cannot miss one).
  // Nothing where the driver cannot tell: outside a snapshot, in a snapshot that is the host's
  // own transaction, on a handle the host may write through. Never throws.
  std::optional<std::string> StateToken() const noexcept {
    return snapshot_depth_ > 0 ? DriverStateToken() : std::nullopt;
  }
  // Tells the driver that the statements until the next call read most of their pages once (the
  // whole report's passes over the lines and vouchers): it may keep fewer of them in its cache
  // meanwhile, which then costs memory and copying for nothing. Off gives the cache back. By
  // default nothing changes. Never throws.
  virtual void set_single_pass(bool /*on*/) noexcept {}

  // What makes this connection itself: alive as long as it is, so that a token is only compared
  // with the tokens of the same connection (a new connection, even at the same address, has
  // another).
  std::weak_ptr<const void> identity() const { return identity_; }

  void set_observer(StatementObserver observer) { observer_ = std::move(observer); }
  const StatementObserver& observer() const { return observer_; }
  // Hands a trace to the observer when there is one; an observer's own failure is ignored.
  // Execute calls it, and Recordset for the statements it reads.
  void ReportStatement(const StatementTrace& trace) const;

  // Statements that failed because the connection itself failed (the server went away or shut
  // down, the network cut the session, a lost session could not be opened again yet): how many
  // so far, and the cause: the error of the first of them since a statement last ran, as the
  // later ones only say that the session could not be opened again. A whole report compares the
  // count before and after it to tell a lost connection from a figure that failed on its own;
  // the statement's error itself is thrown unchanged, and its figure shows it as any other.
  uint64_t connection_failures() const { return connection_failures_; }
  const CaughtError& connection_failure_cause() const { return connection_failure_cause_; }

 protected:
  // Counts a statement that failed because the connection failed; the driver decides which.
  void NoteConnectionFailure(const CaughtError& error) {
    ++connection_failures_;
    if (!connection_failing_) connection_failure_cause_ = error;
    connection_failing_ = true;
  }
  // Notes a statement that ran: a later failure of the connection has a cause of its own.
  void NoteConnectionWorks() { connection_failing_ = false; }

  // The driver's run of a statement for Execute: it runs and discards what it read, or throws.
  virtual void ExecuteRaw(const std::string& sql) = 0;

  // Throws the error of an operation on a connection that is not open.
  [[noreturn]] void ThrowNotOpen() const;

  // The driver's seams of the snapshot calls, reached only for the outermost begin and end.
  // DriverBeginSnapshot holds one state of the books or throws, leaving nothing open;
  // DriverJoinSnapshot does the same with the state of `exported_id`, which has been checked to
  // hold only the characters of an id; DriverEndSnapshot lets the state go and never throws;
  // DriverExportSnapshot names the open state for other connections.
  virtual void DriverBeginSnapshot() = 0;
  virtual void DriverJoinSnapshot(const std::string& exported_id) = 0;
  virtual void DriverEndSnapshot() noexcept = 0;
  virtual std::string DriverExportSnapshot() = 0;
  // The token of the open outermost snapshot (see StateToken); nothing by default.
  virtual std::optional<std::string> DriverStateToken() const noexcept { return std::nullopt; }

  // Forgets every begin, for a driver whose connection closes inside a snapshot.
  void ForgetSnapshot() { snapshot_depth_ = 0; }

 private:
  StatementObserver observer_;
  uint64_t connection_failures_ = 0;
  bool connection_failing_ = false;
  CaughtError connection_failure_cause_;
  int snapshot_depth_ = 0;
  size_t stream_batch_rows_ = kDefaultStreamBatchRows;
  std::shared_ptr<const int> identity_ = std::make_shared<const int>(0);
};

// Opens a connection from a connection string, choosing the driver by its form (see
// tallyweave/connection.h), set up as `options` say. Throws 0x8007007E for an unknown form or a
// driver not compiled in, 0x80004005 when the database cannot be opened.
[[nodiscard]] std::unique_ptr<Connection> Open(std::string_view connection_string,
                                               const ConnectionOptions& options = {});

// The one way from a host's tallyweave::Connection to the driver connection behind it, for the
// library's own code: the request flow hands it to the engine, and the tests run statements on
// it. A friend of tallyweave::Connection, which itself hands out no driver object; no host can
// reach this header. The driver belongs to the host's connection and lives as long as it does.
class ConnectionAccess {
 public:
  static Connection& Driver(const tallyweave::Connection& connection) { return *connection.impl_; }
};

// Recordset: the ADO-shaped reader the library's routines use. Open runs a statement; EOF is
// true when there is no current row (at once for an empty result, and after the last MoveNext);
// BOF is true together with EOF exactly when the result has no rows. Fields are found by index or
// by name without regard to letter case. Close lets the object be opened again.
// How a Recordset reads its statement: as Connection::Query does, or streamed
// (Connection::QueryStreamed) for a statement of many rows read once.
enum class ReadMode { kWhole, kStreamed };

class Recordset {
 public:
  Recordset() = default;
  ~Recordset();
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;

  void Open(const std::string& sql, Connection& connection, ReadMode mode = ReadMode::kWhole);
  bool IsOpen() const { return cursor_ != nullptr; }
  bool Eof() const;
  bool Bof() const;
  Variant Fields(int index) const;
  Variant Fields(std::string_view name) const;
  int FieldCount() const;
  // The name of a field as the statement gives it.
  std::string FieldName(int index) const;
  void MoveNext();
  void Close();

 private:
  void RequireOpen() const;
  void RecordRow();

  Connection* connection_ = nullptr;
  std::unique_ptr<Cursor> cursor_;
  bool eof_ = true;
  bool any_row_ = false;
  StatementTrace trace_;
};

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_CONNECTION_H_
