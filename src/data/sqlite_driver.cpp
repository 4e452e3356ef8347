// The SQLite driver: read-only connections to an accounting database file, or a host's own handle.
//
// Every connection the driver opens or wraps gets the exact decimal sum of sqlite_exact_sum.h,
// under a name of the library's own, and every statement is adapted in one place
// (AdaptForSqlite, sqlite_dialect.h) to call it where the library writes sum(, so that figures
// are the exact sums of the stored amounts while a host's own statements keep SQLite's sum().
//
// A connection the driver opens keeps the compiled form of the statements it ran last (see
// StatementCache): compiling is about half of what a small figure costs, and a report runs many
// of its statements more than once. Only compiled statements are kept, never what they read.
#include "data/sqlite_driver.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "data/connection_string.h"
#include "data/recent_texts.h"
#include "data/sqlite_dialect.h"
#include "data/sqlite_exact_sum.h"
#include "data/sqlite_handle.h"
#include "data/sqlite_report_sums.h"

namespace tallyweave::data {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// The page cache, in KiB, while statements read their pages once (set_single_pass).
constexpr int kSinglePassCacheKib = 2048;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The one place where SQLite's result codes become the library's error numbers. A failure while
// opening is always "cannot be opened"; afterwards a missing table or view is 0x80040E37, a file
// that is not (or no longer) a readable database 0x80004005, and every other failure an ordinary
// statement error 0x80040E14. The description keeps SQLite's message and extended code.
//
// A writer that stopped in the middle of a change leaves a hot rollback journal (or a WAL that
// needs recovery) beside the books. Only a connection that may write can finish that, so a
// read-only one fails with "attempt to write a readonly database", which reads as if the library
// had tried to write; the description says first what the books need.
CaughtError TranslateSqliteError(int code, std::string_view message, bool opening,
                                 std::string_view context = {}) {
  std::string description(message);
  if (!context.empty()) description = std::string(context) + ": " + description;
  description +=
      " (SQLite " + std::string(sqlite3_errstr(code)) + ", code " + std::to_string(code) + ")";
  if (code == SQLITE_READONLY_ROLLBACK || code == SQLITE_READONLY_RECOVERY ||
      code == SQLITE_READONLY_CANTINIT) {
    description =
        "the books need recovery by their writer: a program stopped while it was changing them, "
        "and a reader that only reads cannot finish the change; open them once with a program "
        "that writes them (sqlite3, for one), then try again -- " +
        description;
  }
  int32_t number = error_number::kStatementError;
  const int primary = code & 0xff;
  if (opening || primary == SQLITE_CANTOPEN || primary == SQLITE_NOTADB ||
      primary == SQLITE_CORRUPT) {
    number = error_number::kCannotOpen;
  } else if (StartsWith(message, "no such table") || StartsWith(message, "no such view")) {
    number = error_number::kNoSuchObject;
  } else if (primary == SQLITE_NOMEM) {
    number = error_number::kDriverOutOfMemory;
  }
  return CaughtError(number, "SQLite", std::move(description));
}

[[noreturn]] void ThrowLastError(sqlite3* db, bool opening, std::string_view context = {}) {
  throw TranslateSqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db), opening, context);
}

// Adds the library's functions to a connection: the exact sum and the whole report's sums.
void RegisterFunctions(sqlite3* db) {
  if (RegisterExactSum(db) != SQLITE_OK) {
    ThrowLastError(db, true, std::string("registering ") + kExactSumName + "()");
  }
  if (RegisterReportSums(db) != SQLITE_OK) {
    ThrowLastError(db, true, std::string("registering ") + kBucketSumsName + "()");
  }
}

}  // namespace

