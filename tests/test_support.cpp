/*
 * Gives tests what they need from outside the code under test: hooks that record instead of
 * acting, files moved whole, the built command run through the shell, and SQLite files made and
 * queried. BuildSqliteDatabase turns fixture names into paths, loads their SQL and hands each
 * script to RunSqlite, which opens and closes its own connection, so scripts share nothing but the
 * database file. SqliteScalar is a narrow view of SqliteRows.
 */
#include "test_support.h"

#include <sys/wait.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "fixture_sql.h"

namespace tallyweave::testing {

// The lambdas hold `this` and read `month` and `on_events` at each call, so a test may change
// either one after construction.
WarningCapture::WarningCapture(int fixed_month) : month(fixed_month) {
  PlatformHooks hooks;
  hooks.message_box = [this](const std::string& text) { messages.push_back(text); };
  hooks.current_month = [this] { return month; };
  hooks.process_events = [this] {
    ++event_turns;
    if (on_events) on_events();
  };
  hooks_ = std::make_unique<ScopedHooks>(std::move(hooks));
}

// `hooks_` is the last member and so is destroyed first, while the members its lambdas use still
// exist.
WarningCapture::~WarningCapture() = default;

TempDir::TempDir() {
  std::random_device rd;
  // create_directory returns false when the folder already exists, so a name in use leads to
  // another draw; other errors throw.
  for (;;) {
    path_ = std::filesystem::temp_directory_path() / ("tallyweave-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();  // in one piece: tests read growing server logs often
  return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

CommandResult RunTallyweave(const TempDir& dir, const std::string& arguments,
                            const std::string& input) {
  // Written even when `input` is empty: the shell's `<` needs the file, and an earlier run's input
  // must not be read again.
  WriteFile(dir.File("in"), input);
  const std::string command = std::string(TW_TALLYWEAVE_BIN) + " " + arguments + " <'" +
                              dir.File("in") + "' >'" + dir.File("out") + "' 2>'" +
                              dir.File("err") + "'";
  const int status = std::system(command.c_str());
  CommandResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadFile(dir.File("out"));
  result.err = ReadFile(dir.File("err"));
  return result;
}

std::string FixturePath(const std::string& name) {
  return std::string(TW_FIXTURE_DIR) + "/" + name;
}

void RunSqlite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // Copy the message before it is freed, and close before the ASSERT, which returns from the
  // function.
  const std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

std::vector<std::vector<std::string>> SqliteRows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  std::vector<std::vector<std::string>> rows;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db) << " in " << sql;
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      // A null pointer stands for an SQL null. The text is copied because SQLite's buffer lasts
      // only until the next step.
      const unsigned char* text = sqlite3_column_text(statement, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

std::string SqliteScalar(const std::string& path, const std::string& sql) {
  const auto rows = SqliteRows(path, sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

void BuildSqliteDatabase(const std::string& path, const std::vector<std::string>& fixtures) {
  for (const auto& name : fixtures) {
    std::string sql;
    // An exception becomes a test failure here, and the remaining fixtures are not run.
    try {
      sql = ReadFixtureSql(FixturePath(name));
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    RunSqlite(path, sql);
  }
}

}  // namespace tallyweave::testing
