// The PostgreSQL sink of the demo books: one transaction on a connection of its own, rows
// streamed with COPY (one COPY per run of rows of the same table), so that millions of lines
// take seconds. Nothing is left behind unless Commit succeeds: the server rolls the transaction
// back when the sink goes without it.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "books/demo_books.h"

#ifdef TALLYWEAVE_WITH_POSTGRES
#include <libpq-fe.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "data/connection_string.h"
#include "data/postgres_handle.h"
#include "support/text.h"
#endif

namespace tallyweave::tool {

#ifdef TALLYWEAVE_WITH_POSTGRES

namespace {

using ConnPtr = data::PgConnHandle;
using ResultPtr = data::PgResultHandle;

constexpr size_t kCopyChunk = 1 << 20;  // rows of one table are sent in COPYs of about this size

// One field in COPY's text format: \N for null, backslash escapes for the characters COPY uses.
void AppendCopyField(std::string& out, const BookValue& value) {
  switch (value.kind) {
    case BookValue::Kind::kNull:
      out += "\\N";
      return;
    case BookValue::Kind::kInteger:
      out += std::to_string(value.number);
      return;
    case BookValue::Kind::kCents:
      out += CentsToDecimalText(value.number);
      return;
    case BookValue::Kind::kBoolean:
      out += value.number != 0 ? "t" : "f";
      return;
    case BookValue::Kind::kText:
    case BookValue::Kind::kDate:
      for (const char c : value.text) {
        switch (c) {
          case '\\':
            out += "\\\\";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          default:
            out.push_back(c);
        }
      }
      return;
  }
}

class PostgresSink final : public BookSink {
 public:
  PostgresSink(const std::string& connection_string, bool replace) : replace_(replace) {
    // Any PostgreSQL form the library reads (URI, keywords, Provider=PostgreSQL;...).
    const data::ConnectionTarget target = data::ParseConnectionString(connection_string);
    if (target.kind != data::ConnectionKind::kPostgres) {
      throw std::runtime_error("not a PostgreSQL connection string");
    }
    conn_.reset(PQconnectdb(target.target.c_str()));
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
      // libpq's message names the server and user, never the password.
      throw std::runtime_error(fmt::format("cannot connect to PostgreSQL: {}",
                                           conn_ ? Trimmed(PQerrorMessage(conn_.get())) : ""));
    }
    if (PQsetClientEncoding(conn_.get(), "UTF8") != 0) {
      throw std::runtime_error("cannot set the client encoding to UTF8");
    }
  }

  void Begin() override {
    Execute("SET client_min_messages = warning");
    Execute("BEGIN");
    Execute("SET LOCAL synchronous_commit = off");
  }

  void Execute(const std::string& sql) override {
    CopyAll();
    ResultPtr result(PQexec(conn_.get(), sql.c_str()));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(
          fmt::format("{} (in: {})", Trimmed(PQerrorMessage(conn_.get())), sql));
    }
  }

  // A table of that name in the schema the books are written into is the books of an earlier
  // run (or someone else's): replaced with `replace`, else the run stops before it writes.
  void CreateTable(const std::string& name, const std::string& create_statement) override {
    CopyAll();
    std::string folded = name;  // as PostgreSQL folds an unquoted name: ASCII letters only
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string literal = "'" + support::QuoteSqlText(folded) + "'";
    ResultPtr found(
        PQexec(conn_.get(), ("select 1 from pg_class c join pg_namespace n on n.oid = "
                             "c.relnamespace where n.nspname = current_schema() and c.relname = " +
                             literal)
                                .c_str()));
    if (!found || PQresultStatus(found.get()) != PGRES_TUPLES_OK) {
      throw std::runtime_error(fmt::format("cannot look for the table {}: {}", name,
                                           Trimmed(PQerrorMessage(conn_.get()))));
    }
    if (PQntuples(found.get()) > 0) {
      if (!replace_) {
        throw std::runtime_error(fmt::format(
            "the database already holds books (the table {} is there); --force replaces the "
            "books' tables",
            name));
      }
      Execute("DROP TABLE " + name);
    }
    Execute(create_statement);
  }

  void Insert(const std::string& table, const std::vector<BookValue>& row) override {
    std::string& buffer = buffers_[table];
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) buffer.push_back('\t');
      AppendCopyField(buffer, row[i]);
    }
    buffer.push_back('\n');
    if (buffer.size() >= kCopyChunk) Copy(table, buffer);
  }

  void Commit() override { Execute("COMMIT"); }

  std::string_view driver_name() const override { return "postgresql"; }

 private:
  static std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // Sends the rows gathered for one table with one COPY.
  void Copy(const std::string& table, std::string& rows) {
    if (rows.empty()) return;
    ResultPtr started(PQexec(conn_.get(), ("COPY " + table + " FROM STDIN").c_str()));
    if (!started || PQresultStatus(started.get()) != PGRES_COPY_IN) {
      throw std::runtime_error(
          fmt::format("cannot copy into {}: {}", table, Trimmed(PQerrorMessage(conn_.get()))));
    }
    const bool sent = PQputCopyData(conn_.get(), rows.data(), static_cast<int>(rows.size())) == 1 &&
                      PQputCopyEnd(conn_.get(), nullptr) == 1;
    rows.clear();
    std::string error = sent ? "" : Trimmed(PQerrorMessage(conn_.get()));
    while (PGresult* raw = PQgetResult(conn_.get())) {
      ResultPtr result(raw);
      if (PQresultStatus(raw) != PGRES_COMMAND_OK && error.empty()) {
        error = Trimmed(PQresultErrorMessage(raw));
      }
    }
    if (!error.empty()) throw std::runtime_error(fmt::format("copy into {}: {}", table, error));
  }

  // Sends every table's gathered rows, before a statement that may read them.
  void CopyAll() {
    for (auto& [table, rows] : buffers_) Copy(table, rows);
  }

  const bool replace_;
  ConnPtr conn_;
  std::map<std::string, std::string> buffers_;  // rows not yet sent, in COPY text, by table
};

}  // namespace

std::unique_ptr<BookSink> MakePostgresSink(const std::string& conninfo, bool replace) {
  return std::make_unique<PostgresSink>(conninfo, replace);
}

#else  // !TALLYWEAVE_WITH_POSTGRES

std::unique_ptr<BookSink> MakePostgresSink(const std::string&, bool) {
  throw std::runtime_error("writing demo books to PostgreSQL is not built into this command");
}

#endif

}  // namespace tallyweave::tool
