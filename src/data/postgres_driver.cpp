// The PostgreSQL driver: connections and cursors over libpq.
//
// Statements are adapted by AdaptForPostgres (postgres_dialect.h) and sent with PQexecParams
// without parameters, which takes exactly one statement, and results come back as text. Every
// session the driver runs on has standard_conforming_strings on, so that a value between single
// quotes with its quotes doubled is a literal and nothing else; a server or session without it
// is refused.
//
// Writes are kept out in two ways. Connections the driver opens itself start with
// default_transaction_read_only on, and each statement on them runs in a read-only transaction of
// its own all the same, which is then rolled back: BEGIN READ ONLY, the statement, ROLLBACK. A
// statement only reads, so there is nothing to commit, and the rollback undoes whatever a read-only
// transaction still lets through: a change of the session's defaults
// (set_config('default_transaction_read_only','off',false), SET SESSION CHARACTERISTICS), which
// would otherwise make the next statement writable, and large objects, which lo_from_bytea() and
// lo_create() write even in a read-only transaction. So no slip in quoting can write. A host's
// connection (WrapPostgres) stays as the host set it up: the driver changes none of its settings,
// and runs each statement in a read-only transaction of its own in the same way when the host has
// none open; inside the host's open transaction it runs the statement in a savepoint that is
// rolled back to after it, so that a failing statement (a missing year table, say) does not abort
// the host's transaction, and nothing the statement did stays in it.
//
// A snapshot (many statements reading one state of the books, see Connection::BeginSnapshot) is
// one REPEATABLE READ READ ONLY transaction, each statement inside it in a savepoint rolled back
// to in the same way, and the whole rolled back at its end.
//
// A transaction of one statement costs one round trip: libpq's pipeline mode sends BEGIN READ
// ONLY, the statement (with its preparation, see below) and ROLLBACK together and reads their
// results back in order. When the statement fails, the server skips what follows it up to the
// pipeline's end and leaves the transaction aborted; the driver then rolls it back, so the
// connection is idle after every statement. COPY is not possible in a pipeline (nor wanted: the
// library reads rows, not copy data) and is refused before anything is sent.
//
// On the connections it opens itself, the driver keeps the server's plan of a statement text
// that repeats: the first run of a text goes unnamed, as every statement on a host's connection
// does; the second prepares it under a name of the connection's own ("tw_1", "tw_2", ...) and
// later runs only execute that name. Only the parsed statement and its plan are kept, never a
// row: every run executes on the server and reads the rows as they are then, and the server
// itself plans a prepared statement again when a table it reads is changed or analyzed. So the
// library still keeps nothing of the books between evaluations; it saves the server the parsing
// and planning of the subject, carry-down and cash-subject reads that a report repeats cell by
// cell. A bounded number of texts is remembered, the least recently used leaving first (a
// prepared one is deallocated on the server as it leaves). A host's connection never gets a
// prepared statement from the driver: its statement names and server resources are the host's.
//
// A statement whose rows may be too many to hold (Connection::QueryStreamed: the lines behind a
// figure) runs as a server-side cursor in the same read-only transaction or savepoint, fetched a
// batch at a time and rolled back when read or let go of (see OpenStream), so that its memory
// does not grow with its rows.
//
// A session the driver opened itself that is lost is opened again with the same parameters on a
// later statement, with a delay between failed attempts (see ReopenIfLost); a host's connection
// is never opened again. Every setting above holds on a hot standby as well: its sessions are
// read-only anyway, and read-only transactions and prepared statements run there.
#include "data/postgres_driver.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/postgres_dialect.h"
#include "data/postgres_handle.h"
#include "data/recent_texts.h"
#include "data/statement_text.h"