// Read settings of the connections the driver opens (not of a host's handle, whose settings are
// the host's). Neither changes a result:
//   - temp_store=MEMORY: the temporary b-trees of GROUP BY, of the IN and NOT IN sub-selects and
//     of sorting stay in memory, so the library keeps no files, even on large books;
//   - cache_size: 16 MiB of page cache instead of 2 MiB, as a report reads the same index pages
//     over and over (a share of it for connections that share one cache, ConnectionOptions).
// Deliberately not set: case_sensitive_like, which would change the meaning of every LIKE the
// engine writes (subject prefixes, code-tree paths, cash subjects) -- the recommended index on
// the voucher lines is declared COLLATE NOCASE instead, which serves the prefix as LIKE means it
// (see tools/books/doctor.h); and mmap_size, because an I/O error on a mapped page is a signal that
// ends the host's process instead of an error the library can report.
void ApplySqliteReadSettings(sqlite3* db, int page_cache_kib) {
  const std::string cache_size = "pragma cache_size = -" + std::to_string(page_cache_kib);
  for (const char* pragma : {"pragma temp_store = memory", cache_size.c_str()}) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      ThrowLastError(db, true, pragma);
    }
  }
}

namespace {

// A file's identity: its device and inode, so that books replaced under the same name are other
// books.
using FileIdentity = std::pair<dev_t, ino_t>;

// The snapshots connections of this process exported (SqliteConnection::DriverExportSnapshot), by
// id, each with the file it reads: listed from the export until the exporting snapshot ends. The
// exporter ends its listing before its read transaction, and a joiner begins its own under the
// same lock, so while a joiner begins, the exporter's transaction is still open.
struct ExportedSnapshots {
  std::mutex mutex;
  std::map<std::string, FileIdentity> open;
  unsigned long long exported = 0;
};

ExportedSnapshots& Exported() {
  static ExportedSnapshots* const exported = new ExportedSnapshots();  // never destroyed: a
  return *exported;  // connection may end its snapshot while the process exits
}

// The page cache of a connection that is one of `sharers` sharing one connection's cache.
int SharedPageCacheKib(int sharers) {
  return sharers <= 1 ? kSqlitePageCacheKib : std::max(kSqlitePageCacheKib / sharers, 1024);
}

// How many idle compiled statements a connection keeps. A report repeats its support statements
// (the subject lookup of every cell of a subject, the carry-down read, the year probe) and a host
// that refreshes a report repeats all of them; a compiled statement of the library takes a few
// kilobytes.
constexpr size_t kKeptStatements = 256;

// A statement whose run took more virtual-machine steps than this is not kept: compiling it was a
// few hundredths of its cost at most, and SQLite (3.40) runs the sorter of a GROUP BY over many
// rows markedly slower in a statement that has been reset than in a fresh one (0.69 s against
// 0.55 s for the grouped statement of a counterparty figure over 180,000 lines).
constexpr int kLongRunSteps = 100000;

// The idle compiled statements of one connection the driver opened, by text, the least recently
// used given up first. A statement is taken out while a cursor reads it and given back reset, so
// a kept statement holds no read transaction and no rows: every run reads the database as it is
// then. SQLite compiles a kept statement again by itself when the schema has changed.
class StatementCache {
 public:
  // The idle statement of `sql`, or null when there is none.
  SqliteStatement Take(const std::string& sql) {
    std::optional<SqliteStatement> kept = kept_.Remove(sql);
    return kept ? std::move(*kept) : nullptr;
  }

  // Keeps a statement that has been read, reset; one more than the cache holds, and one whose run
  // was long, is finalized.
  void Give(std::string sql, SqliteStatement statement) {
    sqlite3_reset(statement.get());
    if (sqlite3_stmt_status(statement.get(), SQLITE_STMTSTATUS_VM_STEP, 1) > kLongRunSteps) return;
    if (kept_.Contains(sql)) return;  // another cursor read the same text: one is enough
    kept_.Add(std::move(sql), std::move(statement));
  }

 private:
  RecentTexts<SqliteStatement> kept_{kKeptStatements};
};

// A compiled statement in use, given back to its connection's cache (when it has one and is
// still open) or finalized when it goes.
class StatementLease {
 public:
  StatementLease(std::string sql, SqliteStatement statement, std::weak_ptr<StatementCache> cache)
      : sql_(std::move(sql)), statement_(std::move(statement)), cache_(std::move(cache)) {}
  StatementLease(StatementLease&&) = default;
  StatementLease& operator=(StatementLease&&) = delete;
  ~StatementLease() {
    if (statement_ == nullptr) return;
    if (const std::shared_ptr<StatementCache> cache = cache_.lock()) {
      try {
        cache->Give(std::move(sql_), std::move(statement_));
      } catch (...) {  // no memory to keep it: the statement is finalized instead
      }
    }
  }
  sqlite3_stmt* get() const { return statement_.get(); }

