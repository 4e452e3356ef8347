// CaughtError: an error as the library catches and reports it.
//
// Number is a 32-bit HRESULT-style code (negative in decimal: 0x80040E37 is -2147217865), Source
// names where it arose and Description is the driver's or the library's text. Inside the library a
// failing operation throws a CaughtError; the routine that catches it reports it with a location
// text (see ShowError). No CaughtError leaves the public API.
#ifndef TALLYWEAVE_CAUGHT_ERROR_H_
#define TALLYWEAVE_CAUGHT_ERROR_H_

#include <cstdint>
#include <exception>
#include <string>

namespace tallyweave {

// The error numbers of the library and its drivers; every error the library makes takes its
// number from here. Callers test the first three.
namespace error_number {
// A table or object named in a statement does not exist.
inline constexpr int32_t kNoSuchObject = static_cast<int32_t>(0x80040E37);
// The database cannot be opened.
inline constexpr int32_t kCannotOpen = static_cast<int32_t>(0x80004005);
// The connection to the books was lost while a whole report was read (the server went away or
// shut down, the network cut the session): the report failed as a whole, and none of its figures
// stands. The statement that met the loss fails with 0x80004005 as ever; this number is the
// report's. HRESULT_FROM_WIN32(WSAECONNRESET).
inline constexpr int32_t kConnectionLost = static_cast<int32_t>(0x80072746);
// No driver is available for the connection.
inline constexpr int32_t kModuleNotFound = static_cast<int32_t>(0x8007007E);
// Any other failure of a statement (syntax, missing column, a refused write).
inline constexpr int32_t kStatementError = static_cast<int32_t>(0x80040E14);
// An operation on a closed connection or recordset.
inline constexpr int32_t kObjectClosed = static_cast<int32_t>(0x800A0E78);
// Reading or moving past the last row.
inline constexpr int32_t kNoCurrentRecord = static_cast<int32_t>(0x800A0BCD);
// No field of that name or index.
inline constexpr int32_t kItemNotFound = static_cast<int32_t>(0x800A0CC1);
// An argument or request the library does not accept as asked: Create's date delimiter other than
// ' or #, a date that is none, a year below 0, a subject code with a sign, a composite code with an
// empty operand.
inline constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);
// A setting that Create has not given the thread's context (a statement needs a date delimiter).
inline constexpr int32_t kNotCreated = static_cast<int32_t>(0x800401F0);
// An operation the connection's driver cannot do (sharing a snapshot on SQLite).
inline constexpr int32_t kNotSupported = static_cast<int32_t>(0x80004001);
// A driver ran out of memory.
inline constexpr int32_t kDriverOutOfMemory = static_cast<int32_t>(0x8007000E);
// An unexpected failure inside the library: an exception that is no CaughtError, with its own
// text (support/errors.h).
inline constexpr int32_t kUnexpected = 5;
// A value out of range.
inline constexpr int32_t kOverflow = 6;
// The library ran out of memory ("内存不足").
inline constexpr int32_t kOutOfMemory = 7;
// A value of the wrong kind.
inline constexpr int32_t kTypeMismatch = 13;
// A null where a value is needed.
inline constexpr int32_t kInvalidUseOfNull = 94;
}  // namespace error_number

struct CaughtError : std::exception {
  CaughtError() = default;
  CaughtError(int32_t number, std::string source, std::string description)
      : Number(number), Source(std::move(source)), Description(std::move(description)) {}

  const char* what() const noexcept override { return Description.c_str(); }

  int32_t Number = 0;
  std::string Source;
  std::string Description;
};

}  // namespace tallyweave

#endif  // TALLYWEAVE_CAUGHT_ERROR_H_
