// Money conversions and checked arithmetic.
#include "tallyweave/money.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tallyweave {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Rounds a non-negative magnitude given as integer digits and the digits after the fourth
// decimal, halves to even. `tail` holds the discarded digits; odd tells the last kept digit.
bool TailRoundsUp(std::string_view tail, bool last_kept_odd) {
  if (tail.empty() || tail[0] < '5') return false;
  if (tail[0] > '5') return true;
  for (char c : tail.substr(1)) {
    if (c != '0') return true;
  }
  return last_kept_odd;
}

}  // namespace

std::optional<Money> Money::TryFromInteger(int64_t value) {
  if (value > kMax / kScale || value < kMin / kScale) return std::nullopt;
  return FromUnits(value * kScale);
}

std::optional<Money> Money::TryFromDouble(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // A double stands for the decimal number of its 15 significant digits (0.12345 is stored a
  // little below itself but means 0.12345); that decimal is rounded exactly, halves to even.
  return TryFromDecimalText(fmt::format("{:.15g}", value));
}

std::optional<Money> Money::TryFromDecimalText(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;  // all mantissa digits, without the point
  int point_pos = -1;  // digits before the point
  bool any_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      any_digit = true;
    } else if (c == '.' && point_pos < 0) {
      point_pos = static_cast<int>(digits.size());
    } else {
      break;
    }
  }
  if (!any_digit) return std::nullopt;
  if (point_pos < 0) point_pos = static_cast<int>(digits.size());
  // Leading zeros carry no value; dropped here so that a long run of them is not taken for a
  // number too large to fit.
  const size_t zeros = std::min(digits.find_first_not_of('0'), digits.size());
  digits.erase(0, zeros);
  point_pos -= static_cast<int>(zeros);
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    bool any_exp = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      any_exp = true;
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (!any_exp) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  // Digits before the point after the exponent moves it; the first int_len digits are whole
  // units, the next four the decimals, the rest the tail that rounding discards.
  const int64_t int_len = point_pos + exponent;
  std::string padded = digits;
  int64_t lead = 0;
  if (int_len < 0) {
    lead = -int_len;
    if (lead > 64) return Money();  // far below the fourth decimal
    padded.insert(0, static_cast<size_t>(lead), '0');
  }
  const int64_t whole_len = std::max<int64_t>(int_len, 0);
  const int64_t kept_len = whole_len + 4;
  if (static_cast<int64_t>(padded.size()) < kept_len) {
    if (kept_len > 64) {
      // Too many digits to fit unless they are all zeros.
      for (char c : padded) {
        if (c != '0') return std::nullopt;
      }
      return Money();
    }
    padded.append(static_cast<size_t>(kept_len - padded.size()), '0');
  }
  std::string_view kept(padded.data(), static_cast<size_t>(kept_len));
  std::string_view tail(padded.data() + kept_len, padded.size() - static_cast<size_t>(kept_len));

  // Accumulate as a negative number so that the minimum value fits.
  int64_t acc = 0;
  for (char c : kept) {
    const int d = c - '0';
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  const bool odd = !kept.empty() && ((kept.back() - '0') % 2 == 1);
  if (TailRoundsUp(tail, odd)) {
    if (acc == kMin) return std::nullopt;
    acc -= 1;
  }
  if (!negative) {
    if (acc == kMin) return std::nullopt;
    acc = -acc;
  }
  return FromUnits(acc);
}

std::string Money::ToString() const {
  const bool negative = units_ < 0;
  // Work on the magnitude as unsigned so that the minimum value is safe.
  const uint64_t magnitude =
      negative ? static_cast<uint64_t>(-(units_ + 1)) + 1 : static_cast<uint64_t>(units_);
  return fmt::format("{}{}.{:04}", negative ? "-" : "", magnitude / kScale, magnitude % kScale);
}

std::optional<Money> Money::TryAdd(Money other) const {
  int64_t out;
  if (__builtin_add_overflow(units_, other.units_, &out)) return std::nullopt;
  return FromUnits(out);
}

std::optional<Money> Money::TrySubtract(Money other) const {
  int64_t out;
  if (__builtin_sub_overflow(units_, other.units_, &out)) return std::nullopt;
  return FromUnits(out);
}

}  // namespace tallyweave