namespace tallyweave::data {

namespace {

constexpr const char* kSource = "PostgreSQL";
constexpr const char* kReadOnlyOption = "-c default_transaction_read_only=on";
// Seconds that opening a connection may take when neither the string nor PGCONNECT_TIMEOUT says.
constexpr const char* kDefaultConnectTimeout = "10";
constexpr const char* kSavepoint = "tallyweave_statement";
constexpr const char* kStreamCursor = "tw_lines";

// How many texts an owned connection keeps prepared, and how many texts seen once it remembers
// so as to know a repeat when it comes.
constexpr size_t kPreparedLimit = 256;
constexpr size_t kSeenOnceLimit = 1024;

// The delay before a lost session of the driver's own is opened again after a failed attempt:
// the first, doubled after each further failure up to the last.
// What a snapshot of the library's own reads before and as its first statement, for its state
// token (TokenOf).
constexpr const char* kPositions =
    "select pg_last_wal_receive_lsn()::text,pg_last_wal_replay_lsn()::text";
constexpr const char* kTakeState =
    "select txid_current_snapshot()::text,pg_is_in_recovery(),pg_last_wal_replay_lsn()::text";

constexpr std::chrono::milliseconds kFirstReopenDelay{100};
constexpr std::chrono::milliseconds kLastReopenDelay{5000};

// Type OIDs of the built-in types read as something other than text (pg_type.dat).
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

using ConnPtr = PgConnHandle;
using ResultPtr = PgResultHandle;

// Where an error arose: opening a connection, running a statement, or a statement on a
// connection that has been lost.
enum class Stage { kConnect, kStatement, kConnectionLost };

// Turns what libpq or the server reported into the library's error: the number callers test,
// and a description that keeps the server's own text and SQLSTATE.
//
// The numbers:
//   0x80040E37  a missing object in the sense of "this year's books (or this code table) are not
//               there": 42P01 undefined_table, and 3F000 invalid_schema_name (a table named in a
//               schema that does not exist). A missing column (42703), function (42883) or type
//               (42704) is a fault of the statement or the database design, not an absent year,
//               and is shown as an ordinary error.
//   0x80004005  the database cannot be opened or is no longer reachable: every failure to
//               connect, class 08 (connection exception), 57P01-57P03 (the server shutting down
//               or not accepting connections) and a connection lost during a statement.
//   0x80040E14  any other failing statement, as for the other drivers.
CaughtError TranslateError(Stage stage, std::string_view sqlstate, std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  std::string description(message);
  if (!sqlstate.empty()) description += " (SQLSTATE " + std::string(sqlstate) + ")";

  int32_t number = error_number::kStatementError;
  if (stage != Stage::kStatement) {
    number = error_number::kCannotOpen;
  } else if (sqlstate == "42P01" || sqlstate == "3F000") {
    number = error_number::kNoSuchObject;
  } else if (sqlstate.substr(0, 2) == "08" || sqlstate == "57P01" || sqlstate == "57P02" ||
             sqlstate == "57P03") {
    number = error_number::kCannotOpen;
  }
  return CaughtError(number, kSource, std::move(description));
}

// Replaces every occurrence of `secret` in `text` by "***".
std::string Redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// libpq's complaint about a connection string quotes the part it could not read, which may be
// a password: every quoted part is left out.
std::string WithoutQuotedParts(std::string_view message) {
  std::string out;
  bool quoted = false;
  for (const char c : message) {
    if (c == '"') {
      if (!quoted) out += "\"...\"";
      quoted = !quoted;
    } else if (!quoted) {
      out.push_back(c);
    }
  }
  return out;
}

// The server's error of a failed result: its primary message and SQLSTATE.
CaughtError ResultError(PGconn* conn, const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = primary ? primary : (result ? PQresultErrorMessage(result) : "");
  if (message.empty()) message = PQerrorMessage(conn);
  if (message.empty()) message = "the statement failed";
  const bool lost = PQstatus(conn) != CONNECTION_OK;
  return TranslateError(lost && state == nullptr ? Stage::kConnectionLost : Stage::kStatement,
                        state ? state : "", message);
}

// Refuses a session on which doubling single quotes would not be the whole of quoting, or whose
// text would not reach the server as UTF-8.
void CheckSession(PGconn* conn) {
  const char* conforming = PQparameterStatus(conn, "standard_conforming_strings");
  if (conforming == nullptr || std::strcmp(conforming, "on") != 0) {
    throw TranslateError(Stage::kConnect, "",
                         "the session has standard_conforming_strings off; the library needs it "
                         "on, so that backslashes in literals are plain characters");
  }
  const char* encoding = PQparameterStatus(conn, "client_encoding");
  if (encoding == nullptr ||
      (std::strcmp(encoding, "UTF8") != 0 && std::strcmp(encoding, "SQL_ASCII") != 0)) {
    throw TranslateError(Stage::kConnect, "",
                         std::string("the session's client_encoding is ") +
                             (encoding ? encoding : "unknown") +
                             "; the library sends and reads UTF-8 text (UTF8)");
  }
}

// Refuses target_session_attrs=read-write before connecting. libpq takes a session for
// read-write when its default_transaction_read_only is off, and the driver starts every session
// of its own with it on, so no server, primary or not, would ever be accepted; libpq would try
// every host and fail with "session is read-only". The primary is what such a string means to
// reach, and target_session_attrs=primary reaches it.
void RefuseReadWriteTarget(const char* target_session_attrs) {
  if (target_session_attrs == nullptr || std::strcmp(target_session_attrs, "read-write") != 0) {
    return;
  }
  throw TranslateError(Stage::kConnect, "",
                       "target_session_attrs=read-write cannot hold on the library's sessions, "
                       "which are read-only by design (default_transaction_read_only=on); to "
                       "reach the primary of a cluster, use target_session_attrs=primary");
}

// What the driver hands libpq to open a session of its own: the string's options and the
// driver's additions, kept by the connection so that it can open the same session again.
struct ConnectParameters {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  std::string password;  // to keep out of libpq's complaints
};

// The libpq options of `conninfo` with read-only transactions and UTF-8 text added, and a bound
// on the time opening may take. Refuses a string libpq cannot read, and target_session_attrs
// read-write, which can never hold on the driver's read-only sessions (RefuseReadWriteTarget).
// Several hosts and ports ("host=a,b port=5432,5433", "postgresql://a:5432,b:5433/books") and
// the other values of target_session_attrs reach libpq as written.
ConnectParameters ReadConnectParameters(const std::string& conninfo) {
  char* parse_error = nullptr;
  PgConninfoHandle options(PQconninfoParse(conninfo.c_str(), &parse_error));
  if (!options) {
    std::string message = parse_error ? parse_error : "out of memory";
    PQfreemem(parse_error);
    throw TranslateError(
        Stage::kConnect, "",
        "the PostgreSQL connection string cannot be read: " + WithoutQuotedParts(message));
  }

  ConnectParameters parameters;
  std::vector<std::string>& keywords = parameters.keywords;
  std::vector<std::string>& values = parameters.values;
  std::string session_options;
  bool timeout_given = std::getenv("PGCONNECT_TIMEOUT") != nullptr;
  const char* target_session_attrs = std::getenv("PGTARGETSESSIONATTRS");
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string keyword = option->keyword;
    if (keyword == "connect_timeout") timeout_given = true;
    if (keyword == "target_session_attrs") target_session_attrs = option->val;
    if (keyword == "options") {
      session_options = option->val;
      continue;
    }
    if (keyword == "client_encoding") continue;
    if (keyword == "password") parameters.password = option->val;
    keywords.push_back(keyword);
    values.push_back(option->val);
  }
  RefuseReadWriteTarget(target_session_attrs);
  keywords.push_back("options");
  // Giving "options" hides PGOPTIONS from libpq, so its value is carried over here.
  if (session_options.empty()) {
    if (const char* env = std::getenv("PGOPTIONS")) session_options = env;
  }
  values.push_back(session_options.empty() ? kReadOnlyOption
                                           : session_options + " " + kReadOnlyOption);
  keywords.push_back("client_encoding");
  values.push_back("UTF8");
  keywords.push_back("fallback_application_name");
  values.push_back("tallyweave");
  // libpq waits for ever on a server that accepts and never answers; a report must not.
  if (!timeout_given) {
    keywords.push_back("connect_timeout");
    values.push_back(kDefaultConnectTimeout);
  }
  return parameters;
}

// Opens a session with `parameters` and refuses one without standard_conforming_strings or not
// started read-only.
ConnPtr Connect(const ConnectParameters& parameters) {
  std::vector<const char*> keyword_ptrs;
  std::vector<const char*> value_ptrs;
  for (size_t i = 0; i < parameters.keywords.size(); ++i) {
    keyword_ptrs.push_back(parameters.keywords[i].c_str());
    value_ptrs.push_back(parameters.values[i].c_str());
  }
  keyword_ptrs.push_back(nullptr);
  value_ptrs.push_back(nullptr);

  ConnPtr conn(PQconnectdbParams(keyword_ptrs.data(), value_ptrs.data(), 0));
  if (!conn) throw TranslateError(Stage::kConnect, "", "out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw TranslateError(Stage::kConnect, "",
                         Redact(PQerrorMessage(conn.get()), parameters.password));
  }
  // libpq's default notice processor writes the server's notices to the process's standard
  // error ("WARNING: terminating connection due to immediate shutdown command"), which is the
  // host's; what matters of them reaches the host as the failing statement's error.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  CheckSession(conn.get());
  const char* read_only = PQparameterStatus(conn.get(), "default_transaction_read_only");
  if (read_only != nullptr && std::strcmp(read_only, "on") != 0) {
    throw TranslateError(Stage::kConnect, "",
                         "the server did not start the session read-only (are the connection's "
                         "options passed on?)");
  }
  return conn;
}