 private:
  std::string sql_;
  SqliteStatement statement_;
  std::weak_ptr<StatementCache> cache_;
};

// The rows of one prepared statement, stepped forward once.
class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(sqlite3* db, StatementLease statement) : db_(db), statement_(std::move(statement)) {}

  bool Next() override {
    if (done_) return false;
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc == SQLITE_DONE) return false;
    ThrowLastError(db_, false);
  }

  int ColumnCount() const override { return sqlite3_column_count(statement_.get()); }

  std::string ColumnName(int index) const override {
    const char* name = sqlite3_column_name(statement_.get(), index);
    return name == nullptr ? std::string() : std::string(name);
  }

  Variant Value(int index) const override {
    sqlite3_stmt* s = statement_.get();
    switch (sqlite3_column_type(s, index)) {
      case SQLITE_INTEGER:
        return Variant(static_cast<int64_t>(sqlite3_column_int64(s, index)));
      case SQLITE_FLOAT:
        return Variant(sqlite3_column_double(s, index));
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
        return Variant(std::string(text == nullptr ? "" : text,
                                   static_cast<size_t>(sqlite3_column_bytes(s, index))));
      }
      case SQLITE_BLOB: {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, index));
        return Variant(std::string(bytes == nullptr ? "" : bytes,
                                   static_cast<size_t>(sqlite3_column_bytes(s, index))));
      }
      default:
        return Variant::Null();
    }
  }

 private:
  sqlite3* db_;
  StatementLease statement_;
  bool done_ = false;
};

// One SQLite connection: a file the driver opened (read-only, closed with the object) or a host's
// handle (borrowed, never closed). Only a connection the driver opened keeps compiled statements
// between runs: a host closing its handle with sqlite3_close would fail while the driver held
// statements on it.
class SqliteConnection final : public Connection {
 public:
  // Takes ownership of an opened handle.
  explicit SqliteConnection(SqliteDatabase owned)
      : owned_(std::move(owned)), db_(owned_.get()), cache_(std::make_shared<StatementCache>()) {}
  // Borrows a host's handle.
  explicit SqliteConnection(sqlite3* borrowed) : db_(borrowed) {}
  ~SqliteConnection() override { Close(); }

  bool IsOpen() const override { return db_ != nullptr; }

  // Lets go of the handle; one the driver opened is closed (at once, or when its last open
  // statement is finalized).
  void Close() override {
    if (InSnapshot()) {
      DriverEndSnapshot();
      ForgetSnapshot();
    }
    db_ = nullptr;
    cache_.reset();
    owned_.reset();
  }

  std::string_view driver_name() const override { return "sqlite"; }
  bool SumsDoublesAsDecimals() const override { return true; }  // sqlite_exact_sum.h

  std::unique_ptr<Cursor> Query(const std::string& sql) override {
    return std::make_unique<SqliteCursor>(db_, Prepare(sql));
  }

