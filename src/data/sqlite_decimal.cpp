// Exact decimals for the SQLite driver's aggregates (see sqlite_decimal.h).
#include "data/sqlite_decimal.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tallyweave::data {
namespace {

__extension__ typedef unsigned __int128 UInt128;

// 10^n for n in 0..38, the powers a 128-bit integer holds.
struct PowersOfTen {
  Int128 value[39];
  constexpr PowersOfTen() : value() {
    value[0] = 1;
    for (int i = 1; i < 39; ++i) value[i] = value[i - 1] * 10;
  }
};
constexpr PowersOfTen kPow10;

constexpr double kSmallDoubleLimit = 8589934592.0;  // 2^33

constexpr Int128 kInt128Max = static_cast<Int128>(~UInt128(0) >> 1);

// value *= 10^n; false (value unchanged) when the product leaves the 128-bit range. Written out
// rather than with the overflow builtins, whose 128-bit multiply needs a runtime helper that not
// every toolchain links.
bool MulPow10(Int128& value, int n) {
  if (n > 38) return value == 0;
  const Int128 factor = kPow10.value[n];
  const Int128 limit = kInt128Max / factor;
  if (value > limit || value < -limit) return false;
  value *= factor;
  return true;
}

// Whether SQLite's numeric conversion would skip this character around a number.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads decimal text ("-12.5", "1e-07", " 3 ") into a Decimal, exactly unless it has more than
// kMaxScale decimals, which are rounded half to even. `integral` tells whether the text was
// written as an integer (no point, no exponent).
Parsed ParseDecimal(std::string_view text, Decimal& out, bool& integral) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  Int128 mantissa = 0;
  int significant = 0;
  int fraction_digits = 0;
  bool any_digit = false;
  bool point = false;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      if (point) ++fraction_digits;
      if (mantissa == 0 && c == '0') continue;  // leading zeros carry no digit
      if (++significant > 36) return Parsed::kNotNumber;
      mantissa = mantissa * 10 + (c - '0');
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return Parsed::kNotNumber;
  int exponent = 0;
  bool has_exponent = false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    bool exponent_negative = false;
    if (j < n && (text[j] == '+' || text[j] == '-')) exponent_negative = text[j++] == '-';
    if (j >= n || text[j] < '0' || text[j] > '9') return Parsed::kNotNumber;
    for (; j < n && text[j] >= '0' && text[j] <= '9'; ++j) {
      if (exponent < 100000) exponent = exponent * 10 + (text[j] - '0');
    }
    if (exponent_negative) exponent = -exponent;
    has_exponent = true;
    i = j;
  }
  while (i < n && IsSpace(text[i])) ++i;
  if (i != n) return Parsed::kNotNumber;
  integral = !point && !has_exponent;

  // value = mantissa * 10^(exponent - fraction_digits)
  const int power = exponent - fraction_digits;
  if (mantissa == 0) {
    out = Decimal{};
    return Parsed::kOk;
  }
  if (power >= 0) {
    if (!MulPow10(mantissa, power)) return Parsed::kOutOfRange;
    out = Decimal{negative ? -mantissa : mantissa, 0};
    return Parsed::kOk;
  }
  int scale = -power;
  if (scale > kMaxScale) {
    const int drop = scale - kMaxScale;
    if (drop > 38) {
      mantissa = 0;  // far below the last kept decimal (mantissa < 10^36)
    } else {
      const Int128 divisor = kPow10.value[drop];
      const Int128 quotient = mantissa / divisor;
      const Int128 remainder = mantissa % divisor;
      const Int128 twice = remainder * 2;  // remainder < 10^38, so no overflow
      mantissa = quotient;
      if (twice > divisor || (twice == divisor && (quotient & 1) != 0)) ++mantissa;
    }
    scale = kMaxScale;
  }
  out = Decimal{negative ? -mantissa : mantissa, scale};
  return Parsed::kOk;
}

