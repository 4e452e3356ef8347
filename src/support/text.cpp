// Text rules: blanks, numeric text, date text, quoting and code points.
#include "support/text.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace tallyweave::support {
namespace {

constexpr std::string_view kYenHalfWidth = "\xC2\xA5";      // ¥ U+00A5
constexpr std::string_view kYenFullWidth = "\xEF\xBF\xA5";  // ￥ U+FFE5

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view text;
  size_t pos = 0;

  bool AtEnd() const { return pos >= text.size(); }
  char Peek() const { return AtEnd() ? '\0' : text[pos]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos;
    return true;
  }
  bool TakeText(std::string_view s) {
    if (text.substr(pos, s.size()) != s) return false;
    pos += s.size();
    return true;
  }
  bool TakeCurrency() { return TakeText(kYenHalfWidth) || TakeText(kYenFullWidth); }
  void SkipBlanks() {
    while (Take(kBlank)) {
    }
  }
};

// Reads an &H or &O literal that fills the whole text. Like the locale's parser, a literal of up
// to 16 bits is a 16-bit signed value and one of up to 32 bits a 32-bit signed value (&HFFFF is
// -1, &H10000 is 65536); longer literals are not numeric.
std::optional<double> ParseRadixLiteral(std::string_view body) {
  if (body.size() < 3 || body[0] != '&') return std::nullopt;
  const char kind = body[1];
  int base;
  if (kind == 'H' || kind == 'h') {
    base = 16;
  } else if (kind == 'O' || kind == 'o') {
    base = 8;
  } else {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : body.substr(2)) {
    int digit;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value <= 0xFFFF) return static_cast<double>(static_cast<int16_t>(value));
  return static_cast<double>(static_cast<int32_t>(value));
}

// Reads a run of one or two digits; returns -1 when there is none.
int TakeSmallNumber(Cursor& c, size_t min_digits, size_t max_digits) {
  size_t n = 0;
  int value = 0;
  while (n < max_digits && IsDigit(c.Peek())) {
    value = value * 10 + (c.Peek() - '0');
    ++c.pos;
    ++n;
  }
  return n >= min_digits ? value : -1;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The length of the UTF-8 sequence that starts at text[i] when it is well formed, else 0.
size_t ValidSequenceLength(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

// Leading and trailing U+0020 go; every other character, tabs included, stays.
std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// Token 0 of the text split at a blank, as the dimension codes are taken.
std::string_view FirstToken(std::string_view text) { return text.substr(0, text.find(kBlank)); }

// The value of numeric text, for the callers that need no more.
std::optional<double> ParseNumericText(std::string_view text) {
  const std::optional<NumericText> number = ReadNumericText(text);
  if (!number) return std::nullopt;
  return number->value;
}

// Whether the whole text is one number under the locale's rules, its value and its sign. The
// number may carry one sign (before or after it) or stand between parentheses (negative), and one
// currency symbol before or after; blanks may separate these parts. Group separators are accepted
// between digits of the integer part only, as a lenient locale parser does. A value too large for
// a double is not numeric; one too small to represent reads as 0.
std::optional<NumericText> ReadNumericText(std::string_view text) {
  const std::string_view body = TrimBlanks(text);
  if (body.empty()) return std::nullopt;
  if (body[0] == '&') {
    const std::optional<double> literal = ParseRadixLiteral(body);
    if (!literal) return std::nullopt;
    return NumericText{*literal};
  }

  Cursor c{body};
  bool negative = false;
  bool have_sign = false;
  bool have_currency = false;
  bool open_paren = false;

  // Everything that may come before the digits.
  for (;;) {
    c.SkipBlanks();
    if (!have_currency && c.TakeCurrency()) {
      have_currency = true;
    } else if (!have_sign && !open_paren && (c.Peek() == '+' || c.Peek() == '-')) {
      negative = c.Peek() == '-';
      have_sign = true;
      ++c.pos;
    } else if (!have_sign && !open_paren && c.Take('(')) {
      open_paren = true;
    } else {
      break;
    }
  }

  // The mantissa: integer digits with group separators, then an optional fraction.
  std::string number;
  bool any_digit = false;
  while (IsDigit(c.Peek()) || (any_digit && c.Peek() == ',')) {
    if (c.Peek() != ',') {
      number.push_back(c.Peek());
      any_digit = true;
    }
    ++c.pos;
  }
  if (c.Take('.')) {
    number.push_back('.');
    while (IsDigit(c.Peek())) {
      number.push_back(c.Peek());
      any_digit = true;
      ++c.pos;
    }
  }
  if (!any_digit) return std::nullopt;

  // The exponent: E or D, an optional sign, digits.
  bool negative_exponent = false;
  if (c.Peek() == 'E' || c.Peek() == 'e' || c.Peek() == 'D' || c.Peek() == 'd') {
    ++c.pos;
    number.push_back('e');
    if (c.Peek() == '+' || c.Peek() == '-') {
      negative_exponent = c.Peek() == '-';
      number.push_back(c.Peek());
      ++c.pos;
    }
    if (!IsDigit(c.Peek())) return std::nullopt;
    while (IsDigit(c.Peek())) {
      number.push_back(c.Peek());
      ++c.pos;
    }
  }

  // Everything that may come after the digits.
  bool close_paren = false;
  for (;;) {
    c.SkipBlanks();
    if (!have_currency && c.TakeCurrency()) {
      have_currency = true;
    } else if (!have_sign && !open_paren && (c.Peek() == '+' || c.Peek() == '-')) {
      negative = c.Peek() == '-';
      have_sign = true;
      ++c.pos;
    } else if (open_paren && !close_paren && c.Take(')')) {
      close_paren = true;
    } else {
      break;
    }
  }
  if (!c.AtEnd() || open_paren != close_paren) return std::nullopt;

  double value = 0;
  const char* first = number.data();
  const char* last = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return std::nullopt;
    value = 0;
  } else if (ec != std::errc() || ptr != last) {
    return std::nullopt;
  }
  if (open_paren || negative) value = -value;
  return NumericText{value, have_sign, open_paren};
}

// Whether the text is a calendar date written year first, and its date and time. A plain number
// is not a date: the text must hold a year of four digits, a month and a day, joined by the same
// "-" or "/"; the year runs from 100 to 9999.
std::optional<Date> ParseDateText(std::string_view text) {
  Cursor c{TrimBlanks(text)};
  if (c.text.empty()) return std::nullopt;
  const int year = TakeSmallNumber(c, 4, 4);
  if (year < 100) return std::nullopt;
  const char separator = c.Peek();
  if (separator != '-' && separator != '/') return std::nullopt;
  ++c.pos;
  const int month = TakeSmallNumber(c, 1, 2);
  if (month < 1 || month > 12 || !c.Take(separator)) return std::nullopt;
  const int day = TakeSmallNumber(c, 1, 2);
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;

  double serial = Date::FromCivil(year, month, day).serial();
  if (c.AtEnd()) return Date(serial);

  // A time of day after "T" or after blanks: h:mm or h:mm:ss.
  if (!c.Take('T')) {
    if (c.Peek() != kBlank) return std::nullopt;
    c.SkipBlanks();
  }
  const int hour = TakeSmallNumber(c, 1, 2);
  if (hour < 0 || hour > 23 || !c.Take(':')) return std::nullopt;
  const int minute = TakeSmallNumber(c, 2, 2);
  if (minute < 0 || minute > 59) return std::nullopt;
  int second = 0;
  if (c.Take(':')) {
    second = TakeSmallNumber(c, 2, 2);
    if (second < 0 || second > 59) return std::nullopt;
  }
  if (!c.AtEnd()) return std::nullopt;
  serial += (hour * 3600 + minute * 60 + second) / 86400.0;
  return Date(serial);
}

// Doubles each single quote so the text stays one literal between single quotes.
std::string AsciiLowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = AsciiLower(c);
  return lowered;
}