// The value of one field, by the column's type: integers, floating point, exact decimals and
// yes/no as such, everything else (dates and times included) as the text the server gives.
Variant FieldValue(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return Variant::Null();
  const char* text = PQgetvalue(result, row, column);
  const std::string_view value(text, static_cast<size_t>(PQgetlength(result, row, column)));
  const auto integer = [&value]() -> std::optional<int64_t> {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
  };
  const auto real = [&value]() -> std::optional<double> {
    double d = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return d;
  };
  switch (PQftype(result, column)) {
    case kBoolOid:
      return Variant(value == "t");
    case kInt2Oid:
      if (const auto n = integer()) return Variant(static_cast<int16_t>(*n));
      break;
    case kInt4Oid:
      if (const auto n = integer()) return Variant(static_cast<int32_t>(*n));
      break;
    case kInt8Oid:
    case kOidOid:
      if (const auto n = integer()) return Variant(*n);
      break;
    case kFloat4Oid:
    case kFloat8Oid:
      if (const auto d = real()) return Variant(*d);
      break;
    case kNumericOid:
      // NaN and the infinities are no decimal numbers; they come as doubles.
      if (value.find_first_of("NI") != std::string_view::npos) {
        if (const auto d = real()) return Variant(*d);
        break;
      }
      return Variant::Decimal(std::string(value));
    default:
      break;
  }
  return Variant(std::string(value));
}

// The rows of one result, held whole by libpq and freed with the cursor. A cursor that reads its
// statement in batches (PostgresStreamCursor) takes each next batch in FetchMore.
class PostgresCursor : public Cursor {
 public:
  explicit PostgresCursor(ResultPtr result)
      : result_(std::move(result)), rows_(PQntuples(result_.get())) {}

  bool Next() override {
    if (row_ < rows_) ++row_;
    if (row_ >= rows_ && FetchMore()) row_ = 0;
    return row_ < rows_;
  }
  int ColumnCount() const override { return PQnfields(result_.get()); }
  std::string ColumnName(int index) const override {
    const char* name = PQfname(result_.get(), index);
    return name ? name : "";
  }
  Variant Value(int index) const override {
    if (row_ < 0 || row_ >= rows_) {
      throw CaughtError(error_number::kNoCurrentRecord, kSource, "there is no current row");
    }
    if (index < 0 || index >= ColumnCount()) {
      throw CaughtError(error_number::kItemNotFound, kSource,
                        "there is no column " + std::to_string(index));
    }
    return FieldValue(result_.get(), row_, index);
  }

 protected:
  // Takes the next rows of the statement in place of the rows read; false when there are none.
  // A whole result has none.
  virtual bool FetchMore() { return false; }
  // Replaces the rows with a batch; the current row is then the batch's first.
  void TakeBatch(ResultPtr batch) {
    result_ = std::move(batch);
    rows_ = PQntuples(result_.get());
  }
  int rows() const { return rows_; }

 private:
  ResultPtr result_;
  int rows_;
  int row_ = -1;
};

// Whether a statement text is a COPY: its first word, after blanks, comments and opening
// parentheses, is "copy" in any letter case.
bool IsCopyStatement(std::string_view sql) {
  StatementScanner scanner(sql, SqlLexicon::kPostgres);
  while (!scanner.AtEnd()) {
    const Token token = scanner.Next();
    if (token.kind == TokenKind::kSpace || token.kind == TokenKind::kComment || token.text == "(") {
      continue;
    }
    if (token.kind != TokenKind::kWord || token.text.size() != 4) return false;
    std::string word(token.text);
    for (char& c : word) c = static_cast<char>(c | 0x20);
    return word == "copy";
  }
  return false;
}

// One command of a statement's pipeline: the statement sent unnamed, its preparation under a
// name, or the execution of a statement prepared under a name.
struct PipelineCommand {
  enum class Kind { kQuery, kPrepare, kExecutePrepared };
  Kind kind;
  const std::string* sql;  // kQuery, kPrepare
  std::string name;        // kPrepare, kExecutePrepared
};

// Whether a prepared statement failed only because the server's copy of it no longer fits (a
// table it reads changed its columns' types) or is gone (deallocated behind the driver's back),
// so that the same text run unprepared may well succeed.
bool PlanNoLongerFits(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr && (std::strcmp(state, "0A000") == 0 || std::strcmp(state, "26000") == 0);
}

// How a statement is sent: in a read-only transaction of its own that is rolled back after it,
// in a savepoint of the open transaction that is rolled back after it, or as it is.
enum class Transaction { kReadOnlyOfItsOwn, kInSavepoint, kNone };

// One libpq connection, owned (opened by the driver, closed with the object) or borrowed from a
// host (never closed). Belongs to the thread that uses it, as libpq connections do.
class PostgresConnection : public Connection {
 public:
  // A connection the driver opened and owns, with what it was opened with, to open it again.
  PostgresConnection(ConnPtr owned, ConnectParameters parameters)
      : conn_(owned.get()),
        owned_(std::move(owned)),
        parameters_(std::move(parameters)),
        seen_once_(kSeenOnceLimit),
        prepared_(kPreparedLimit) {}
  // A host's connection, used and never closed.
  explicit PostgresConnection(PGconn* borrowed) : conn_(borrowed), seen_once_(0), prepared_(0) {}

  bool IsOpen() const override { return conn_ != nullptr; }
  // Ends an owned session, and with it every statement prepared on it; a closed connection is
  // never opened again.
  void Close() override {
    EndStream(stream_number_);
    if (InSnapshot()) {
      DriverEndSnapshot();
      ForgetSnapshot();
    }
    owned_.reset();
    conn_ = nullptr;
    seen_once_.Clear();
    prepared_.Clear();
    lost_ = false;
  }
  std::string_view driver_name() const override { return "postgresql"; }

  // Runs a statement and hands its rows to a cursor; the Recordset reports it.
  std::unique_ptr<Cursor> Query(const std::string& sql) override {
    return std::make_unique<PostgresCursor>(RunOnLiveSession(sql));
  }

  std::unique_ptr<Cursor> QueryStreamed(const std::string& sql) override;

