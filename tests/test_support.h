// Helpers shared by the test files: captured warnings and a fixed month, temporary folders, whole
// files read and written, the built command run with its output kept, and SQLite books made from
// the SQL fixtures under tests/fixtures/.
#ifndef TALLYWEAVE_TESTS_TEST_SUPPORT_H_
#define TALLYWEAVE_TESTS_TEST_SUPPORT_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tallyweave/caught_error.h"
#include "tallyweave/connection.h"
#include "tallyweave/hooks.h"

namespace tallyweave::testing {

// The error of an operation, or a failure when it succeeds.
template <typename F>
CaughtError ErrorOf(F&& operation) {
  try {
    operation();
  } catch (const CaughtError& error) {
    return error;
  }
  ADD_FAILURE() << "the operation succeeded";
  return CaughtError();
}

// Installs hooks on the calling thread for the life of the object: every warning is kept in
// `messages` instead of being shown, the clock reads `month`, and each turn of event processing
// is counted (and runs `on_events` when set).
class WarningCapture {
 public:
  explicit WarningCapture(int month = 6);
  ~WarningCapture();
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  std::vector<std::string> messages;
  int month;
  int event_turns = 0;
  std::function<void()> on_events;

 private:
  std::unique_ptr<ScopedHooks> hooks_;
};

// A folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole content of a file, byte for byte ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Replaces the content of a file (creating it) with `content`, byte for byte.
void WriteFile(const std::string& path, const std::string& content);

// What one run of the command left: its exit status (-1 when it did not exit normally) and all it
// wrote to standard output and standard error.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built `tallyweave` command with `arguments` (quoted for the shell by the caller) and
// `input` on standard input. The input and the two outputs pass through the files "in", "out" and
// "err" of `dir`, which a later run replaces.
CommandResult RunTallyweave(const TempDir& dir, const std::string& arguments,
                            const std::string& input = "");

// The full path of a fixture file.
std::string FixturePath(const std::string& name);

// Creates an SQLite database at `path` by running the given fixture files (names under
// tests/fixtures/) in order. Fails the current test on an SQL error.
void BuildSqliteDatabase(const std::string& path, const std::vector<std::string>& fixtures);

// Runs SQL text on an SQLite database file (for tests that change a fixture copy).
void RunSqlite(const std::string& path, const std::string& sql);

// The rows of a statement on an SQLite database file opened read-only, each field as text ("" for
// null). A statement that cannot be prepared fails the current test and gives no rows.
std::vector<std::vector<std::string>> SqliteRows(const std::string& path, const std::string& sql);

// The first field of the first row of a statement on an SQLite file ("" when there is none).
std::string SqliteScalar(const std::string& path, const std::string& sql);

}  // namespace tallyweave::testing

#endif  // TALLYWEAVE_TESTS_TEST_SUPPORT_H_
