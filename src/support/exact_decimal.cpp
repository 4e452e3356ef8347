// The exact running total of decimals (see exact_decimal.h).
#include "support/exact_decimal.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace tallyweave::support {

namespace {

using Int128 = DecimalUnits;
__extension__ typedef unsigned __int128 UInt128;

// 10^n for n up to kMaxDecimals.
Int128 PowerOfTen(int n) {
  Int128 power = 1;
  for (int i = 0; i < n; ++i) power *= 10;
  return power;
}

}  // namespace

// Brings the total to `scale` decimals (never fewer than it has); false on overflow.
bool ExactDecimal::Rescale(int scale) {
  if (scale <= scale_) return true;
  Int128 scaled = 0;
  if (__builtin_mul_overflow(units_, PowerOfTen(scale - scale_), &scaled)) return false;
  units_ = scaled;
  scale_ = scale;
  return true;
}

// Adds `units` of 10^-scale; false (and not ok) on overflow.
bool ExactDecimal::AddUnits(Int128 units, int scale) {
  if (!ok_) return false;
  const int common = std::max(scale, scale_);
  Int128 other = 0;
  if (!Rescale(common) || __builtin_mul_overflow(units, PowerOfTen(common - scale), &other) ||
      __builtin_add_overflow(units_, other, &units_)) {
    ok_ = false;
    return false;
  }
  return true;
}

// Reads "-?digits(.digits)?" digit by digit; anything else refuses the total.
bool ExactDecimal::Add(std::string_view text) {
  if (!ok_) return false;
  size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++at;
  Int128 units = 0;
  int decimals = 0;
  bool any_digit = false;
  bool in_fraction = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && !in_fraction) {
      in_fraction = true;
      continue;
    }
    if (c < '0' || c > '9') {
      ok_ = false;
      return false;
    }
    any_digit = true;
    if (in_fraction && ++decimals > kMaxDecimals) {
      ok_ = false;
      return false;
    }
    if (__builtin_mul_overflow(units, 10, &units) ||
        __builtin_add_overflow(units, c - '0', &units)) {
      ok_ = false;
      return false;
    }
  }
  if (!any_digit) {
    ok_ = false;
    return false;
  }
  return AddUnits(negative ? -units : units, decimals);
}

bool ExactDecimal::AddInteger(int64_t value) { return AddUnits(value, 0); }

std::string ExactDecimal::Text() const {
  const bool negative = units_ < 0;
  // The magnitude, digit by digit (no standard text conversion takes 128 bits).
  UInt128 magnitude =
      negative ? static_cast<UInt128>(-(units_ + 1)) + 1 : static_cast<UInt128>(units_);
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  while (static_cast<int>(digits.size()) <= scale_) digits.push_back('0');
  std::reverse(digits.begin(), digits.end());
  if (scale_ > 0) digits.insert(digits.size() - static_cast<size_t>(scale_), ".");
  return negative ? "-" + digits : digits;
}

}  // namespace tallyweave::support