std::string AsciiUppered(std::string_view text) {
  std::string uppered(text);
  for (char& c : uppered) c = AsciiUpper(c);
  return uppered;
}

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithAsciiNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsAsciiNoCase(text.substr(0, prefix.size()), prefix);
}

std::string QuoteSqlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out.push_back(ch);
    if (ch == '\'') out.push_back('\'');
  }
  return out;
}

// Dates are written as yyyy-mm-dd so that every database reads them alike; the caller keeps the
// rewritten text.
std::string FormatDateWithBrackets(std::string& mydate, std::string_view brackets) {
  if (const auto date = ParseDateText(mydate)) mydate = date->ToIsoDate();
  std::string written(brackets);
  written += mydate;
  written += brackets;
  return written;
}

// The decimal number a sum's text starts with, the part a C-style number reader would take.
std::string_view LeadingDecimal(std::string_view text) {
  size_t start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  size_t i = start;
  if (text[i] == '+' || text[i] == '-') ++i;
  bool any_digit = false;
  while (i < text.size() && IsDigit(text[i])) {
    ++i;
    any_digit = true;
  }
  if (i < text.size() && text[i] == '.') {
    size_t j = i + 1;
    bool fraction_digit = false;
    while (j < text.size() && IsDigit(text[j])) {
      ++j;
      fraction_digit = true;
    }
    if (any_digit || fraction_digit) {
      i = j;
      any_digit = true;
    }
  }
  if (!any_digit) return {};
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      i = j;
    }
  }
  return text.substr(start, i - start);
}

// Counts characters as lengths are counted in this library: one per code point, one per stray
// byte.
size_t CountCodePoints(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const size_t len = ValidSequenceLength(text, i);
    i += len == 0 ? 1 : len;
  }
  return count;
}

// The first character, as the balance direction's first letter is compared.
std::string_view FirstCodePoint(std::string_view text) {
  if (text.empty()) return {};
  const size_t len = ValidSequenceLength(text, 0);
  return text.substr(0, len == 0 ? 1 : len);
}

// Whether every byte belongs to a well-formed, shortest-form sequence of a scalar value.
bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t len = ValidSequenceLength(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace tallyweave::support