// The decimal of a double that stands for a number of at most four decimals below 2^33, the
// amounts of the books, found without writing it out; false for any other double. Below 2^33 two
// doubles are much closer than 0.0001, so at most one such number rounds to `value`, and that one
// is its shortest round-trip form: the result is the one DecimalOfDouble would read.
// The units are found by rounding value * 10^4 half away from zero: below 2^33 * 10^4 < 2^47 the
// product has at least six bits below the point, so adding a half is exact and truncation rounds.
bool SmallDecimalOfDouble(double value, Decimal& out) {
  if (!(value > -kSmallDoubleLimit && value < kSmallDoubleLimit)) return false;
  const double scaled = value * 10000.0;
  const auto units = static_cast<int64_t>(scaled >= 0 ? scaled + 0.5 : scaled - 0.5);
  if (static_cast<double>(units) / 10000.0 != value) return false;
  out = Decimal{units, 4};
  return true;
}

// The decimal a double stands for: its shortest round-trip form, read exactly.
Parsed DecimalOfDouble(double value, Decimal& out) {
  if (SmallDecimalOfDouble(value, out)) return Parsed::kOk;
  if (!std::isfinite(value)) return Parsed::kOutOfRange;
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  bool integral = false;
  return ParseDecimal(std::string_view(buffer, result.ptr - buffer), out, integral);
}

// 10^kMaxScale, the units of one.
constexpr uint64_t kOne = 1000000000000000000ULL;
static_assert(kMaxScale == 18, "kOne is 10^kMaxScale");

// 10^n as a 64-bit factor, n in 0..18.
uint64_t Pow10Factor(int n) { return static_cast<uint64_t>(kPow10.value[n]); }

// Divides a 256-bit magnitude by `divisor` in place and gives the remainder.
uint64_t DivideInPlace(uint64_t (&magnitude)[4], uint64_t divisor) {
  UInt128 remainder = 0;
  for (int i = 3; i >= 0; --i) {
    const UInt128 part = (remainder << 64) | magnitude[i];
    magnitude[i] = static_cast<uint64_t>(part / divisor);
    remainder = part % divisor;
  }
  return static_cast<uint64_t>(remainder);
}

bool IsZero(const uint64_t (&magnitude)[4]) {
  return (magnitude[0] | magnitude[1] | magnitude[2] | magnitude[3]) == 0;
}

// Two's complement negation in place.
void Negate(uint64_t (&limbs)[4]) {
  uint64_t carry = 1;
  for (uint64_t& limb : limbs) {
    const uint64_t inverted = ~limb;
    limb = inverted + carry;
    carry = (carry != 0 && limb == 0) ? 1 : 0;
  }
}

}  // namespace

Parsed ReadDecimal(sqlite3_value* argument, Decimal& out, bool& integral) {
  switch (sqlite3_value_type(argument)) {
    case SQLITE_INTEGER:
      out = Decimal{sqlite3_value_int64(argument), 0};
      integral = true;
      return Parsed::kOk;
    case SQLITE_FLOAT:
      integral = false;
      return DecimalOfDouble(sqlite3_value_double(argument), out);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argument));
      const std::string_view view(text, static_cast<size_t>(sqlite3_value_bytes(argument)));
      const Parsed parsed = ParseDecimal(view, out, integral);
      if (parsed != Parsed::kNotNumber) return parsed;
      break;
    }
    case SQLITE_NULL:
      return Parsed::kNotNumber;
    default:
      break;
  }
  // Text that is no decimal number, or a BLOB: the number SQLite's own conversion reads.
  integral = false;
  return DecimalOfDouble(sqlite3_value_double(argument), out);
}

// A value of at most kSmallScale decimals that is below 2^62 units of 10^-kSmallScale is added to
// the small part, a 128-bit total that 2^64 such values cannot overflow; the two parts are joined
// when the total is read.
void WideTotal::Add(const Decimal& value, bool subtract) {
  constexpr Int128 kSmallLimit = Int128{1} << 62;
  if (value.scale <= kSmallScale && value.units < kSmallLimit && value.units > -kSmallLimit) {
    const Int128 units = value.units * static_cast<int64_t>(Pow10Factor(kSmallScale - value.scale));
    if (units < kSmallLimit && units > -kSmallLimit) {
      Int128 small = 0;
      std::memcpy(&small, small_, sizeof small);
      small += subtract ? -units : units;
      std::memcpy(small_, &small, sizeof small);
      return;
    }
  }
  AddWide(value, subtract);
}

