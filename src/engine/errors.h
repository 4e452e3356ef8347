// How the engine turns an unexpected C++ exception into the error it reports.
#ifndef TALLYWEAVE_ENGINE_ERRORS_H_
#define TALLYWEAVE_ENGINE_ERRORS_H_

#include <exception>
#include <new>

#include "tallyweave/caught_error.h"

namespace tallyweave::engine {

// The caught error of an exception that is not a CaughtError: out of memory as the platform
// numbers it (7), anything else as an invalid call (5) with the exception's text.
inline CaughtError FromException(const std::exception& err) {
  if (dynamic_cast<const std::bad_alloc*>(&err) != nullptr) {
    return CaughtError(7, "tallyweave", "内存不足");
  }
  return CaughtError(5, "tallyweave", err.what());
}

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_ERRORS_H_