 private:
  friend class PostgresStreamCursor;

  // ---- Streamed statements ----
  //
  // A statement whose rows may be too many to hold (Connection::QueryStreamed) runs as a
  // server-side cursor, read in batches with FETCH, inside the same transaction a statement of
  // its own gets: a read-only transaction of its own, or a savepoint of a snapshot's or the
  // host's transaction. The cursor's transaction stays open while the rows are read and is rolled
  // back (or rolled back to) when the last batch has come or the reader ends early; the rollback
  // closes the cursor and undoes whatever the statement did to the session, as for any
  // statement. cursor_tuple_fraction is 1 inside, so that the server plans the statement for all
  // its rows, as it does the same text run whole. One stream is open at a time; a second one, and
  // a statement on a host's connection whose transaction has failed, runs whole (Query). Other
  // statements run while a stream is open go into a savepoint of its transaction.

  // Opens the stream of a statement and gives its first batch; nothing is left open when it
  // throws. The failure is noted as a statement's is.
  ResultPtr OpenStream(const std::string& sql, Transaction transaction) {
    const std::string adapted = AdaptedStatement(sql);
    const std::string begin = transaction == Transaction::kReadOnlyOfItsOwn
                                  ? std::string("BEGIN READ ONLY")
                                  : std::string("SAVEPOINT ") + kSavepoint;
    const std::string plan_for_all = "SET LOCAL cursor_tuple_fraction = 1";
    const std::string declare =
        std::string("DECLARE ") + kStreamCursor + " NO SCROLL CURSOR FOR " + adapted;
    const std::string fetch = FetchText();
    try {
      if (spanning_transaction_) RequireSnapshotTransaction();
      stream_transaction_ = transaction;
      ++stream_number_;
      std::vector<ResultPtr> results;
      try {
        results = Pipeline({{PipelineCommand::Kind::kQuery, &begin, {}},
                            {PipelineCommand::Kind::kQuery, &plan_for_all, {}},
                            {PipelineCommand::Kind::kQuery, &declare, {}},
                            {PipelineCommand::Kind::kQuery, &fetch, {}}},
                           Transaction::kNone);
      } catch (const CaughtError&) {
        // Only a transaction of its own can be known to be open; a savepoint may not be set.
        stream_open_ = transaction == Transaction::kReadOnlyOfItsOwn;
        EndStream(stream_number_);
        throw;
      }
      const bool begun = results[0] && PQresultStatus(results[0].get()) == PGRES_COMMAND_OK;
      try {
        for (ResultPtr& result : results) result = Checked(std::move(result));
      } catch (const CaughtError&) {
        stream_open_ = transaction == Transaction::kReadOnlyOfItsOwn || begun;
        EndStream(stream_number_);
        throw;
      }
      stream_open_ = true;
      NoteConnectionWorks();
      return std::move(results.back());
    } catch (const CaughtError& error) {
      NoteFailure(error);
      throw;
    }
  }

  // The next batch of the open stream.
  ResultPtr FetchStream() {
    try {
      if (conn_ == nullptr) ThrowNotOpen();
      ResultPtr batch = Send(FetchText(), Transaction::kNone);
      NoteConnectionWorks();
      return batch;
    } catch (const CaughtError& error) {
      NoteFailure(error);
      throw;
    }
  }

  std::string FetchText() const {
    return "FETCH FORWARD " + std::to_string(stream_batch_rows()) + " FROM " + kStreamCursor;
  }

  // Ends the open stream: its transaction of its own is rolled back, its savepoint rolled back to
  // and released (either closes the server's cursor). Never throws; ending a stream that has
  // ended already (one of an earlier number, when a later one is open) does nothing.
  void EndStream(uint64_t number) noexcept {
    if (!stream_open_ || number != stream_number_) return;
    stream_open_ = false;
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return;
    if (stream_transaction_ == Transaction::kReadOnlyOfItsOwn) {
      if (PQtransactionStatus(conn_) != PQTRANS_IDLE) CommandIgnoringErrors("ROLLBACK");
      return;
    }
    CommandIgnoringErrors(std::string("ROLLBACK TO SAVEPOINT ") + kSavepoint +
                          "; RELEASE SAVEPOINT " + kSavepoint);
  }

  // Runs a statement for its effect (the year-table probe).
  void ExecuteRaw(const std::string& sql) override { RunOnLiveSession(sql); }

  // ---- Sessions lost and opened again ----
  //
  // A session of the driver's own that is lost (the server restarted or failed over, the
  // network cut it) is opened again with the same parameters, so that a long-running host reads
  // again once the server is back: libpq chooses among the hosts of the string afresh, so a
  // multi-host string follows a failover. The statement that finds the session lost fails as
  // any statement does (its figure gives the warning and what it has so far); the next one
  // opens a new session first. A session whose server closed it while it was idle is seen as
  // lost before the next statement is sent, so that statement runs on the new session. Plans
  // kept on the old session are forgotten with it. A host's connection is never opened again:
  // it is the host's, and so is reopening it.

  // Runs a statement (Run) on the session, an owned one opened again first when it has been
  // lost, and notes a statement that failed because the connection failed: the owned session is
  // then marked lost, and every connection counts the failure (NoteConnectionFailure), so that a
  // whole report can tell it from a figure that failed on its own. The begin of a snapshot is
  // noted the same way.
  ResultPtr RunOnLiveSession(const std::string& sql) {
    try {
      if (owned_) ReopenIfLost();
      ResultPtr result = Run(sql);
      NoteConnectionWorks();
      return result;
    } catch (const CaughtError& error) {
      NoteFailure(error);
      throw;
    }
  }

  // Notes what a failed statement (or the begin of a snapshot) says of the connection.
  void NoteFailure(const CaughtError& error) {
    if (IsConnectionFailure(error)) {
      if (owned_) lost_ = true;
      NoteConnectionFailure(error);
    } else {
      NoteConnectionWorks();
    }
  }

  // Whether a statement's error means that the connection failed rather than the statement:
  // 0x80004005, which TranslateError gives a statement only for class 08, 57P01-57P03 and a
  // connection lost under it (and which a failed attempt to open a lost session again carries),
  // or a session that libpq no longer holds open. A closed connection is no failure of its own.
  bool IsConnectionFailure(const CaughtError& error) const {
    if (conn_ == nullptr) return false;
    return error.Number == error_number::kCannotOpen || PQstatus(conn_) != CONNECTION_OK;
  }

