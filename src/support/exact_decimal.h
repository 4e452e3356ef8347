// ExactDecimal: an exact running total of decimal numbers, for adding up partial sums.
//
// A figure computed from several partial sums must be the figure one sum over all the values
// would give: the partials are added exactly and the total is then read by the rule for reading
// a sum, as that one sum would have been. The total is a 128-bit integer of units of 10^-scale,
// the scale growing to the most decimals a partial has (at most kMaxDecimals). Anything it cannot
// hold exactly -- more decimals, a total beyond its range, text that is not a plain decimal --
// makes Add fail and leaves the total unusable (ok() false), so that the caller computes the
// figure another way.
//
// A value type; not shared between threads.
#ifndef TALLYWEAVE_SUPPORT_EXACT_DECIMAL_H_
#define TALLYWEAVE_SUPPORT_EXACT_DECIMAL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tallyweave::support {

// The units of the total: a 128-bit integer (a GNU extension that g++ and clang both have).
__extension__ typedef __int128 DecimalUnits;

class ExactDecimal {
 public:
  // The most decimals a partial may have. Fewer than an exact sum's own limit, so that a partial
  // that reached that limit (and may have been rounded there) is refused.
  static constexpr int kMaxDecimals = 17;

  // Adds a plain decimal text: an optional "-", digits, and optionally "." and digits. False (and
  // ok() false from then on) for any other text, more decimals than kMaxDecimals, or overflow.
  bool Add(std::string_view text);
  bool AddInteger(int64_t value);

  bool ok() const { return ok_; }
  // The total as plain decimal text ("-12.5", "0"); meaningful while ok().
  std::string Text() const;

 private:
  bool Rescale(int scale);
  bool AddUnits(DecimalUnits units, int scale);

  DecimalUnits units_ = 0;
  int scale_ = 0;
  bool ok_ = true;
};

}  // namespace tallyweave::support

#endif  // TALLYWEAVE_SUPPORT_EXACT_DECIMAL_H_
