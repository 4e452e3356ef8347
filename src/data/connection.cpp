// The connection/recordset layer: driver dispatch, the Recordset reader, statement traces and
// the host-facing Connection.
#include "data/connection.h"

#include <exception>

#include "data/connection_string.h"
#include "data/sqlite_driver.h"
#include "support/convert.h"
#include "support/errors.h"
#include "support/text.h"
#ifdef TALLYWEAVE_WITH_POSTGRES
#include "data/postgres_driver.h"
#endif

namespace tallyweave {
namespace data {
namespace {

constexpr const char* kSource = "tallyweave";

// The error of an operation on an object that is not open (ADO's own number and text).
CaughtError NotOpenError() {
  return CaughtError(error_number::kObjectClosed, kSource, "对象关闭时，不允许操作。");
}

// Reading or moving past the last row (ADO's own number and text).
CaughtError NoCurrentRecordError() {
  return CaughtError(
      error_number::kNoCurrentRecord, kSource,
      "BOF 或 EOF 中有一个是“真”，或者当前的记录已被删除，所需的操作要求一个当前的记录。");
}

// A field as a trace shows it.
std::string TraceText(const Variant& value) {
  if (value.is_null()) return "NULL";
  try {
    return support::ToTextOrEmpty(value);
  } catch (const std::exception&) {
    return "?";
  }
}

}  // namespace

void Connection::ThrowNotOpen() const { throw NotOpenError(); }

void Connection::Execute(const std::string& sql) {
  StatementTrace trace{sql, {}, {}};
  try {
    ExecuteRaw(sql);
  } catch (const CaughtError& err) {
    trace.error = err.Description;
    ReportStatement(trace);
    throw;
  }
  ReportStatement(trace);
}

// Only the outermost begin reaches the driver; a nested one is counted.
void Connection::BeginSnapshot() {
  if (!IsOpen()) ThrowNotOpen();
  if (snapshot_depth_ == 0) DriverBeginSnapshot();
  ++snapshot_depth_;
}

// The id reaches the driver only when it has the form of one (hex digits and dashes, as
// PostgreSQL's pg_export_snapshot writes them), so that a driver may place it in a statement.
void Connection::BeginSnapshot(const std::string& exported_id) {
  if (!IsOpen()) ThrowNotOpen();
  if (snapshot_depth_ > 0) {
    throw CaughtError(error_number::kInvalidArgument, kSource,
                      "a snapshot is open on this connection already; a shared snapshot can only "
                      "be joined outside one");
  }
  const bool well_formed =
      !exported_id.empty() && exported_id.size() <= 64 &&
      exported_id.find_first_not_of("0123456789ABCDEFabcdef-") == std::string::npos;
  if (!well_formed) {
    throw CaughtError(error_number::kInvalidArgument, kSource,
                      "not the id of an exported snapshot, which holds only hex digits and dashes "
                      "(" +
                          std::to_string(exported_id.size()) + " bytes given)");
  }
  DriverJoinSnapshot(exported_id);
  snapshot_depth_ = 1;
}

bool Connection::EndSnapshot() noexcept {
  if (snapshot_depth_ == 0) return false;
  if (--snapshot_depth_ == 0) DriverEndSnapshot();
  return true;
}

std::string Connection::ExportSnapshot() {
  if (!IsOpen()) ThrowNotOpen();
  if (snapshot_depth_ == 0) {
    throw CaughtError(error_number::kInvalidArgument, kSource,
                      "no snapshot is open on this connection to be shared");
  }
  return DriverExportSnapshot();
}

void Connection::ReportStatement(const StatementTrace& trace) const {
  if (!observer_) return;
  try {
    observer_(trace);
  } catch (...) {
    // The observer audits; it must not change what a figure does.
  }
}

// Chooses the driver by the form of the connection string.
std::unique_ptr<Connection> Open(std::string_view connection_string,
                                 const ConnectionOptions& options) {
  const ConnectionTarget target = ParseConnectionString(connection_string);
  switch (target.kind) {
    case ConnectionKind::kSqlite:
      return OpenSqlite(target.target, options);
    case ConnectionKind::kPostgres:
#ifdef TALLYWEAVE_WITH_POSTGRES
      return OpenPostgres(target.target);
#else
      throw CaughtError(error_number::kModuleNotFound, kSource,
                        "this library was built without the PostgreSQL driver: \"" +
                            RedactConnectionString(connection_string) + "\"");
#endif
    case ConnectionKind::kEmpty:
      throw CaughtError(error_number::kCannotOpen, kSource, "no connection string was given");
    case ConnectionKind::kUnknown:
      break;
  }
  throw CaughtError(error_number::kModuleNotFound, kSource,
                    "no driver reads this kind of connection string: \"" +
                        RedactConnectionString(connection_string) +
                        "\" (use sqlite:PATH, Provider=SQLite;Data Source=PATH, a database file "
                        "path, a postgresql:// URI or Provider=PostgreSQL;...)");
}

Recordset::~Recordset() {
  try {
    Close();
  } catch (...) {
    // Destruction never fails.
  }
}

// Runs the statement and stands on its first row. A failure leaves the object closed, and the
// trace of the failed statement is reported at once.
void Recordset::Open(const std::string& sql, Connection& connection, ReadMode mode) {
  Close();
  connection_ = &connection;
  trace_ = StatementTrace{sql, {}, {}};
  try {
    cursor_ = mode == ReadMode::kStreamed ? connection.QueryStreamed(sql) : connection.Query(sql);
    any_row_ = cursor_->Next();
    eof_ = !any_row_;
    if (any_row_) RecordRow();
  } catch (const std::exception& err) {
    cursor_.reset();
    eof_ = true;
    any_row_ = false;
    trace_.error = support::ToCaughtError(err).Description;
    connection.ReportStatement(trace_);
    connection_ = nullptr;
    throw;
  }
}

void Recordset::RequireOpen() const {
  if (cursor_ == nullptr) throw NotOpenError();
}

bool Recordset::Eof() const {
  RequireOpen();
  return eof_;
}

bool Recordset::Bof() const {
  RequireOpen();
  return !any_row_;
}

std::string Recordset::FieldName(int index) const {
  RequireOpen();
  return cursor_->ColumnName(index);
}

int Recordset::FieldCount() const {
  RequireOpen();
  return cursor_->ColumnCount();
}

Variant Recordset::Fields(int index) const {
  RequireOpen();
  if (index < 0 || index >= cursor_->ColumnCount()) {
    throw CaughtError(error_number::kItemNotFound, kSource,
                      "在对应所需名称或序数的集合中，未找到项目。");
  }
  if (eof_) throw NoCurrentRecordError();
  return cursor_->Value(index);
}

Variant Recordset::Fields(std::string_view name) const {
  RequireOpen();
  const int count = cursor_->ColumnCount();
  for (int i = 0; i < count; ++i) {
    if (support::EqualsAsciiNoCase(cursor_->ColumnName(i), name)) return Fields(i);
  }
  return Fields(-1);
}

void Recordset::MoveNext() {
  RequireOpen();
  if (eof_) throw NoCurrentRecordError();
  try {
    eof_ = !cursor_->Next();
  } catch (const std::exception& err) {
    eof_ = true;
    trace_.error = support::ToCaughtError(err).Description;
    throw;
  }
  if (!eof_) RecordRow();
}

// Ends the statement and reports what it read; closing a closed object does nothing.
void Recordset::Close() {
  if (cursor_ == nullptr) return;
  cursor_.reset();
  eof_ = true;
  any_row_ = false;
  Connection* connection = connection_;
  connection_ = nullptr;
  if (connection != nullptr) connection->ReportStatement(trace_);
  trace_ = StatementTrace{};
}

// Keeps the current row for the trace, only when someone is listening.
void Recordset::RecordRow() {
  if (connection_ == nullptr || !connection_->observer()) return;
  std::vector<std::string> row;
  const int count = cursor_->ColumnCount();
  row.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) row.push_back(TraceText(cursor_->Value(i)));
  trace_.rows.push_back(std::move(row));
}

}  // namespace data