  // Whether the session's server closed it while it was idle. An idle session of the driver's
  // own is sent nothing, unless the server ends it: then its last words and the end of the
  // connection wait on the socket. Reading them without waiting lets libpq see the end (the
  // second read meets it); anything else read is parsed with the next statement's results.
  bool ClosedWhileIdle() {
    PQconsumeInput(conn_);
    PQconsumeInput(conn_);
    return PQstatus(conn_) != CONNECTION_OK;
  }

  // Opens a lost session again, when the schedule lets it: at once after the loss, then not
  // before the delay that the last failed attempt set. A statement that comes before then fails
  // at once with the error of the last attempt, so that a server or a network that is gone
  // costs a report one attempt per delay instead of one connect timeout per cell. Inside a
  // transaction that spans statements the lost session stays as it is, and the statements fail
  // until the transaction ends: a new session would read other data than the ones before it.
  void ReopenIfLost() {
    if (!lost_ && !ClosedWhileIdle()) return;
    lost_ = true;
    if (stream_open_) {
      throw TranslateError(Stage::kConnectionLost, "",
                           "the connection to the server was lost while a statement's rows "
                           "were being read");
    }
    if (spanning_transaction_) {
      throw TranslateError(Stage::kConnectionLost, "",
                           "the connection to the server was lost inside a snapshot; a new "
                           "session would read other data, so every statement fails until the "
                           "snapshot is ended (the first statement after it connects again)");
    }
    if (std::chrono::steady_clock::now() < next_reopen_) throw last_reopen_error_;
    try {
      owned_ = Connect(parameters_);
    } catch (const CaughtError& error) {
      last_reopen_error_ = error;
      next_reopen_ = std::chrono::steady_clock::now() + reopen_delay_;
      reopen_delay_ = std::min(reopen_delay_ * 2, kLastReopenDelay);
      throw;
    }
    conn_ = owned_.get();
    ++sessions_;
    standby_ = false;
    seen_once_.Clear();
    prepared_.Clear();
    lost_ = false;
    next_reopen_ = {};
    reopen_delay_ = kFirstReopenDelay;
  }

  // ---- Snapshots ----
  //
  // A snapshot is a REPEATABLE READ READ ONLY transaction that spans the statements between
  // BeginSnapshot and EndSnapshot (spanning_transaction_), its state taken at once by a first
  // statement, and ended by a rollback; each statement inside runs in a savepoint (Run). On a
  // host's connection with a transaction of the host's open, that transaction is the snapshot,
  // at the host's isolation level, and nothing is begun or ended (hosts_transaction_). A joined
  // snapshot is the same transaction with the state another session exported.

  void DriverBeginSnapshot() override {
    try {
      BeginSpanningTransaction(nullptr);
    } catch (const CaughtError& error) {
      NoteFailure(error);
      throw;
    }
  }

  // A worker that cannot join leaves its share to the report's own connection, so its failure
  // to join is no failure of the report and is not counted.
  void DriverJoinSnapshot(const std::string& exported_id) override {
    BeginSpanningTransaction(&exported_id);
  }

