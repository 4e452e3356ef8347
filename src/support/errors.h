// The one place where an exception becomes a CaughtError.
//
// Every routine that must not let an exception through catches it and turns it into the error it
// reports with these two functions, so that the same failure has the same number and text
// wherever it is caught: a CaughtError is kept as it is, running out of memory is
// error_number::kOutOfMemory ("内存不足") and anything else error_number::kUnexpected with the
// exception's own text. Both are safe to call from any thread and never throw.
#ifndef TALLYWEAVE_SUPPORT_ERRORS_H_
#define TALLYWEAVE_SUPPORT_ERRORS_H_

#include <exception>

#include "tallyweave/caught_error.h"

namespace tallyweave::support {

// The error of a caught exception.
[[nodiscard]] CaughtError ToCaughtError(const std::exception& err) noexcept;

// The error of the exception being handled; for `catch (...)`, where the exception may be of any
// type (one that is no std::exception is an unexpected failure without a text of its own). Call
// it only inside a handler.
[[nodiscard]] CaughtError CurrentCaughtError() noexcept;

}  // namespace tallyweave::support

#endif  // TALLYWEAVE_SUPPORT_ERRORS_H_