 private:
  // ---- Snapshots ----
  //
  // A snapshot is a read transaction held from BeginSnapshot to EndSnapshot. BEGIN alone takes
  // no lock, so the transaction reads the schema at once: from then on it holds the state of
  // that moment, the end mark of the WAL in WAL mode, a shared lock on the file in
  // rollback-journal mode (which a writer waits for, up to its busy timeout, to commit).
  //
  // On a host's handle with a transaction of its own open, that transaction is the snapshot:
  // nothing is begun or ended, only the same first read pins a deferred one.
  //
  // Kept statements are reset when they are given back to the cache, so no statement of the
  // library's is running at EndSnapshot unless a cursor is still open. COMMIT of a read
  // transaction succeeds even then, but that cursor goes on reading, and holds its lock in
  // rollback-journal mode, until it is closed; should COMMIT fail, ROLLBACK ends the
  // transaction.
  //
  // Sharing a snapshot (ExportSnapshot, BeginSnapshot(id)) between connections the driver opened
  // in one process, in rollback-journal mode only. There a commit needs the file's exclusive lock,
  // which no writer gets while any reader holds its shared lock: while the exporter's read
  // transaction is open, no commit ends, so a connection that begins its own meanwhile reads the
  // same state. The joiner begins without waiting for a lock (a writer about to commit keeps new
  // readers out; that joiner is refused rather than left to wait for a commit that waits for the
  // exporter). In WAL mode a reader holds back no writer, and this SQLite is built without the
  // functions that hand a WAL reader's state to another connection (SQLITE_ENABLE_SNAPSHOT).
  void DriverBeginSnapshot() override {
    if (db_ == nullptr) ThrowNotOpen();
    const bool hosts_transaction = sqlite3_get_autocommit(db_) == 0;
    if (!hosts_transaction) RunControl("begin deferred");
    try {
      RunControl("select count(*) from sqlite_master");
    } catch (const CaughtError&) {
      if (!hosts_transaction) sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
      throw;
    }
    began_transaction_ = !hosts_transaction;
    token_ = began_transaction_ ? TokenOfState() : std::nullopt;
  }