  void DriverEndSnapshot() noexcept override {
    hosts_transaction_ = false;
    token_.reset();
    if (!spanning_transaction_) return;
    spanning_transaction_ = false;
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK &&
        PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      CommandIgnoringErrors("ROLLBACK");
    }
  }

  // pg_export_snapshot cannot run in a savepoint, so it runs in the snapshot's transaction
  // itself; should it fail, that transaction is aborted and every statement fails until
  // EndSnapshot. A host's own transaction is not shared: its isolation level may take a new
  // state for every statement, and its uncommitted changes are seen by it alone.
  std::string DriverExportSnapshot() override {
    if (conn_ == nullptr) ThrowNotOpen();
    if (hosts_transaction_) {
      throw CaughtError(error_number::kNotSupported, kSource,
                        "the snapshot is the host's own transaction, which is not shared with "
                        "other connections; read the whole report on this connection");
    }
    if (owned_) ReopenIfLost();  // a lost session fails here, as the snapshot holds one
    ResultPtr result = Send("select pg_export_snapshot()", Transaction::kNone);
    if (PQntuples(result.get()) != 1 || PQnfields(result.get()) != 1) {
      throw TranslateError(Stage::kStatement, "", "pg_export_snapshot() gave no id");
    }
    return PQgetvalue(result.get(), 0, 0);
  }

  // Begins the snapshot's transaction and takes its state: SET TRANSACTION SNAPSHOT with the
  // id given (checked by data::Connection to be hex digits and dashes only), else a first
  // statement. A lost session of the driver's own is opened again first. Nothing is left open
  // when it fails.
  void BeginSpanningTransaction(const std::string* exported_id) {
    if (conn_ == nullptr) ThrowNotOpen();
    if (stream_open_) {
      throw TranslateError(Stage::kStatement, "",
                           "a snapshot cannot begin while a statement's rows are being read");
    }
    if (owned_) ReopenIfLost();
    if (!owned_) {
      switch (PQtransactionStatus(conn_)) {
        case PQTRANS_IDLE:
          break;
        case PQTRANS_INTRANS:
          if (exported_id == nullptr) {
            hosts_transaction_ = true;
            return;
          }
          throw TranslateError(Stage::kStatement, "",
                               "the host's transaction is open on this connection; a shared "
                               "snapshot can only be joined on a connection without one");
        case PQTRANS_INERROR:
          throw TranslateError(Stage::kStatement, "",
                               "the host's transaction on this connection has failed; it must "
                               "be rolled back before a snapshot can be begun");
        default:
          throw TranslateError(Stage::kConnectionLost, "", PQerrorMessage(conn_));
      }
    }
    const std::string begin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
    const std::string take = exported_id != nullptr
                                 ? "SET TRANSACTION SNAPSHOT '" + *exported_id + "'"
                                 : std::string(kTakeState);
    try {
      // On a standby the positions of its WAL are read before the transaction, in a round trip
      // of its own (a pipeline would run them in the transaction's implicit block).
      ResultPtr positions;
      if (exported_id == nullptr && standby_) {
        positions = Checked(Send(kPositions, Transaction::kNone));
      }
      std::vector<ResultPtr> results = Pipeline(
          {{PipelineCommand::Kind::kQuery, &begin, {}}, {PipelineCommand::Kind::kQuery, &take, {}}},
          Transaction::kNone);
      for (ResultPtr& result : results) result = Checked(std::move(result));
      token_ =
          exported_id == nullptr ? TokenOf(positions.get(), results.back().get()) : std::nullopt;
    } catch (const CaughtError&) {
      if (PQstatus(conn_) != CONNECTION_OK) {
        if (owned_) lost_ = true;
      } else if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
        CommandIgnoringErrors("ROLLBACK");
      }
      throw;
    }
    spanning_transaction_ = true;
  }

  // The state a snapshot of the library's own reads. On a primary, the snapshot itself
  // (txid_current_snapshot: xmin, xmax and every transaction in progress): two snapshots that
  // show the same see the same commits, for a commit removes its transaction from those in
  // progress or moves xmax past it, and each statement of a REPEATABLE READ transaction reads
  // with the snapshot its first statement took, which is the one named here. On a standby, whose
  // snapshots do not list the transactions in progress, the position up to which it has received
  // the primary's WAL, read just before the transaction, and only where it has replayed all of
  // it then (its replay position is the same): everything received was visible when the snapshot
  // was taken, and a standby replays nothing it has not received, so while the position stands
  // still no commit can become visible. The session's number goes with either, as another
  // session (after a failover) is another server. A session knows that it is on a standby from
  // its first snapshot on, which therefore has no token there.
  std::optional<std::string> TokenOf(PGresult* before, PGresult* inside) {
    if (PQntuples(inside) != 1 || PQnfields(inside) != 3) return std::nullopt;
    const std::string snapshot = PQgetvalue(inside, 0, 0);
    standby_ = std::string_view(PQgetvalue(inside, 0, 1)) == "t";
    if (!standby_) return "postgresql " + std::to_string(sessions_) + " " + snapshot;
    if (before == nullptr || PQntuples(before) != 1 || PQnfields(before) != 2 ||
        PQgetisnull(before, 0, 0) != 0 || PQgetisnull(before, 0, 1) != 0) {
      return std::nullopt;
    }
    const std::string received = PQgetvalue(before, 0, 0);
    if (received.empty() || received != PQgetvalue(before, 0, 1)) return std::nullopt;
    return "postgresql standby " + std::to_string(sessions_) + " received " + received;
  }

  std::optional<std::string> DriverStateToken() const noexcept override {
    if (hosts_transaction_ || !spanning_transaction_) return std::nullopt;
    try {
      return token_;
    } catch (...) {
      return std::nullopt;
    }
  }

  // Runs one statement in the dialect of the library and gives its result.
  //
  // Outside a transaction every statement runs in a read-only transaction of its own that is
  // rolled back. Inside one (a snapshot of the library's, or the host's own transaction) it
  // runs in a savepoint that is rolled back after it, whether it succeeded or not: a failing
  // statement does not abort the transaction, and nothing a statement did to the session (a
  // set_config(..., false), a large object) reaches the next one, as it would when the savepoint
  // were released. On the driver's own connection the plans of repeated texts are kept.
  ResultPtr Run(const std::string& sql) {
    const std::string adapted = AdaptedStatement(sql);
    if (!spanning_transaction_) {
      if (owned_) {
        return SendReusingPlans(
            adapted, stream_open_ ? Transaction::kInSavepoint : Transaction::kReadOnlyOfItsOwn);
      }
      return Send(adapted, HostsStatementTransaction());
    }
    RequireSnapshotTransaction();
    ResultPtr result = owned_ ? SendReusingPlans(adapted, Transaction::kInSavepoint)
                              : Send(adapted, Transaction::kInSavepoint);
    RequireSnapshotTransaction();
    return result;
  }

  // A statement in the server's dialect; COPY, which is not read, is refused.
  std::string AdaptedStatement(const std::string& sql) const {
    if (conn_ == nullptr) ThrowNotOpen();
    std::string adapted = AdaptForPostgres(sql);
    if (IsCopyStatement(adapted)) {
      throw TranslateError(Stage::kStatement, "", "COPY statements are not read by the library");
    }
    return adapted;
  }

  // Fails a statement of a snapshot whose transaction is no longer open: a statement of
  // transaction control (COMMIT, ROLLBACK) ended it, and what follows would read the books as
  // they are now. Every statement fails so until EndSnapshot.
  void RequireSnapshotTransaction() const {
    if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
    throw TranslateError(Stage::kStatement, "",
                         "the snapshot's transaction was ended by a statement; every statement "
                         "fails until the snapshot is ended");
  }

  // How a statement runs on a host's connection, by the state the host left it in: in a
  // transaction of its own when idle, in a savepoint inside the host's transaction, and as it is
  // in a failed transaction of the host's or on a lost connection (the server answers).
  Transaction HostsStatementTransaction() const {
    switch (PQtransactionStatus(conn_)) {
      case PQTRANS_IDLE:
        return Transaction::kReadOnlyOfItsOwn;
      case PQTRANS_INTRANS:
        return Transaction::kInSavepoint;
      default:
        return Transaction::kNone;
    }
  }

  // Sends one statement of an owned connection: unnamed the first time its text is seen, then
  // prepared once and executed by name, so that the server parses and plans a repeated text only
  // once. A text whose run fails is forgotten, and starts afresh when it comes again.
  ResultPtr SendReusingPlans(const std::string& sql, Transaction transaction) {
    if (const uint64_t* number = prepared_.Find(sql)) {
      return SendPrepared(sql, *number, transaction);
    }
    if (!seen_once_.Remove(sql)) return SendFirstSight(sql, transaction);

    // The second sight: prepare it under a new name, in the same round trip as its run. Should
    // the preparation fail, the text runs unnamed and that run's outcome (its rows, or its
    // error) is the statement's.
    const uint64_t number = ++last_statement_number_;
    const std::string name = StatementName(number);
    std::vector<ResultPtr> results =
        Pipeline({{PipelineCommand::Kind::kPrepare, &sql, name},
                  {PipelineCommand::Kind::kExecutePrepared, nullptr, name}},
                 transaction);
    if (!results[0] || PQresultStatus(results[0].get()) != PGRES_COMMAND_OK) {
      return SendFirstSight(sql, transaction);
    }
    if (const std::optional<uint64_t> evicted = prepared_.Add(sql, number)) Deallocate(*evicted);
    return PreparedOutcome(sql, std::move(results[1]), transaction);
  }

  // Executes the prepared statement of a text.
  ResultPtr SendPrepared(const std::string& sql, uint64_t number, Transaction transaction) {
    std::vector<ResultPtr> results = Pipeline(
        {{PipelineCommand::Kind::kExecutePrepared, nullptr, StatementName(number)}}, transaction);
    return PreparedOutcome(sql, std::move(results[0]), transaction);
  }

  // The outcome of a prepared statement's run. When the server's copy no longer fits the tables
  // or is gone, the text is forgotten and run unnamed once instead; any other failure forgets it
  // and is the statement's error.
  ResultPtr PreparedOutcome(const std::string& sql, ResultPtr result, Transaction transaction) {
    if (PlanNoLongerFits(result.get())) {
      Forget(sql);
      return SendFirstSight(sql, transaction);
    }
    try {
      return Checked(std::move(result));
    } catch (const CaughtError&) {
      Forget(sql);
      throw;
    }
  }

  // Runs a text unnamed and, when it succeeds, remembers that it has been seen once.
  ResultPtr SendFirstSight(const std::string& sql, Transaction transaction) {
    ResultPtr result = Send(sql, transaction);
    seen_once_.Add(sql, true);
    return result;
  }

  // Forgets a prepared text and frees its statement on the server.
  void Forget(const std::string& sql) {
    if (const std::optional<uint64_t> number = prepared_.Remove(sql)) Deallocate(*number);
  }

  // Frees a prepared statement on the server. A failure leaves nothing to do: the name is never
  // used again, and the statement goes with the session. Inside a snapshot it runs in a
  // savepoint, so that its failure (a statement the server no longer has) cannot abort the
  // snapshot; freeing is not transactional, so the rollback to the savepoint keeps it freed.
  void Deallocate(uint64_t number) {
    const std::string sql = "DEALLOCATE \"" + StatementName(number) + "\"";
    if (!spanning_transaction_ && !stream_open_) {
      CommandIgnoringErrors(sql);
      return;
    }
    try {
      Send(sql, Transaction::kInSavepoint);
    } catch (const CaughtError&) {
    }
  }

  static std::string StatementName(uint64_t number) { return "tw_" + std::to_string(number); }

  // Sends one statement unnamed and gives its result, or throws the server's error.
  ResultPtr Send(const std::string& sql, Transaction transaction) {
    if (transaction == Transaction::kNone) {
      return Checked(
          ResultPtr(PQexecParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)));
    }
    return Checked(
        std::move(Pipeline({{PipelineCommand::Kind::kQuery, &sql, {}}}, transaction)[0]));
  }

  // Sends the commands of one statement in one round trip and gives their results in order; a
  // command that did not run because an earlier one failed has a PGRES_PIPELINE_ABORTED result.
  // With Transaction::kReadOnlyOfItsOwn they go between BEGIN READ ONLY and ROLLBACK; with
  // kInSavepoint between SAVEPOINT and ROLLBACK TO SAVEPOINT, RELEASE SAVEPOINT; with kNone as they
  // are. The statement's own failure is in its result, for the caller to read; a failure of the
  // commands around it, or of the connection, is thrown. What a failure left open is undone (the
  // transaction of its own rolled back, the savepoint rolled back to and released), so the
  // connection is as it was before when this returns or throws. (A prepared statement outlives
  // either rollback: preparing is not transactional.)
  std::vector<ResultPtr> Pipeline(const std::vector<PipelineCommand>& commands,
                                  Transaction transaction) {
    if (PQenterPipelineMode(conn_) != 1) throw ResultError(conn_, nullptr);
    std::vector<std::string> before;
    std::vector<std::string> after;
    if (transaction == Transaction::kReadOnlyOfItsOwn) {
      before = {"BEGIN READ ONLY"};
      after = {"ROLLBACK"};
    } else if (transaction == Transaction::kInSavepoint) {
      before = {std::string("SAVEPOINT ") + kSavepoint};
      after = {std::string("ROLLBACK TO SAVEPOINT ") + kSavepoint,
               std::string("RELEASE SAVEPOINT ") + kSavepoint};
    }
    struct Leave {
      PostgresConnection* self;
      Transaction transaction;
      bool savepoint_open = false;  // set and not yet rolled back to
      ~Leave() { self->LeavePipeline(transaction, savepoint_open); }
    } leave{this, transaction};

    bool sent = true;
    for (const std::string& command : before) sent = sent && SendText(command);
    for (const PipelineCommand& command : commands) {
      if (!sent) break;
      switch (command.kind) {
        case PipelineCommand::Kind::kQuery:
          sent = SendText(*command.sql);
          break;
        case PipelineCommand::Kind::kPrepare:
          sent = PQsendPrepare(conn_, command.name.c_str(), command.sql->c_str(), 0, nullptr) == 1;
          break;
        case PipelineCommand::Kind::kExecutePrepared:
          sent = PQsendQueryPrepared(conn_, command.name.c_str(), 0, nullptr, nullptr, nullptr,
                                     0) == 1;
          break;
      }
    }
    for (const std::string& command : after) sent = sent && SendText(command);
    // The sync ends what was queued, also when queueing stopped part way.
    if (PQpipelineSync(conn_) != 1 || !sent) throw ResultError(conn_, nullptr);

    const auto succeeded = [](const ResultPtr& result) {
      const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
      return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    };
    std::vector<ResultPtr> begin;
    for (size_t i = 0; i < before.size(); ++i) begin.push_back(NextPipelineResult());
    leave.savepoint_open = transaction == Transaction::kInSavepoint && succeeded(begin[0]);
    std::vector<ResultPtr> results;
    for (size_t i = 0; i < commands.size(); ++i) results.push_back(NextPipelineResult());
    std::vector<ResultPtr> end;
    for (size_t i = 0; i < after.size(); ++i) end.push_back(NextPipelineResult());
    ResultPtr sync = NextPipelineResult();
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      throw ResultError(conn_, sync.get());
    }
    for (const ResultPtr& result : begin) {
      if (!succeeded(result)) throw ResultError(conn_, result.get());
    }
    if (std::all_of(results.begin(), results.end(), succeeded)) {
      for (const ResultPtr& result : end) {
        if (!succeeded(result)) throw ResultError(conn_, result.get());
      }
      leave.savepoint_open = false;
    }
    return results;
  }

  // Queues one statement without parameters on the pipeline.
  bool SendText(const std::string& sql) {
    return PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  }

  // The result of the next command of the pipeline (the first result of the command; libpq ends
  // each command's results with a null), or the pipeline's sync. Null when the connection failed.
  ResultPtr NextPipelineResult() {
    ResultPtr first(PQgetResult(conn_));
    if (!first) return nullptr;
    if (PQresultStatus(first.get()) == PGRES_PIPELINE_SYNC) return first;
    while (ResultPtr more{PQgetResult(conn_)}) {
    }
    return first;
  }

  // Leaves pipeline mode, reading whatever results are still due (after a failure part way), and
  // undoes what a failure left open: a transaction of the pipeline's own is rolled back, a
  // savepoint that was set and not rolled back to is rolled back to and released.
  void LeavePipeline(Transaction transaction, bool savepoint_open) {
    // Each command gives its results and a null, the sync one result; a few more reads than
    // the longest pipeline (two commands between a savepoint and its two ends) leave nothing due.
    for (int reads = 0; PQexitPipelineMode(conn_) != 1 && reads < 32; ++reads) {
      if (PQstatus(conn_) != CONNECTION_OK) break;
      ResultPtr pending(PQgetResult(conn_));
    }
    if (PQstatus(conn_) != CONNECTION_OK) return;
    if (transaction == Transaction::kReadOnlyOfItsOwn &&
        PQtransactionStatus(conn_) != PQTRANS_IDLE &&
        PQtransactionStatus(conn_) != PQTRANS_UNKNOWN) {
      CommandIgnoringErrors("ROLLBACK");
    }
    if (transaction == Transaction::kInSavepoint && savepoint_open) {
      CommandIgnoringErrors(std::string("ROLLBACK TO SAVEPOINT ") + kSavepoint);
      CommandIgnoringErrors(std::string("RELEASE SAVEPOINT ") + kSavepoint);
    }
  }

  // Gives a statement's result when it holds rows or the statement's completion; otherwise leaves
  // any COPY state the statement began and throws the error.
  ResultPtr Checked(ResultPtr result) {
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return result;
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      EndCopy(status);
      throw TranslateError(Stage::kStatement, "", "COPY statements are not read by the library");
    }
    throw ResultError(conn_, result.get());
  }

  // Leaves the COPY state a statement put the connection in, so that it can run the next one.
  void EndCopy(ExecStatusType status) {
    if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
      PQputCopyEnd(conn_, "not read by the library");
    }
    if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      char* buffer = nullptr;
      while (PQgetCopyData(conn_, &buffer, 0) >= 0) {
        PQfreemem(buffer);
        buffer = nullptr;
      }
    }
    while (ResultPtr(PQgetResult(conn_)) != nullptr) {
    }
  }

  void CommandIgnoringErrors(const std::string& sql) {
    ResultPtr result(PQexec(conn_, sql.c_str()));
  }

  PGconn* conn_;
  ConnPtr owned_;
  // Of an owned connection: how it was opened, whether its session is lost, and when it may be
  // opened again (see ReopenIfLost).
  ConnectParameters parameters_;
  bool lost_ = false;
  std::chrono::steady_clock::time_point next_reopen_{};
  std::chrono::milliseconds reopen_delay_ = kFirstReopenDelay;
  CaughtError last_reopen_error_;
  // Whether a transaction of the library's spans statements on the session (a report read as
  // one snapshot); a lost session is not replaced inside it.
  bool spanning_transaction_ = false;
  // Whether the open snapshot is the host's own transaction, which the driver neither began nor
  // ends.
  bool hosts_transaction_ = false;
  uint64_t sessions_ = 1;             // sessions opened so far, for the state token
  bool standby_ = false;              // the session is on a standby (seen at a snapshot)
  std::optional<std::string> token_;  // of the open snapshot of the library's own (TokenOf)
  // Of an owned connection: the texts run once so far, and the prepared ones with the number of
  // their statement name. Both stay empty on a host's connection.
  RecentTexts<bool> seen_once_;
  RecentTexts<uint64_t> prepared_;
  uint64_t last_statement_number_ = 0;
  // Whether a streamed statement's cursor is open, in which transaction, and the number of the
  // last stream opened (see OpenStream).
  bool stream_open_ = false;
  uint64_t stream_number_ = 0;
  Transaction stream_transaction_ = Transaction::kNone;
};