namespace {

// Runs `call` and turns its failure into `*error`; false when it failed.
template <typename Call>
bool CatchInto(Call&& call, CaughtError* error) {
  try {
    call();
    return true;
  } catch (...) {
    if (error != nullptr) *error = support::CurrentCaughtError();
  }
  return false;
}

// Runs a factory of a host's Connection; a failure gives nullptr, with its error in `*error`.
template <typename Factory>
std::unique_ptr<Connection> MakeOrReport(Factory&& factory, CaughtError* error) {
  std::unique_ptr<Connection> made;
  CatchInto([&] { made = factory(); }, error);
  return made;
}

}  // namespace

std::unique_ptr<Connection> Connection::Open(std::string_view connection_string,
                                             CaughtError* error) {
  return Open(connection_string, ConnectionOptions{}, error);
}

std::unique_ptr<Connection> Connection::Open(std::string_view connection_string,
                                             const ConnectionOptions& options, CaughtError* error) {
  return MakeOrReport(
      [&] { return std::make_unique<Connection>(Key{}, data::Open(connection_string, options)); },
      error);
}

std::string RedactConnectionString(std::string_view connection_string) {
  return data::RedactConnectionString(connection_string);
}

std::optional<std::string> SqliteBooksFile(std::string_view connection_string) {
  try {
    const data::ConnectionTarget target = data::ParseConnectionString(connection_string);
    if (target.kind != data::ConnectionKind::kSqlite || target.target.empty()) return std::nullopt;
    std::string path = target.target;
    if (path.starts_with("file:")) {  // an SQLite URI: its path, without authority and query
      path = path.substr(
          5, path.find('?') == std::string::npos ? std::string::npos : path.find('?') - 5);
      if (path.starts_with("//")) {
        const size_t slash = path.find('/', 2);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
      }
    }
    if (path.empty() || path == ":memory:") return std::nullopt;
    return path;
  } catch (...) {
    return std::nullopt;
  }
}