  // The state the read transaction just begun holds: the file (its device and inode, so that
  // books replaced under the same name are other books) and PRAGMA data_version, which SQLite
  // changes on this connection whenever it begins a read transaction after any other connection
  // (of this process or another) committed a change to the file, in WAL and rollback-journal mode
  // alike. It does not change for this connection's own commits, so there is no token on a
  // handle that can write (a host's handle opened for writing); nor on a database without a file.
  std::optional<std::string> TokenOfState() const {
    if (sqlite3_db_readonly(db_, "main") != 1) return std::nullopt;
    const std::optional<FileIdentity> file = FileOf();
    if (!file) return std::nullopt;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "pragma data_version", -1, &raw, nullptr) != SQLITE_OK) {
      return std::nullopt;
    }
    const SqliteStatement statement(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
    return "sqlite " + std::to_string(file->first) + " " + std::to_string(file->second) + " " +
           std::to_string(sqlite3_column_int64(raw, 0));
  }

  // The identity of the main database's file; nothing for a database without one.
  std::optional<FileIdentity> FileOf() const {
    const char* file = sqlite3_db_filename(db_, "main");
    struct stat identity {};
    if (file == nullptr || *file == '\0' || stat(file, &identity) != 0) return std::nullopt;
    return FileIdentity(identity.st_dev, identity.st_ino);
  }

  // A page cache of kSinglePassCacheKib while the statements read their pages once; measured on
  // the whole-report balance sheet over 10^6 lines, as fast as 16 MiB and 14 MiB smaller.
  void set_single_pass(bool on) noexcept override {
    if (db_ == nullptr || on == (kept_cache_size_ != 0)) return;
    if (on) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db_, "pragma cache_size", -1, &raw, nullptr) != SQLITE_OK) return;
      const SqliteStatement statement(raw);
      if (sqlite3_step(raw) != SQLITE_ROW) return;
      const int64_t size = sqlite3_column_int64(raw, 0);
      if (size == 0) return;
      kept_cache_size_ = size;
      const std::string smaller = "pragma cache_size=-" + std::to_string(kSinglePassCacheKib);
      sqlite3_exec(db_, smaller.c_str(), nullptr, nullptr, nullptr);
      return;
    }
    const std::string back = "pragma cache_size=" + std::to_string(kept_cache_size_);
    sqlite3_exec(db_, back.c_str(), nullptr, nullptr, nullptr);
    kept_cache_size_ = 0;
  }

  std::optional<std::string> DriverStateToken() const noexcept override {
    try {
      return token_;
    } catch (...) {
      return std::nullopt;
    }
  }

  void DriverJoinSnapshot(const std::string& exported_id) override {
    if (db_ == nullptr) ThrowNotOpen();
    if (owned_ == nullptr || sqlite3_get_autocommit(db_) == 0) {
      ThrowCannotShare(
          "only a connection the library opened joins a snapshot, outside a "
          "transaction of the host's");
    }
    const std::optional<FileIdentity> file = FileOf();
    ExportedSnapshots& exported = Exported();
    const std::lock_guard<std::mutex> lock(exported.mutex);
    const auto found = exported.open.find(exported_id);
    if (found == exported.open.end()) {
      throw CaughtError(error_number::kInvalidArgument, "SQLite",
                        "no snapshot of SQLite books is open under the id " + exported_id +
                            " in this process (the exporting snapshot may have ended)");
    }
    if (!file || *file != found->second) {
      throw CaughtError(error_number::kInvalidArgument, "SQLite",
                        "the snapshot " + exported_id + " reads other books");
    }
    sqlite3_busy_timeout(db_, 0);
    try {
      RunControl("begin deferred");
      try {
        RunControl("select count(*) from sqlite_master");
      } catch (const CaughtError&) {
        sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
        throw;
      }
    } catch (const CaughtError&) {
      sqlite3_busy_timeout(db_, kBusyTimeoutMs);
      throw;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    began_transaction_ = true;
    token_ = TokenOfState();
  }

  void DriverEndSnapshot() noexcept override {
    token_.reset();
    if (!exported_id_.empty()) {
      ExportedSnapshots& exported = Exported();
      const std::lock_guard<std::mutex> lock(exported.mutex);
      exported.open.erase(exported_id_);
      exported_id_.clear();
    }
    if (!began_transaction_) return;
    began_transaction_ = false;
    if (db_ == nullptr || sqlite3_get_autocommit(db_) != 0) return;
    if (sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
    }
  }

  // The open snapshot, for connections of this process to join: a read transaction of a
  // connection the driver opened, on a file in rollback-journal mode (see Snapshots above).
  std::string DriverExportSnapshot() override {
    if (owned_ == nullptr || !began_transaction_) {
      ThrowCannotShare("only a snapshot the library began on a connection it opened is shared");
    }
    const std::optional<FileIdentity> file = FileOf();
    if (!file) ThrowCannotShare("the books have no file");
    if (JournalMode() == "wal") {
      ThrowCannotShare(
          "the books are in WAL mode, where a reader does not hold back a writer's commit, and "
          "this SQLite is built without the functions that hand a reader's state to another "
          "connection (SQLITE_ENABLE_SNAPSHOT); read the whole report on one connection");
    }
    ExportedSnapshots& exported = Exported();
    const std::lock_guard<std::mutex> lock(exported.mutex);
    if (exported_id_.empty()) {
      char id[40];
      std::snprintf(id, sizeof id, "%llx-%llx", static_cast<unsigned long long>(file->second),
                    ++exported.exported);
      exported_id_ = id;
      exported.open.emplace(exported_id_, *file);
    }
    return exported_id_;
  }

  // The journal mode of the main database, in lower case ("" where it cannot be read).
  std::string JournalMode() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "pragma journal_mode", -1, &raw, nullptr) != SQLITE_OK) return "";
    const SqliteStatement statement(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return "";
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    std::string mode = text == nullptr ? "" : text;
    for (char& c : mode) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return mode;
  }

  [[noreturn]] static void ThrowCannotShare(const std::string& why) {
    throw CaughtError(error_number::kNotSupported, "SQLite",
                      "a snapshot of SQLite books cannot be shared here: " + why);
  }

  // Runs a statement of the snapshot's own (not one of the library's reads, so neither adapted
  // nor cached nor shown to the observer).
  void RunControl(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      ThrowLastError(db_, false, sql);
    }
  }

  // Runs the statement to its first row (or its end) and discards what it read.
  void ExecuteRaw(const std::string& sql) override {
    StatementLease statement = Prepare(sql);
    const int rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) ThrowLastError(db_, false);
  }

  // The compiled statement of `sql`: a kept one when the connection has it idle, else compiled
  // now. The library only reads, so a statement that would change the database is refused here,
  // also on a host's handle that was opened for writing. The statement is compiled as
  // AdaptForSqlite writes it (dates between "#", the exact sum), here, the one place every
  // statement passes; the cache and the messages know it by the library's own text.
  StatementLease Prepare(const std::string& sql) {
    if (db_ == nullptr) ThrowNotOpen();
    if (cache_ != nullptr) {
      if (SqliteStatement kept = cache_->Take(sql))
        return StatementLease(sql, std::move(kept), cache_);
    }
    if (sql.size() >= static_cast<size_t>(INT_MAX)) {
      throw CaughtError(error_number::kStatementError, "SQLite", "statement too long");
    }
    const std::string text = AdaptForSqlite(sql);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &raw, &tail);
    SqliteStatement statement(raw);
    if (rc != SQLITE_OK) ThrowLastError(db_, false);
    if (statement == nullptr) {
      throw CaughtError(error_number::kStatementError, "SQLite", "the statement is empty");
    }
    if (HoldsAnotherStatement(std::string_view(tail, text.data() + text.size() - tail))) {
      throw CaughtError(error_number::kStatementError, "SQLite",
                        "characters found after the end of the statement: " + sql);
    }
    if (sqlite3_stmt_readonly(statement.get()) == 0) {
      throw CaughtError(error_number::kStatementError, "SQLite",
                        "the statement would change the database, which is only read: " + sql);
    }
    return StatementLease(cache_ != nullptr ? sql : std::string(), std::move(statement), cache_);
  }

  // Whether what follows the first statement is more than blanks, semicolons and comments: one
  // call runs one statement, and the rest is refused rather than silently dropped.
  bool HoldsAnotherStatement(std::string_view rest) const {
    if (rest.find_first_not_of(" \t\r\n;") == std::string_view::npos) return false;
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &raw, nullptr);
    const SqliteStatement next(raw);
    return rc != SQLITE_OK || next != nullptr;
  }

  SqliteDatabase owned_;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // null on a host's handle
  bool began_transaction_ = false;         // the open snapshot is a transaction of ours
  std::optional<std::string> token_;       // of the open snapshot (TokenOfState)
  std::string exported_id_;                // under which the open snapshot is shared, if it is
  int64_t kept_cache_size_ = 0;            // the cache size to give back after a single pass
};

}  // namespace