// The rows of a streamed statement, a batch at a time; the stream ends with its last batch, or
// with the cursor when it is let go of earlier.
class PostgresStreamCursor final : public PostgresCursor {
 public:
  PostgresStreamCursor(PostgresConnection& connection, ResultPtr first)
      : PostgresCursor(std::move(first)),
        connection_(connection),
        number_(connection.stream_number_) {
    NoteBatch();
  }
  ~PostgresStreamCursor() override { connection_.EndStream(number_); }
  PostgresStreamCursor(const PostgresStreamCursor&) = delete;
  PostgresStreamCursor& operator=(const PostgresStreamCursor&) = delete;

 private:
  bool FetchMore() override {
    if (!more_) return false;
    ResultPtr batch;
    try {
      batch = connection_.FetchStream();
    } catch (const CaughtError&) {
      more_ = false;
      connection_.EndStream(number_);
      throw;
    }
    TakeBatch(std::move(batch));
    NoteBatch();
    return rows() > 0;
  }

  // A batch shorter than asked for is the last: the stream ends at once, so the connection is
  // free while the caller reads the batch.
  void NoteBatch() {
    more_ = static_cast<size_t>(rows()) >= connection_.stream_batch_rows();
    if (!more_) connection_.EndStream(number_);
  }

  PostgresConnection& connection_;
  const uint64_t number_;  // of the connection's stream that this cursor reads
  bool more_ = true;
};

