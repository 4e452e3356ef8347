/*
 * Gives fuzz targets hooks that record messages instead of showing them, and SQLite books built
 * once per process. The first call to Get creates a temporary folder, runs the fixture SQL into a
 * new database file and then opens that file through Connection. A failure in any of these steps
 * ends the process through Fail, so a caller of Get never sees half-built books.
 */
#include "support.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "fixture_sql.h"
#include "tallyweave/caught_error.h"

namespace tallyweave::fuzz {

namespace {

// Hooks whose message box and clock do nothing visible; the counters live in the QuietHooks.
PlatformHooks MakeHooks(QuietHooks* self) {
  // The hooks keep a bare pointer to the QuietHooks, so that object must stay at its address while
  // they are installed.
  PlatformHooks hooks;
  hooks.message_box = [self](const std::string& text) {
    ++self->warnings;
    // The trailing space makes the whole number match, not just the first digits of a longer one.
    const std::string request = std::to_string(error_number::kInvalidArgument) + " ";
    if (text.starts_with(request)) {
      ++self->request_warnings;
      // Told by how they begin and end, which no text of the request's codes can make.
      const std::string_view said = std::string_view(text).substr(request.size());
      if ((said.starts_with("M1 ") || said.starts_with("M2 ")) &&
          said.find(" is not a month from 1 to 12: ") != std::string_view::npos) {
        ++self->month_warnings;
      }
      if (said.ends_with(": the period is empty\r\n位置:GetReportData()")) {
        ++self->empty_period_warnings;
      }
    }
    self->last_warning = text;
  };
  hooks.process_events = [self] {
    if (self->on_events) self->on_events();
  };
  // A fixed month keeps an input's result the same whatever day it is run.
  hooks.current_month = [] { return 6; };
  return hooks;
}

}  // namespace

// hooks_ is declared last, so the counters exist before the hooks are installed and outlive them.
QuietHooks::QuietHooks() : hooks_(MakeHooks(this)) {}

FuzzBooks& FuzzBooks::Get() {
  static FuzzBooks* books = new FuzzBooks();  // kept until exit; the folder goes with atexit
  return *books;
}

FuzzBooks::FuzzBooks() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/tallyweave-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("cannot make a temporary folder");
  folder_ = pattern;
  path_ = folder_ + "/books.db";
  // The exit handler captures nothing and can reach only a static. Constructed before the handler
  // is registered, the string is still alive when the handler runs.
  static std::string folder_to_remove;
  folder_to_remove = folder_;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder_to_remove, ec);
  });

  std::string sql;
  try {
    sql = testing::ReadFixtureSql(std::string(TW_FIXTURE_DIR) + "/hardening_books.sql");
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) Fail("cannot create the books");
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases its buffer.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    Fail("fixture does not run: " + message);
  }
  sqlite3_close(db);

  CaughtError open_error;
  connection_ = Connection::Open(connection_string(), &open_error);
  if (!connection_) Fail("cannot open the books: " + open_error.Description);
}

}  // namespace tallyweave::fuzz