std::unique_ptr<Connection> Connection::WrapSqlite(sqlite3* db, CaughtError* error) {
  return MakeOrReport([&] { return std::make_unique<Connection>(Key{}, data::WrapSqlite(db)); },
                      error);
}

std::unique_ptr<Connection> Connection::WrapPostgres(pg_conn* conn, CaughtError* error) {
#ifdef TALLYWEAVE_WITH_POSTGRES
  return MakeOrReport([&] { return std::make_unique<Connection>(Key{}, data::WrapPostgres(conn)); },
                      error);
#else
  (void)conn;
  if (error != nullptr) {
    *error = CaughtError(error_number::kModuleNotFound, "tallyweave",
                         "this library was built without the PostgreSQL driver");
  }
  return nullptr;
#endif
}

Connection::Connection(Key, std::unique_ptr<data::Connection> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

bool Connection::IsOpen() const { return impl_->IsOpen(); }

void Connection::Close() {
  try {
    impl_->Close();
  } catch (...) {
    // Closing never fails towards the host.
  }
}

std::string_view Connection::driver_name() const { return impl_->driver_name(); }

void Connection::SetStatementObserver(StatementObserver observer) {
  impl_->set_observer(std::move(observer));
}

uint64_t Connection::connection_failures() const { return impl_->connection_failures(); }

CaughtError Connection::connection_failure_cause() const {
  return impl_->connection_failure_cause();
}

bool Connection::BeginSnapshot(CaughtError* error) {
  return CatchInto([&] { impl_->BeginSnapshot(); }, error);
}

bool Connection::BeginSnapshot(const std::string& exported_id, CaughtError* error) {
  return CatchInto([&] { impl_->BeginSnapshot(exported_id); }, error);
}

void Connection::EndSnapshot() { impl_->EndSnapshot(); }

bool Connection::InSnapshot() const { return impl_->InSnapshot(); }

std::optional<std::string> Connection::ExportSnapshot(CaughtError* error) {
  std::optional<std::string> id;
  if (!CatchInto([&] { id = impl_->ExportSnapshot(); }, error)) return std::nullopt;
  return id;
}

// Begun in the body: error_ is constructed after began_, so it must exist before it is filled.
SnapshotScope::SnapshotScope(Connection& connection) : connection_(connection) {
  began_ = connection_.BeginSnapshot(&error_);
}

SnapshotScope::~SnapshotScope() {
  if (began_) connection_.EndSnapshot();
}

}  // namespace tallyweave