// Streams on a session of the driver's own or a host's idle one or open transaction; one stream
// at a time, and never into a host's failed transaction, where the statement runs whole and fails
// as it would.
std::unique_ptr<Cursor> PostgresConnection::QueryStreamed(const std::string& sql) {
  if (conn_ == nullptr) ThrowNotOpen();
  if (stream_open_) return Query(sql);
  Transaction transaction = Transaction::kInSavepoint;
  try {
    if (owned_) ReopenIfLost();
  } catch (const CaughtError& error) {
    NoteFailure(error);
    throw;
  }
  if (!spanning_transaction_) {
    transaction = owned_ ? Transaction::kReadOnlyOfItsOwn : HostsStatementTransaction();
    if (transaction == Transaction::kNone) return Query(sql);
  }
  return std::make_unique<PostgresStreamCursor>(*this, OpenStream(sql, transaction));
}

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const std::string& conninfo) {
  ConnectParameters parameters = ReadConnectParameters(conninfo);
  ConnPtr conn = Connect(parameters);
  return std::make_unique<PostgresConnection>(std::move(conn), std::move(parameters));
}

// Uses the host's connection as it is, after the same session checks.
std::unique_ptr<Connection> WrapPostgres(pg_conn* conn) {
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    throw TranslateError(Stage::kConnect, "", "the host's PostgreSQL connection is not open");
  }
  CheckSession(conn);
  return std::make_unique<PostgresConnection>(conn);
}

}  // namespace tallyweave::data
