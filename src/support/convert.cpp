// Conversions of Variant values.
#include "support/convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/text.h"
#include "tallyweave/caught_error.h"

namespace tallyweave::support {
namespace {

constexpr const char* kSource = "tallyweave";

[[noreturn]] void ThrowInvalidUseOfNull() {
  throw CaughtError(error_number::kInvalidUseOfNull, kSource, "无效使用 Null");
}
[[noreturn]] void ThrowTypeMismatch() {
  throw CaughtError(error_number::kTypeMismatch, kSource, "类型不匹配");
}
[[noreturn]] void ThrowOverflow() { throw CaughtError(error_number::kOverflow, kSource, "溢出"); }

// Numeric text as a double; anything else is a type mismatch.
double NumberFromText(std::string_view text) {
  const std::optional<double> value = ParseNumericText(text);
  if (!value) ThrowTypeMismatch();
  return *value;
}

// Rounds to the nearest whole number with halves going to the even neighbour, whatever the
// floating-point rounding mode of the thread.
double RoundHalfEven(double x) {
  const double floor = std::floor(x);
  const double diff = x - floor;
  if (diff < 0.5) return floor;
  if (diff > 0.5) return floor + 1;
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

}  // namespace

// The text a value shows as when joined to text or stored as a setting.
std::string ToText(const Variant& value) {
  switch (value.kind()) {
    case Variant::Kind::kEmpty:
      return {};
    case Variant::Kind::kNull:
      ThrowInvalidUseOfNull();
    case Variant::Kind::kInt16:
    case Variant::Kind::kInt32:
    case Variant::Kind::kInt64:
      return fmt::format("{}", value.integer());
    case Variant::Kind::kDouble:
      return ShortestNumberText(value.real());
    case Variant::Kind::kBool:
      return value.boolean() ? "True" : "False";
    case Variant::Kind::kDate:
      return value.date().ToDisplayText();
    case Variant::Kind::kDecimal:
    case Variant::Kind::kText:
      return value.text();
  }
  return {};
}

// As ToText, with a null reading as empty text.
std::string ToTextOrEmpty(const Variant& value) {
  return value.is_null() ? std::string() : ToText(value);
}

// The value as a double, for arithmetic on values of any kind.
double ToDouble(const Variant& value) {
  switch (value.kind()) {
    case Variant::Kind::kEmpty:
      return 0;
    case Variant::Kind::kNull:
      ThrowInvalidUseOfNull();
    case Variant::Kind::kInt16:
    case Variant::Kind::kInt32:
    case Variant::Kind::kInt64:
      return static_cast<double>(value.integer());
    case Variant::Kind::kBool:
      return value.boolean() ? -1.0 : 0.0;
    case Variant::Kind::kDouble:
    case Variant::Kind::kDate:
      return value.real();
    case Variant::Kind::kDecimal:
    case Variant::Kind::kText:
      return NumberFromText(value.text());
  }
  return 0;
}

// The value as a 16-bit integer, as a year is taken.
int16_t ToInt16(const Variant& value) {
  if (value.is_integer()) {
    const int64_t n = value.integer();
    if (n < -32768 || n > 32767) ThrowOverflow();
    return static_cast<int16_t>(n);
  }
  const double x = ToDouble(value);
  if (!std::isfinite(x)) ThrowOverflow();
  const double rounded = RoundHalfEven(x);
  if (rounded < -32768.0 || rounded > 32767.0) ThrowOverflow();
  return static_cast<int16_t>(rounded);
}

// The value as a yes/no value, as a stored flag is read.
bool ToBoolean(const Variant& value) {
  switch (value.kind()) {
    case Variant::Kind::kEmpty:
      return false;
    case Variant::Kind::kNull:
      ThrowInvalidUseOfNull();
    case Variant::Kind::kBool:
      return value.boolean();
    case Variant::Kind::kInt16:
    case Variant::Kind::kInt32:
    case Variant::Kind::kInt64:
      return value.integer() != 0;
    case Variant::Kind::kDouble:
    case Variant::Kind::kDate:
      return value.real() != 0;
    case Variant::Kind::kDecimal:
    case Variant::Kind::kText: {
      const std::string_view text = TrimBlanks(value.text());
      if (EqualsAsciiNoCase(text, "True")) return true;
      if (EqualsAsciiNoCase(text, "False")) return false;
      return NumberFromText(text) != 0;
    }
  }
  return false;
}

// Money from a double; a value that does not fit (or is not a number) is an overflow.
Money MoneyFromDouble(double value) {
  const std::optional<Money> money = Money::TryFromDouble(value);
  if (!money) ThrowOverflow();
  return *money;
}

Money CheckedAdd(Money a, Money b) {
  const std::optional<Money> sum = a.TryAdd(b);
  if (!sum) ThrowOverflow();
  return *sum;
}

Money CheckedSubtract(Money a, Money b) {
  const std::optional<Money> difference = a.TrySubtract(b);
  if (!difference) ThrowOverflow();
  return *difference;
}

// Reads a sum through its text, so that every driver's field kinds read alike. The decimal part
// is converted exactly; nothing passes through a double except a value that already is one.
Money ReadSum(const Variant& value) {
  const std::string text = ToTextOrEmpty(value);
  const std::string_view number = LeadingDecimal(text);
  if (number.empty()) return Money();
  const std::optional<Money> money = Money::TryFromDecimalText(number);
  if (!money) ThrowOverflow();
  return *money;
}

// Fifteen significant digits at most, trailing zeros dropped, an exponent ("1E+20", "1E-05") for
// magnitudes from 10^15 up and below 10^-4.
std::string ShortestNumberText(double value) {
  if (value == 0) return "0";  // no "-0"
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  std::string text = fmt::format("{:.15g}", value);
  // Shape the exponent as "E+20" / "E-05".
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  const char sign = text[e + 1];
  std::string digits = text.substr(e + 2);
  while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
  if (digits.size() < 2) digits.insert(0, "0");
  return mantissa + "E" + sign + digits;
}

namespace {

// The blanks a number may have around it, as the exact sum of the SQLite driver skips them.
bool IsNumberBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The most digits a plain decimal text is written with.
constexpr long kMaxPlainDigits = 800;

}  // namespace

// Reads sign, digits with at most one point and an optional exponent, then moves the point by
// the exponent and writes the digits out plainly.
std::optional<std::string> PlainDecimalText(std::string_view text) {
  size_t i = 0;
  size_t n = text.size();
  while (i < n && IsNumberBlank(text[i])) ++i;
  while (n > i && IsNumberBlank(text[n - 1])) --n;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  long point = -1;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      // Leading and trailing zeros are dropped below and the result is held to the limit there;
      // here the text is only kept from growing without bound (an amount form of a plain text of
      // the limit's length, its four decimals padded, still reads back).
      if (static_cast<long>(digits.size()) >= 2 * kMaxPlainDigits) return std::nullopt;
      digits.push_back(c);
    } else if (c == '.' && point < 0) {
      point = static_cast<long>(digits.size());
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  if (point < 0) point = static_cast<long>(digits.size());
  long exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i >= n || text[i] < '0' || text[i] > '9') return std::nullopt;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (exponent <= kMaxPlainDigits * 2) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;
  // The leading zeros carry no digit: dropping them keeps the point where it is.
  size_t first = 0;
  while (first < digits.size() && digits[first] == '0') ++first;
  if (first == digits.size()) return std::string("0");
  digits.erase(0, first);
  const long integer_digits = point - static_cast<long>(first) + exponent;
  if (integer_digits > kMaxPlainDigits || integer_digits < -kMaxPlainDigits) return std::nullopt;
  std::string integer;
  std::string fraction;
  const long size = static_cast<long>(digits.size());
  if (integer_digits <= 0) {
    integer = "0";
    fraction = std::string(static_cast<size_t>(-integer_digits), '0') + digits;
  } else if (integer_digits >= size) {
    integer = digits + std::string(static_cast<size_t>(integer_digits - size), '0');
  } else {
    integer = digits.substr(0, static_cast<size_t>(integer_digits));
    fraction = digits.substr(static_cast<size_t>(integer_digits));
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (static_cast<long>(integer.size() + fraction.size()) > kMaxPlainDigits) return std::nullopt;
  std::string out = negative ? "-" : "";
  out += integer;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

std::optional<std::string> ExactNumberText(const Variant& value) {
  switch (value.kind()) {
    case Variant::Kind::kInt16:
    case Variant::Kind::kInt32:
    case Variant::Kind::kInt64:
      return fmt::format("{}", value.integer());
    case Variant::Kind::kDouble: {
      if (!std::isfinite(value.real())) return std::nullopt;
      char buffer[64];
      const auto written = std::to_chars(buffer, buffer + sizeof buffer, value.real());
      if (written.ec != std::errc()) return std::nullopt;
      return PlainDecimalText(std::string_view(buffer, written.ptr - buffer));
    }
    case Variant::Kind::kDecimal:
    case Variant::Kind::kText:
      return PlainDecimalText(value.text());
    default:
      return std::nullopt;
  }
}

std::string AmountText(std::string_view plain) {
  std::string out(plain);
  const size_t point = out.find('.');
  const size_t decimals = point == std::string::npos ? 0 : out.size() - point - 1;
  if (point == std::string::npos) out += '.';
  if (decimals < 4) out.append(4 - decimals, '0');
  return out;
}

}  // namespace tallyweave::support