// The value in units of 10^-kMaxScale is |units| * 10^(kMaxScale - scale): below 2^127 * 2^60,
// three limbs; it is added to (or subtracted from) the four limbs of the total with carries.
void WideTotal::AddWide(const Decimal& value, bool subtract) {
  const bool negative = (value.units < 0) != subtract;
  const UInt128 magnitude =
      value.units < 0 ? UInt128(0) - UInt128(value.units) : static_cast<UInt128>(value.units);
  const uint64_t factor = Pow10Factor(kMaxScale - value.scale);
  const UInt128 low = static_cast<UInt128>(static_cast<uint64_t>(magnitude)) * factor;
  const UInt128 high = static_cast<UInt128>(static_cast<uint64_t>(magnitude >> 64)) * factor;
  uint64_t addend[4];
  addend[0] = static_cast<uint64_t>(low);
  const UInt128 middle = (low >> 64) + static_cast<uint64_t>(high);
  addend[1] = static_cast<uint64_t>(middle);
  addend[2] = static_cast<uint64_t>(high >> 64) + static_cast<uint64_t>(middle >> 64);
  addend[3] = 0;
  if (negative) Negate(addend);
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const UInt128 sum = static_cast<UInt128>(limb_[i]) + addend[i] + carry;
    limb_[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
}

WideTotal WideTotal::Joined() const {
  WideTotal joined = *this;
  Int128 small = 0;
  std::memcpy(&small, small_, sizeof small);
  std::memset(joined.small_, 0, sizeof joined.small_);
  if (small != 0) {
    // |small| < 2^126: as a decimal of kSmallScale decimals it is at most 38 digits.
    joined.AddWide(Decimal{small, kSmallScale}, false);
  }
  return joined;
}

std::string WideTotal::Text() const {
  const WideTotal joined = Joined();
  const uint64_t(&limbs)[4] = joined.limb_;
  uint64_t magnitude[4] = {limbs[0], limbs[1], limbs[2], limbs[3]};
  const bool negative = (limbs[3] >> 63) != 0;
  if (negative) Negate(magnitude);
  uint64_t fraction = DivideInPlace(magnitude, kOne);
  // The whole part, 18 digits at a time from the lowest.
  std::string whole;
  do {
    const uint64_t chunk = DivideInPlace(magnitude, kOne);
    std::string digits = std::to_string(chunk);
    if (!IsZero(magnitude)) digits.insert(0, 18 - digits.size(), '0');
    whole.insert(0, digits);
  } while (!IsZero(magnitude));
  std::string text;
  if (negative) text.push_back('-');
  text += whole;
  if (fraction != 0) {
    int scale = kMaxScale;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --scale;
    }
    std::string digits = std::to_string(fraction);
    text.push_back('.');
    text.append(static_cast<size_t>(scale) - digits.size(), '0');
    text += digits;
  }
  return text;
}

std::optional<int64_t> WideTotal::Integer() const {
  const WideTotal joined = Joined();
  const uint64_t(&limbs)[4] = joined.limb_;
  uint64_t magnitude[4] = {limbs[0], limbs[1], limbs[2], limbs[3]};
  const bool negative = (limbs[3] >> 63) != 0;
  if (negative) Negate(magnitude);
  if (DivideInPlace(magnitude, kOne) != 0) return std::nullopt;
  if (magnitude[1] != 0 || magnitude[2] != 0 || magnitude[3] != 0) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude[0] > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(uint64_t{0} - magnitude[0])
                  : static_cast<int64_t>(magnitude[0]);
}

}  // namespace tallyweave::data
