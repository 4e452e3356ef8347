// The months text (tallyweave/month_range.h).
#include "tallyweave/month_range.h"

namespace tallyweave {
namespace {

// The blanks of a month range: what std::regex's \s takes.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// By hand rather than with a regular expression, so that a number of any length is read without
// overflowing: one past the range is as out of range as a hundred digits.
std::optional<std::pair<int16_t, int16_t>> ParseMonthRange(std::string_view text,
                                                           MonthRangeFault* fault,
                                                           std::string* number) {
  size_t i = 0;
  const auto blanks = [&] {
    while (i < text.size() && IsBlank(text[i])) ++i;
  };
  // One month: its digits (a "-" before them allowed), or none.
  const auto month = [&]() -> std::optional<std::string_view> {
    const size_t start = i;
    if (i < text.size() && text[i] == '-') ++i;
    const size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits) return std::nullopt;
    return text.substr(start, i - start);
  };
  *fault = MonthRangeFault::kForm;
  blanks();
  const std::optional<std::string_view> first = month();
  if (!first) return std::nullopt;
  blanks();
  std::optional<std::string_view> last;
  if (i < text.size() && text[i] == '-') {
    ++i;
    blanks();
    last = month();
    if (!last) return std::nullopt;
    blanks();
  }
  if (i != text.size()) return std::nullopt;
  const auto value = [&](std::string_view digits) -> std::optional<int16_t> {
    const bool negative = digits.front() == '-';
    long long n = 0;
    for (const char c : digits.substr(negative ? 1 : 0)) {
      n = n * 10 + (c - '0');
      if (n > 32768) return std::nullopt;
    }
    if (negative) n = -n;
    if (n < -32768 || n > 32767) return std::nullopt;
    return static_cast<int16_t>(n);
  };
  const std::optional<int16_t> m1 = value(*first);
  const std::optional<int16_t> m2 = last ? value(*last) : m1;
  if (!m1 || !m2) {
    *fault = MonthRangeFault::kRange;
    if (number != nullptr) *number = std::string(!m1 ? *first : *last);
    return std::nullopt;
  }
  *fault = MonthRangeFault::kNone;
  return std::pair<int16_t, int16_t>{*m1, *m2};
}

}  // namespace tallyweave