// SQLite's memory statistics, which it keeps by default under one lock of the whole process that
// every allocation of every connection takes: with several connections reading at once (a
// group's books, a fill on several threads) the threads wait for each other there, and four
// books read at once took about as long as two read one after another. The statistics are turned
// off before SQLite starts, when the library is the first to start it; when the host has
// started SQLite already (or set its own configuration), the call is refused and the host's
// settings stand. Nothing the library reads depends on them.
void ConfigureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// Opens the file read-only, with a busy timeout so a writer's lock delays a figure rather than
// failing it, and reads the schema once so that a file that is no database fails here.
std::unique_ptr<Connection> OpenSqlite(const std::string& path, const ConnectionOptions& options) {
  ConfigureSqliteOnce();
  const std::string shown = "\"" + RedactConnectionString(path) + "\"";
  if (path.empty()) {
    throw CaughtError(error_number::kCannotOpen, "SQLite", "no database file is named");
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  SqliteDatabase db(raw);
  if (rc != SQLITE_OK) {
    if (db == nullptr)
      throw TranslateSqliteError(rc, sqlite3_errstr(rc), true, "cannot open " + shown);
    ThrowLastError(db.get(), true, "cannot open " + shown);
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  RegisterFunctions(db.get());
  ApplySqliteReadSettings(db.get(), SharedPageCacheKib(options.page_cache_sharers));
  if (sqlite3_exec(db.get(), "select 1 from sqlite_master limit 0", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    ThrowLastError(db.get(), true, "cannot read " + shown);
  }
  return std::make_unique<SqliteConnection>(std::move(db));
}

// Borrows the host's handle; only the exact sum is added to it, under its own name.
std::unique_ptr<Connection> WrapSqlite(sqlite3* db) {
  if (db == nullptr) {
    throw CaughtError(error_number::kCannotOpen, "SQLite", "no SQLite handle was given");
  }
  RegisterFunctions(db);
  return std::make_unique<SqliteConnection>(db);
}

}  // namespace tallyweave::data
