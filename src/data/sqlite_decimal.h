// Exact decimals for the SQLite driver's own aggregates (sqlite_exact_sum.h,
// sqlite_report_sums.h): how an SQLite value is read as the decimal it stands for, and a running
// total that holds any sum of such values exactly.
//
// A value is read as the exact sum reads it: INTEGER exactly, REAL as its shortest round-trip
// decimal, TEXT that is a decimal number exactly, other text and BLOBs by SQLite's own numeric
// conversion; digits beyond kMaxScale decimals are rounded half to even, once per value.
//
// WideTotal is a fixed-point number of units of 10^-kMaxScale in 256 bits. A value read here is
// below 10^38 (a larger one is out of range), so even 2^63 of them add up without overflow: the
// total is exact whatever the values and whatever the order they come in, and only a value
// itself can be out of range. It is trivially copyable and all zeros is the empty total, so that
// it can live in the memory SQLite gives an aggregate (zero-filled, 8-byte aligned).
#ifndef TALLYWEAVE_DATA_SQLITE_DECIMAL_H_
#define TALLYWEAVE_DATA_SQLITE_DECIMAL_H_

#include <cstdint>
#include <optional>
#include <string>

struct sqlite3_value;

namespace tallyweave::data {

// The most decimals a total keeps.
inline constexpr int kMaxScale = 18;

__extension__ typedef __int128 Int128;

// A decimal number: units / 10^scale, scale at most kMaxScale.
struct Decimal {
  Int128 units = 0;
  int scale = 0;
};

enum class Parsed { kOk, kNotNumber, kOutOfRange };

// Reads an SQLite value as the decimal it stands for; `integral` tells whether it was an integer
// (an INTEGER value, or text written as one). NULL is not read (kNotNumber).
Parsed ReadDecimal(sqlite3_value* value, Decimal& out, bool& integral);

class WideTotal {
 public:
  // The decimals of the small part (see Add).
  static constexpr int kSmallScale = 4;

  // Adds (or subtracts) one decimal; never overflows (see above).
  void Add(const Decimal& value, bool subtract);
  // The total as plain decimal text, trailing zeros of the fraction dropped ("-12.5", "0").
  std::string Text() const;
  // The total as an integer, when it is one and fits 64 bits.
  std::optional<int64_t> Integer() const;

 private:
  void AddWide(const Decimal& value, bool subtract);
  WideTotal Joined() const;  // the small part added to the wide one

  uint64_t limb_[4] = {};  // two's complement, least significant first
  // The small part, a 128-bit integer kept as bytes, so that the total needs no more than the
  // 8-byte alignment of SQLite's aggregate memory.
  unsigned char small_[16] = {};
};

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_SQLITE_DECIMAL_H_
