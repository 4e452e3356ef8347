// Exceptions as caught errors (see errors.h).
#include "support/errors.h"

#include <new>

namespace tallyweave::support {
namespace {

constexpr const char* kSource = "tallyweave";

// The error of running out of memory. Its two texts fit in std::string's inline buffer, so making
// it allocates nothing and cannot fail for want of memory itself.
CaughtError OutOfMemoryError() noexcept {
  return CaughtError(error_number::kOutOfMemory, kSource, "内存不足");
}

// An unexpected failure with `text`; when even copying the text fails, the want of memory is the
// error.
CaughtError UnexpectedError(const char* text) noexcept {
  try {
    return CaughtError(error_number::kUnexpected, kSource, text);
  } catch (...) {
    return OutOfMemoryError();
  }
}

}  // namespace

CaughtError ToCaughtError(const std::exception& err) noexcept {
  if (const auto* caught = dynamic_cast<const CaughtError*>(&err)) {
    try {
      return *caught;
    } catch (...) {
      return OutOfMemoryError();
    }
  }
  if (dynamic_cast<const std::bad_alloc*>(&err) != nullptr) return OutOfMemoryError();
  return UnexpectedError(err.what());
}

// Rethrows the exception being handled to learn its type.
CaughtError CurrentCaughtError() noexcept {
  try {
    throw;
  } catch (const std::exception& err) {
    return ToCaughtError(err);
  } catch (...) {
    return UnexpectedError("an unexpected failure");
  }
}

}  // namespace tallyweave::support
