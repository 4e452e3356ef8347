// Shared pieces of the fuzz targets: quiet platform hooks and a small set of SQLite books built
// once per process from tests/fixtures/hardening_books.sql.
#ifndef TALLYWEAVE_FUZZ_SUPPORT_H_
#define TALLYWEAVE_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tallyweave/connection.h"
#include "tallyweave/hooks.h"

namespace tallyweave::fuzz {

// The input bytes as text (any bytes, NULs and invalid UTF-8 included).
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Installs hooks on the calling thread that count warnings instead of showing them, run
// `on_events` at each turn of event processing and read month 6 from the clock.
class QuietHooks {
 public:
  QuietHooks();
  int warnings = 0;
  // Those of them that say a request was wrong (error_number::kInvalidArgument), and of those the
  // ones about its period: a month given outside 1 to 12, a period without a day.
  int request_warnings = 0;
  int month_warnings = 0;
  int empty_period_warnings = 0;
  std::string last_warning;
  std::function<void()> on_events;  // run at each turn of event processing when set

 private:
  ScopedHooks hooks_;
};

// The books of the fuzz targets: a database file in a temporary folder, made on first use and
// removed when the process ends.
class FuzzBooks {
 public:
  static FuzzBooks& Get();
  const std::string& path() const { return path_; }
  // The connection string Create and Connection::Open take.
  std::string connection_string() const { return "sqlite:" + path_; }
  // An open read-only connection, kept for the life of the process.
  Connection& connection() { return *connection_; }

 private:
  FuzzBooks();
  std::string folder_;
  std::string path_;
  std::unique_ptr<Connection> connection_;
};

// Aborts with a message: a broken invariant is a finding.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tallyweave::fuzz

#endif  // TALLYWEAVE_FUZZ_SUPPORT_H_
