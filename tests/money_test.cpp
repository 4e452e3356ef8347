// Money: conversions into the fixed-point type, rounding, range and text.
#include "tallyweave/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tallyweave {
namespace {

// Pins Money down as a signed 64-bit count of ten-thousandths, so 12.34 is 123400 units. Text,
// doubles and integers enter through Try functions that return an empty optional when the input is
// not a number or does not fit. Arithmetic answers the same way, and the last tests lead back out
// through text and double. The two limits here serve as the edges of the range throughout.
constexpr int64_t kMaxUnits = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinUnits = std::numeric_limits<int64_t>::min();

struct TextCase {
  const char* text;
  std::optional<int64_t> units;  // empty: not accepted
};

// An amount is scaled to units and a tie goes to the even neighbour: 1.00015 is 10001.5 units and
// becomes 10002, while 1234.56785 is 12345678.5 and stays 12345678. The range is checked after
// rounding, so 922337203685477.58075 fails although its first four decimals fit.
TEST(MoneyTest, DecimalTextIsRoundedExactlyHalvesToEven) {
  const TextCase cases[] = {
      {"0", 0},
      {"12.34", 123400},
      {"-12.34", -123400},
      {"+5", 50000},
      {"1.00005", 10000},      // half, kept digit 0 is even
      {"1.00015", 10002},      // half, kept digit 1 is odd
      {"1.000050001", 10001},  // above the half
      {"-1.00015", -10002},
      {"-1.00005", -10000},
      {"0.00005", 0},
      {"0.000051", 1},
      {"1234.56785", 12345678},
      {"1e3", 10000000},
      {"1E-4", 1},
      {"2.5e-5", 0},
      {"1.5e-4", 2},
      {".5", 5000},
      {"5.", 50000},
      {"0e100000", 0},
      {"00000000000000000000000000000000000000000000000000000000000000000000001.5", 15000},
      {"-0000000000000000000000000000000000000000000000000000000000000000000000.00015", -2},
      {"0000000000000000000000000000000000000000000000000000000000000000000000", 0},
      {"1e-100000", 0},
      {"922337203685477.5807", kMaxUnits},
      {"-922337203685477.5808", kMinUnits},
      {"922337203685477.5808", std::nullopt},
      {"-922337203685477.5809", std::nullopt},
      {"922337203685477.58075", std::nullopt},  // rounds up past the maximum
      {"1e15", std::nullopt},
      {"1e100000", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1.2.3", std::nullopt},
      {" 1", std::nullopt},
      {"1,000", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Money> m = Money::TryFromDecimalText(c.text);
    // Stops the whole test at the first row whose acceptance is wrong; a wrong amount below lets
    // the remaining rows run.
    ASSERT_EQ(m.has_value(), c.units.has_value());
    if (m) {
      EXPECT_EQ(m->units(), *c.units);
    }
  }
}

// The expected units follow from the decimal a person would read, not the stored binary value:
// 123456789.12345 is 1234567891234.5 units, a tie that goes to the even 4. 1e14 makes 10^18 units
// and fits, whereas 1e15 would need 10^19, past the limit of about 9.22 * 10^18.
TEST(MoneyTest, DoubleMeansItsFifteenDigitDecimal) {
  struct Case {
    double value;
    std::optional<int64_t> units;
  };
  const Case cases[] = {
      {0.0, 0},
      {1.5, 15000},
      {0.12345, 1234},  // stored a little below, but means 0.12345: half to even 4
      {0.12355, 1236},  // 5 after an odd digit goes up
      {-0.12345, -1234},
      {2.675, 26750},
      {123456789.12345, 1234567891234},
      {1e14, int64_t{1000000000000000000}},
      {1e15, std::nullopt},
      {-1e15, std::nullopt},
      {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<Money> m = Money::TryFromDouble(c.value);
    ASSERT_EQ(m.has_value(), c.units.has_value());
    if (m) {
      EXPECT_EQ(m->units(), *c.units);
    }
  }
}

TEST(MoneyTest, IntegersWithinRangeOnly) {
  EXPECT_EQ(Money::TryFromInteger(7)->units(), 70000);
  EXPECT_EQ(Money::TryFromInteger(-7)->units(), -70000);
  // Integer division drops the fraction, leaving 922337203685477, the largest whole amount. One
  // more would need 9223372036854780000 units, above the maximum of 9223372036854775807.
  EXPECT_EQ(Money::TryFromInteger(kMaxUnits / 10000)->units(), kMaxUnits / 10000 * 10000);
  EXPECT_EQ(Money::TryFromInteger(kMinUnits / 10000)->units(), kMinUnits / 10000 * 10000);
  EXPECT_FALSE(Money::TryFromInteger(kMaxUnits / 10000 + 1));
  EXPECT_FALSE(Money::TryFromInteger(kMinUnits / 10000 - 1));
  EXPECT_FALSE(Money::TryFromInteger(kMaxUnits));
}

TEST(MoneyTest, ArithmeticReportsOverflowInsteadOfWrapping) {
  const Money max = Money::FromUnits(kMaxUnits);
  const Money min = Money::FromUnits(kMinUnits);
  const Money one = Money::FromUnits(1);
  EXPECT_FALSE(max.TryAdd(one));
  EXPECT_FALSE(min.TrySubtract(one));
  // The negative side reaches one unit further than the positive, so zero minus the minimum has no
  // representation.
  EXPECT_FALSE(Money().TrySubtract(min));
  EXPECT_EQ(max.TrySubtract(one)->units(), kMaxUnits - 1);
  EXPECT_EQ(min.TryAdd(max)->units(), -1);
  EXPECT_EQ(Money::FromUnits(15000).TryAdd(Money::FromUnits(-25000))->units(), -10000);
}

TEST(MoneyTest, ToStringHasFourDecimals) {
  EXPECT_EQ(Money().ToString(), "0.0000");
  EXPECT_EQ(Money::FromUnits(-12345000).ToString(), "-1234.5000");
  // The sign has to survive although the whole part is zero.
  EXPECT_EQ(Money::FromUnits(-1).ToString(), "-0.0001");
  EXPECT_EQ(Money::FromUnits(kMaxUnits).ToString(), "922337203685477.5807");
  EXPECT_EQ(Money::FromUnits(kMinUnits).ToString(), "-922337203685477.5808");
  // The text reads back to the same amount.
  for (int64_t units : {int64_t{0}, int64_t{-1}, int64_t{123456789}, kMaxUnits, kMinUnits}) {
    // Includes the minimum, whose magnitude does not fit in a signed 64-bit integer, in both
    // directions.
    EXPECT_EQ(Money::TryFromDecimalText(Money::FromUnits(units).ToString())->units(), units);
  }
}

TEST(MoneyTest, ToDoubleAndOrdering) {
  EXPECT_DOUBLE_EQ(Money::FromUnits(12345).ToDouble(), 1.2345);
  EXPECT_LT(Money::FromUnits(-1), Money());
  EXPECT_TRUE(Money().IsZero());
  EXPECT_FALSE(Money::FromUnits(1).IsZero());
}

}  // namespace
}  // namespace tallyweave
