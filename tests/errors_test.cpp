// The one mapper from exceptions to caught errors: every kind of exception gets its number and
// text, the same whether it is caught as a std::exception or by `catch (...)`.
#include "support/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace tallyweave {
namespace {

TEST(ErrorsTest, EveryExceptionBecomesOneError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    int32_t number;
    const char* source;
    const char* description;
  };
  const Case cases[] = {
      {"a caught error is kept",
       [] { throw CaughtError(error_number::kNoSuchObject, "SQLite", "no such table: D2007kmye"); },
       error_number::kNoSuchObject, "SQLite", "no such table: D2007kmye"},
      {"out of memory", [] { throw std::bad_alloc(); }, error_number::kOutOfMemory, "tallyweave",
       "内存不足"},
      {"an array too long for memory", [] { throw std::bad_array_new_length(); },
       error_number::kOutOfMemory, "tallyweave", "内存不足"},
      {"any other exception keeps its text", [] { throw std::length_error("too long"); },
       error_number::kUnexpected, "tallyweave", "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      FAIL() << "nothing was thrown";
    } catch (const std::exception& err) {
      const CaughtError error = support::ToCaughtError(err);
      EXPECT_EQ(error.Number, c.number);
      EXPECT_EQ(error.Source, c.source);
      EXPECT_EQ(error.Description, c.description);
      const CaughtError current = support::CurrentCaughtError();
      EXPECT_EQ(current.Number, c.number);
      EXPECT_EQ(current.Description, c.description);
    }
  }
}

// An exception that is no std::exception has no text of its own.
TEST(ErrorsTest, AnExceptionOfAnyTypeIsAnUnexpectedFailure) {
  try {
    throw 42;
  } catch (...) {
    const CaughtError error = support::CurrentCaughtError();
    EXPECT_EQ(error.Number, error_number::kUnexpected);
    EXPECT_EQ(error.Source, "tallyweave");
    EXPECT_EQ(error.Description, "an unexpected failure");
  }
}

}  // namespace
}  // namespace tallyweave
