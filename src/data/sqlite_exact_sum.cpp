// The exact sum aggregate for SQLite connections (see sqlite_exact_sum.h).
#include "data/sqlite_exact_sum.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tallyweave::data {
namespace {

__extension__ typedef __int128 Int128;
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

// A decimal number: units / 10^scale.
struct Decimal {
  Int128 units = 0;
  int scale = 0;
};

enum class Parsed { kOk, kNotNumber, kOutOfRange };

constexpr double kSmallDoubleLimit = 8589934592.0;  // 2^33

constexpr Int128 kInt128Max = static_cast<Int128>(~UInt128(0) >> 1);
constexpr Int128 kInt128Min = -kInt128Max - 1;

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

// total += value (or -= for `subtract`); false (total unchanged) on overflow.
bool AddChecked(Int128& total, Int128 value, bool subtract) {
  if (subtract) {
    if (value == kInt128Min) return false;
    value = -value;
  }
  if ((value > 0 && total > kInt128Max - value) || (value < 0 && total < kInt128Min - value)) {
    return false;
  }
  total += value;
  return true;
}

// The running total of one aggregate. SQLite zero-fills it, which is the empty total. Its memory
// is only 8-byte aligned, too little for a 128-bit integer, so it is copied in and out.
struct SumState {
  Int128 total;
  int scale;
  bool out_of_range;
  int64_t count;         // non-null values added
  int64_t non_integers;  // of which not integers
};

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
bool SmallDecimalOfDouble(double value, Decimal& out) {
  if (!(value > -kSmallDoubleLimit && value < kSmallDoubleLimit)) return false;
  const auto units = static_cast<int64_t>(std::llround(value * 10000.0));
  if (static_cast<double>(units) / 10000.0 != value) return false;
  int64_t reduced = units;
  int scale = 4;
  while (scale > 0 && reduced % 10 == 0) {
    reduced /= 10;
    --scale;
  }
  out = Decimal{reduced, scale};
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

// Adds (or, for a window's inverse, subtracts) one decimal to the total, rescaling whichever
// side has fewer decimals.
void Accumulate(SumState& state, Decimal value, bool subtract) {
  if (state.out_of_range) return;
  if (value.scale > state.scale) {
    if (!MulPow10(state.total, value.scale - state.scale)) {
      state.out_of_range = true;
      return;
    }
    state.scale = value.scale;
  } else if (value.scale < state.scale) {
    if (!MulPow10(value.units, state.scale - value.scale)) {
      state.out_of_range = true;
      return;
    }
  }
  if (!AddChecked(state.total, value.units, subtract)) state.out_of_range = true;
}

// Turns one argument into the decimal it stands for, following the type it has.
Parsed ValueOf(sqlite3_value* argument, Decimal& out, bool& integral) {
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
    default:
      break;
  }
  // Text that is no decimal number, or a BLOB: the number SQLite's own conversion reads.
  integral = false;
  return DecimalOfDouble(sqlite3_value_double(argument), out);
}

// Adds or removes one row's value.
void StepOrInverse(sqlite3_context* context, sqlite3_value* argument, bool inverse) {
  if (sqlite3_value_type(argument) == SQLITE_NULL) return;
  void* memory = sqlite3_aggregate_context(context, sizeof(SumState));
  if (memory == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  SumState copy;
  std::memcpy(&copy, memory, sizeof copy);
  SumState* state = &copy;
  Decimal value;
  bool integral = false;
  const Parsed parsed = ValueOf(argument, value, integral);
  const int64_t delta = inverse ? -1 : 1;
  state->count += delta;
  if (!integral) state->non_integers += delta;
  if (parsed == Parsed::kOutOfRange) {
    state->out_of_range = true;
  } else {
    Accumulate(*state, value, inverse);
  }
  std::memcpy(memory, &copy, sizeof copy);
}

void Step(sqlite3_context* context, int, sqlite3_value** argv) {
  StepOrInverse(context, argv[0], false);
}

void Inverse(sqlite3_context* context, int, sqlite3_value** argv) {
  StepOrInverse(context, argv[0], true);
}

// The decimal text of units / 10^scale, without trailing zeros in the fraction.
std::string DecimalText(Int128 units, int scale) {
  const bool negative = units < 0;
  UInt128 magnitude = negative ? UInt128(0) - UInt128(units) : UInt128(units);
  char digits[48];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  while (length <= scale) digits[length++] = '0';  // at least one digit before the point
  int first_kept = 0;                              // trailing fraction zeros are dropped
  while (first_kept < scale && digits[first_kept] == '0') ++first_kept;
  std::string text;
  if (negative) text.push_back('-');
  for (int k = length - 1; k >= scale; --k) text.push_back(digits[k]);
  if (first_kept < scale) {
    text.push_back('.');
    for (int k = scale - 1; k >= first_kept; --k) text.push_back(digits[k]);
  }
  return text;
}

// Gives the current total as the result: NULL, INTEGER or exact decimal TEXT.
void Result(sqlite3_context* context) {
  void* memory = sqlite3_aggregate_context(context, 0);
  SumState copy{};
  if (memory != nullptr) std::memcpy(&copy, memory, sizeof copy);
  const SumState* state = &copy;
  if (state->count == 0) {
    sqlite3_result_null(context);
    return;
  }
  if (state->non_integers == 0) {
    Int128 whole = state->total;
    if (state->scale > 0) whole /= kPow10.value[state->scale];  // only after a window's inverse
    if (state->out_of_range || whole > INT64_MAX || whole < INT64_MIN) {
      sqlite3_result_error(context, "integer overflow", -1);
      return;
    }
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(whole));
    return;
  }
  if (state->out_of_range) {
    sqlite3_result_error(context, "exact sum out of range", -1);
    return;
  }
  const std::string text = DecimalText(state->total, state->scale);
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

// One call per connection; SQLite's own sum is left as it is.
int RegisterExactSum(sqlite3* db) {
  return sqlite3_create_window_function(db, kExactSumName, 1,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                        nullptr, Step, Result, Result, Inverse, nullptr);
}

}  // namespace tallyweave::data
