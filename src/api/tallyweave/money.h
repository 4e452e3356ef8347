// Money: the fixed-point amount in which every figure is computed and returned.
//
// A Money holds a signed 64-bit count of ten-thousandths, so it carries exactly four decimals and
// covers about ±9.2 × 10^14. Conversions into Money round to four decimals with halves going to
// the even neighbour (banker's rounding); a value outside the range is reported, never wrapped.
// The Try* functions report failure through an empty optional and never throw.
//
// Money is a plain value type: copyable, trivially destructible, safe to share between threads.
#ifndef TALLYWEAVE_MONEY_H_
#define TALLYWEAVE_MONEY_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyweave {

class Money {
 public:
  static constexpr int64_t kScale = 10000;

  constexpr Money() = default;

  // The amount whose count of ten-thousandths is `units`.
  static constexpr Money FromUnits(int64_t units) {
    Money m;
    m.units_ = units;
    return m;
  }

  // A whole number of currency units; empty when it does not fit.
  [[nodiscard]] static std::optional<Money> TryFromInteger(int64_t value);
  // A double rounded to four decimals, halves to even; empty for NaN, infinities and overflow.
  [[nodiscard]] static std::optional<Money> TryFromDouble(double value);
  // Decimal text such as "-1234.56785" or "1e3": optional sign, digits, optional "." and digits,
  // optional exponent. Exact: the digits are rounded to four decimals, halves to even, without
  // passing through a double. Empty for malformed text and for overflow.
  [[nodiscard]] static std::optional<Money> TryFromDecimalText(std::string_view text);

  constexpr int64_t units() const { return units_; }
  double ToDouble() const { return static_cast<double>(units_) / kScale; }

  // Exactly four decimals, "." as separator, "-" before negatives: "-1234.5000".
  std::string ToString() const;

  // Checked arithmetic: empty on overflow.
  [[nodiscard]] std::optional<Money> TryAdd(Money other) const;
  [[nodiscard]] std::optional<Money> TrySubtract(Money other) const;

  constexpr bool IsZero() const { return units_ == 0; }
  constexpr auto operator<=>(const Money&) const = default;

 private:
  int64_t units_ = 0;
};

}  // namespace tallyweave

#endif  // TALLYWEAVE_MONEY_H_
