// The SQLite sink of the demo books: one transaction, prepared statements cached per table, and
// journalling and syncing off, so that millions of lines take seconds.
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "books/demo_books.h"
#include "data/sqlite_handle.h"
#include "template/output_file.h"

namespace tallyweave::tool {
namespace {

using DbHandle = data::SqliteDatabase;
using StatementHandle = data::SqliteStatement;

class SqliteSink final : public BookSink {
 public:
  SqliteSink(std::filesystem::path path, bool replace) : path_(std::move(path)) {
    std::error_code ec;
    if (!replace && std::filesystem::exists(path_, ec)) {
      throw std::runtime_error(
          fmt::format("{} already exists (use --force to replace it)", path_.string()));
    }
    // The rows go to a new file that Commit puts in place as every output file of the command
    // is; SQLite takes the new empty file as an empty database.
    std::string error;
    output_ = templates::OutputFile::OpenForNamedWriter(path_.string(), &error);
    if (!output_) throw std::runtime_error(error);
    temporary_ = output_->temporary_path();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(temporary_.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) {
      throw std::runtime_error(fmt::format("cannot create {}: {}", temporary_.string(),
                                           db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    }
  }

  // Without Commit the new file is removed, once SQLite has let go of it.
  ~SqliteSink() override {
    statements_.clear();
    db_.reset();
    output_.reset();
  }

  void Begin() override {
    Execute("PRAGMA journal_mode=OFF");
    Execute("PRAGMA synchronous=OFF");
    Execute("PRAGMA cache_size=-262144");
    // Index builds sort in memory, on several threads.
    Execute("PRAGMA temp_store=MEMORY");
    Execute("PRAGMA threads=4");
    Execute("BEGIN");
  }

  void Execute(const std::string& sql) override {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message ? message : sqlite3_errmsg(db_.get());
      sqlite3_free(message);
      throw std::runtime_error(fmt::format("{} (in: {})", text, sql));
    }
  }

  void Insert(const std::string& table, const std::vector<BookValue>& row) override {
    sqlite3_stmt* statement = Prepared(table, row.size());
    for (size_t i = 0; i < row.size(); ++i) {
      const BookValue& v = row[i];
      const int index = static_cast<int>(i) + 1;
      switch (v.kind) {
        case BookValue::Kind::kNull:
          sqlite3_bind_null(statement, index);
          break;
        case BookValue::Kind::kInteger:
        case BookValue::Kind::kBoolean:
          sqlite3_bind_int64(statement, index, v.number);
          break;
        case BookValue::Kind::kCents:
          // Whole amounts stay integers; others are the nearest double, as a NUMERIC column
          // would store their text anyway.
          if (v.number % 100 == 0) {
            sqlite3_bind_int64(statement, index, v.number / 100);
          } else {
            sqlite3_bind_double(statement, index, static_cast<double>(v.number) / 100.0);
          }
          break;
        case BookValue::Kind::kText:
        case BookValue::Kind::kDate:
          sqlite3_bind_text(statement, index, v.text.data(), static_cast<int>(v.text.size()),
                            SQLITE_TRANSIENT);
          break;
      }
    }
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) {
      throw std::runtime_error(
          fmt::format("cannot insert into {}: {}", table, sqlite3_errmsg(db_.get())));
    }
  }

  std::string_view driver_name() const override { return "sqlite"; }

  void Commit() override {
    Execute("COMMIT");
    statements_.clear();
    if (sqlite3_close(db_.release()) != SQLITE_OK) {
      throw std::runtime_error(fmt::format("cannot close {}", temporary_.string()));
    }
    const std::string failure = output_->Commit();
    if (!failure.empty()) throw std::runtime_error(failure);
  }

 private:
  sqlite3_stmt* Prepared(const std::string& table, size_t columns) {
    auto found = statements_.find(table);
    if (found != statements_.end()) return found->second.get();
    std::string sql = "INSERT INTO " + table + " VALUES (";
    for (size_t i = 0; i < columns; ++i) sql += i ? ",?" : "?";
    sql += ")";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(fmt::format("{} (in: {})", sqlite3_errmsg(db_.get()), sql));
    }
    return statements_.emplace(table, StatementHandle(statement)).first->second.get();
  }

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  std::unique_ptr<templates::OutputFile> output_;
  DbHandle db_;
  std::map<std::string, StatementHandle> statements_;
};

}  // namespace

std::unique_ptr<BookSink> MakeSqliteSink(const std::string& path, bool replace) {
  return std::make_unique<SqliteSink>(path, replace);
}

}  // namespace tallyweave::tool
