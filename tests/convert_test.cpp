// Conversions of values: display text, 16-bit years, doubles, yes/no, checked money and the rule
// for reading a sum.
#include "support/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tallyweave/caught_error.h"

namespace tallyweave::support {
namespace {

// Runs `f` and returns the number of the CaughtError it throws (0 when it throws none).
template <typename F>
int32_t ErrorNumberOf(F&& f) {
  // Catches nothing but CaughtError, so an exception of another type leaves the helper and fails
  // the test instead of passing for a number.
  try {
    f();
  } catch (const CaughtError& e) {
    return e.Number;
  }
  return 0;
}

// Both ToText and ToTextOrEmpty are held to the same text for each row; the one value on which
// they differ, Null, has its own test below.
TEST(ConvertTest, ToText) {
  struct Case {
    Variant value;
    std::string text;
  };
  // Doubles are shown with at most 15 significant digits: 0.1 + 0.2 is stored as
  // 0.30000000000000004 and reads "0.3". The exponent form starts where 15 digits no longer hold
  // the whole part, so 123456789012345 stays plain and 1e15 becomes "1E+15"; on the small side
  // 0.0001 stays plain and 1e-5 does not. A Decimal keeps its trailing zeros. The lowest int64_t
  // is written as a subtraction because 9223372036854775808 does not fit the type before the minus
  // is applied.
  const Case cases[] = {
      {Variant("abc"), "abc"},
      {Variant(" a "), " a "},
      {Variant(), ""},
      {Variant(int16_t{-5}), "-5"},
      {Variant(int32_t{2007}), "2007"},
      {Variant(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Variant(2007.0), "2007"},
      {Variant(1.5), "1.5"},
      {Variant(0.1), "0.1"},
      {Variant(-0.0), "0"},
      {Variant(1e20), "1E+20"},
      {Variant(1e-5), "1E-05"},
      {Variant(0.0001), "0.0001"},
      {Variant(123456789012345.0), "123456789012345"},
      {Variant(1e15), "1E+15"},
      {Variant(0.1 + 0.2), "0.3"},
      {Variant(1.0 / 3), "0.333333333333333"},
      {Variant::Decimal("-12.3400"), "-12.3400"},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant(Date::FromCivil(2007, 3, 5)), "2007-03-05"},
      {Variant(Date(39083.5)), "2007-01-01 12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToText(c.value), c.text);
    EXPECT_EQ(ToTextOrEmpty(c.value), c.text);
  }
}

// Null is an error where a text is demanded and an empty text where values are joined. FAIL()
// returns from the test, so the last check runs just when ToText has thrown.
TEST(ConvertTest, NullHasNoTextButJoinsAsEmpty) {
  try {
    ToText(Variant::Null());
    FAIL() << "no error";
  } catch (const CaughtError& e) {
    EXPECT_EQ(e.Number, error_number::kInvalidUseOfNull);
    EXPECT_EQ(e.Description, "无效使用 Null");
  }
  EXPECT_EQ(ToTextOrEmpty(Variant::Null()), "");
}

// Rounding comes before the range check, which decides the cases at the edges. 32767.49 rounds to
// 32767 and fits, 32767.5 goes to the even 32768 and overflows, while -32768.5 goes to the even
// -32768 and fits.
TEST(ConvertTest, ToInt16RoundsHalvesToEvenAndChecksRange) {
  struct Case {
    Variant value;
    int16_t result;
    int32_t error;  // 0: no error
  };
  // An empty Variant converts to 0, but an empty string is a type mismatch, and Null has an error
  // of its own. Text may carry blanks and group separators, so "1,999" is 1999, yet a date's text
  // is refused rather than read up to its first dash. Infinity and 1e300 must be caught as
  // doubles, since C++ leaves the cast of an out-of-range double to an integer undefined.
  const Case cases[] = {
      {Variant(2006.5), 2006, 0},
      {Variant(2007.5), 2008, 0},
      {Variant(2007.4999), 2007, 0},
      {Variant(-2.5), -2, 0},
      {Variant(-3.5), -4, 0},
      {Variant(0.5), 0, 0},
      {Variant("2007"), 2007, 0},
      {Variant(" 2007.5 "), 2008, 0},
      {Variant("1,999"), 1999, 0},
      {Variant::Decimal("2006.50"), 2006, 0},
      {Variant(int32_t{2007}), 2007, 0},
      {Variant(int32_t{32767}), 32767, 0},
      {Variant(int32_t{-32768}), -32768, 0},
      {Variant(32767.49), 32767, 0},
      {Variant(-32768.5), -32768, 0},  // halves to even stays in range
      {Variant(), 0, 0},
      {Variant(true), -1, 0},
      {Variant(int32_t{40000}), 0, error_number::kOverflow},
      {Variant(40000.0), 0, error_number::kOverflow},
      {Variant("40000"), 0, error_number::kOverflow},
      {Variant(32767.5), 0, error_number::kOverflow},
      {Variant(int64_t{-32769}), 0, error_number::kOverflow},
      {Variant(1e300), 0, error_number::kOverflow},
      {Variant(std::numeric_limits<double>::infinity()), 0, error_number::kOverflow},
      {Variant("abc"), 0, error_number::kTypeMismatch},
      {Variant(""), 0, error_number::kTypeMismatch},
      {Variant("2007-01-01"), 0, error_number::kTypeMismatch},
      {Variant::Null(), 0, error_number::kInvalidUseOfNull},
  };
  for (const Case& c : cases) {
    // The trace uses ToTextOrEmpty because ToText would throw on the Null row, outside the helper
    // that catches the error.
    SCOPED_TRACE(ToTextOrEmpty(c.value));
    int16_t got = 0;
    EXPECT_EQ(ErrorNumberOf([&] { got = ToInt16(c.value); }), c.error);
    // After an error `got` still has its initial 0, which says nothing about the conversion, so
    // the result is compared only for rows that expect none.
    if (c.error == 0) {
      EXPECT_EQ(got, c.result);
    }
  }
  try {
    // That 40000.0 overflows is already a row of the table; this looks at the description that
    // comes with the number.
    ToInt16(Variant(40000.0));
  } catch (const CaughtError& e) {
    EXPECT_EQ(e.Description, "溢出");
  }
  try {
    ToInt16(Variant("x"));
  } catch (const CaughtError& e) {
    EXPECT_EQ(e.Description, "类型不匹配");
  }
}

// Text in parentheses is negative and its group separators are dropped, so "(1,200.5)" gives
// -1200.5. True is -1, not the 1 of C++, and a date gives its day number with the time as the
// fraction, .5 being noon. "1001-1002" must be refused as a whole: neither the leading 1001 nor
// the difference -1 is an acceptable reading.
TEST(ConvertTest, ToDouble) {
  EXPECT_EQ(ToDouble(Variant(int32_t{-7})), -7.0);
  EXPECT_EQ(ToDouble(Variant(1.25)), 1.25);
  EXPECT_EQ(ToDouble(Variant::Decimal("12.5")), 12.5);
  EXPECT_EQ(ToDouble(Variant("(1,200.5)")), -1200.5);
  EXPECT_EQ(ToDouble(Variant(true)), -1.0);
  EXPECT_EQ(ToDouble(Variant(false)), 0.0);
  EXPECT_EQ(ToDouble(Variant(Date(39083.5))), 39083.5);
  EXPECT_EQ(ToDouble(Variant()), 0.0);
  EXPECT_EQ(ErrorNumberOf([] { ToDouble(Variant("1001-1002")); }), error_number::kTypeMismatch);
  EXPECT_EQ(ErrorNumberOf([] { ToDouble(Variant::Null()); }), error_number::kInvalidUseOfNull);
}

TEST(ConvertTest, ToBoolean) {
  struct Case {
    Variant value;
    bool result;
    int32_t error;
  };
  // A number is true when it is not zero, with no rounding first: 0.5 is true, although ToInt16
  // would make it 0. Decimal "0.00" is judged by its value, not its text. Text may be True or
  // False in either case with blanks around it, or a number; other words and the empty string are
  // mismatches, while an empty Variant is false.
  const Case cases[] = {
      {Variant(true), true, 0},
      {Variant(false), false, 0},
      {Variant(int16_t{0}), false, 0},
      {Variant(int16_t{-1}), true, 0},
      {Variant(int32_t{1}), true, 0},
      {Variant(int64_t{2}), true, 0},
      {Variant(0.0), false, 0},
      {Variant(0.5), true, 0},
      {Variant::Decimal("0.00"), false, 0},
      {Variant::Decimal("1"), true, 0},
      {Variant("True"), true, 0},
      {Variant("false"), false, 0},
      {Variant(" TRUE "), true, 0},
      {Variant("0"), false, 0},
      {Variant("-1"), true, 0},
      {Variant(), false, 0},
      {Variant("yes"), false, error_number::kTypeMismatch},
      {Variant(""), false, error_number::kTypeMismatch},
      {Variant::Null(), false, error_number::kInvalidUseOfNull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToTextOrEmpty(c.value));
    bool got = false;
    EXPECT_EQ(ErrorNumberOf([&] { got = ToBoolean(c.value); }), c.error);
    if (c.error == 0) {
      EXPECT_EQ(got, c.result);
    }
  }
}

// A unit is a ten-thousandth, and halves go to the even unit: 1.23455 is 12345.5 units and becomes
// 12346, -1.23445 is -12344.5 and becomes -12344.
TEST(ConvertTest, CheckedMoneyThrowsOverflow) {
  const Money max = Money::FromUnits(std::numeric_limits<int64_t>::max());
  const Money min = Money::FromUnits(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(MoneyFromDouble(1.23455).units(), 12346);
  EXPECT_EQ(MoneyFromDouble(-1.23445).units(), -12344);
  EXPECT_EQ(CheckedAdd(Money::FromUnits(1), Money::FromUnits(2)).units(), 3);
  EXPECT_EQ(CheckedSubtract(Money::FromUnits(1), Money::FromUnits(2)).units(), -1);
  // 1e15 would need 1e19 units, above the int64_t limit of about 9.22e18. NaN has no amount at all
  // and is reported with the same number.
  EXPECT_EQ(ErrorNumberOf([] { MoneyFromDouble(1e15); }), error_number::kOverflow);
  EXPECT_EQ(ErrorNumberOf([] { MoneyFromDouble(std::numeric_limits<double>::quiet_NaN()); }),
            error_number::kOverflow);
  // One unit past either end must be noticed before the sum is formed, because signed overflow is
  // undefined in C++ and cannot be tested for afterwards.
  EXPECT_EQ(ErrorNumberOf([&] { CheckedAdd(max, Money::FromUnits(1)); }), error_number::kOverflow);
  EXPECT_EQ(ErrorNumberOf([&] { CheckedSubtract(min, Money::FromUnits(1)); }),
            error_number::kOverflow);
}

TEST(ConvertTest, ReadSum) {
  struct Case {
    Variant value;
    std::optional<int64_t> units;  // empty: overflow
  };
  const Case cases[] = {
      {Variant::Null(), 0},
      {Variant(), 0},
      {Variant(int32_t{0}), 0},
      {Variant(int64_t{1234}), 12340000},
      {Variant(int64_t{-922337203685477}), -9223372036854770000},
      {Variant(int64_t{922337203685478}), std::nullopt},
      {Variant(1.5), 15000},
      {Variant(-0.00005), 0},           // half to even
      {Variant(0.00015), 2},            // half to even (the double is below the half)
      {Variant(1234.56785), 12345678},  // its 15-digit text is exact
      {Variant(0.1 + 0.2), 3000},
      // A double is first rounded to 15 significant digits: 123456789.0123456 -> ...012346.
      {Variant(123456789.0123456), 1234567890123},
      {Variant(1e20), std::nullopt},
      {Variant(1e-20), 0},  // "1E-20"
      {Variant(-1e15), std::nullopt},
      {Variant::Decimal("1e3"), 10000000},
      {Variant("1e3"), 10000000},
      {Variant::Decimal("123456789012.34565"), 1234567890123456},  // exact, half to even
      {Variant::Decimal("123456789012.34575"), 1234567890123458},
      {Variant::Decimal("922337203685477.5807"), std::numeric_limits<int64_t>::max()},
      {Variant::Decimal("922337203685477.5808"), std::nullopt},
      {Variant::Decimal("-922337203685477.5808"), std::numeric_limits<int64_t>::min()},
      {Variant("  -12.5 yuan"), -125000},
      {Variant("abc"), 0},
      {Variant(""), 0},
      {Variant("1,234.5"), 10000},  // stops at the group separator
      {Variant(true), 0},
      {Variant(Date::FromCivil(2007, 1, 1)), 20070000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToTextOrEmpty(c.value));
    // This asks whether a value is present, not whether it is nonzero: a row that expects 0 units
    // takes the first branch, and only nullopt means overflow.
    if (c.units) {
      EXPECT_EQ(ReadSum(c.value).units(), *c.units);
    } else {
      EXPECT_EQ(ErrorNumberOf([&] { ReadSum(c.value); }), error_number::kOverflow);
    }
  }
}

TEST(ConvertTest, ShortestNumberText) {
  struct Case {
    double value;
    const char* text;
  };
  // The exponent has a sign and at least two digits, so 1.5e-7 ends in "E-07" and 1e100 in
  // "E+100". Integer constants may stand in braces for a double because each of them is exactly
  // representable.
  const Case cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {1200, "1200"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e20, "1E+20"},
      {-1e20, "-1E+20"},
      {1.5e-7, "1.5E-07"},
      {1e100, "1E+100"},
      {1e-300, "1E-300"},
      {999999999999999, "999999999999999"},
      {2.675, "2.675"},
      {1234.5678, "1234.5678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShortestNumberText(c.value), c.text);
  }
}

// The exact number a stored value stands for, written plainly, and the amount form of the lines.
TEST(ConvertTest, ExactNumberTextAndTheAmountForm) {
  struct Case {
    Variant value;
    std::optional<std::string> plain;
    const char* amount;  // of the plain text, when there is one
  };
  // The plain text has no exponent, no surplus zeros and no rounding to 15 digits: 0.1 - 0.3 keeps
  // all its 17 digits. The amount form pads to four decimals but never cuts, so "12.5" becomes
  // "12.5000" and "1200.21875" stays. Text must be a number as a whole; "1,200.00", of which
  // ReadSum would take the 1, gives nothing here.
  const Case cases[] = {
      {Variant(int64_t{0}), "0", "0.0000"},
      {Variant(int32_t{-1200}), "-1200", "-1200.0000"},
      {Variant(12.5), "12.5", "12.5000"},
      {Variant(0.1 - 0.3), "-0.19999999999999998", "-0.19999999999999998"},  // the double's own
      {Variant(1e-5), "0.00001", "0.00001"},
      {Variant(1e21), "1000000000000000000000", "1000000000000000000000.0000"},
      {Variant::Decimal("0.0000"), "0", "0.0000"},  // PostgreSQL's NUMERIC(18,4)
      {Variant::Decimal("-0.00"), "0", "0.0000"},   // no negative zero
      {Variant::Decimal("1200.21875"), "1200.21875", "1200.21875"},
      {Variant(std::string(" 007.50 ")), "7.5", "7.5000"},
      {Variant(std::string("2.5E-3")), "0.0025", "0.0025"},
      {Variant(std::string("1,200.00")), std::nullopt, nullptr},
      {Variant(std::string("abc")), std::nullopt, nullptr},
      {Variant(std::string("")), std::nullopt, nullptr},
      {Variant(std::string("1e999999")), std::nullopt, nullptr},  // beyond any plain text
      {Variant::Decimal("NaN"), std::nullopt, nullptr},
      {Variant::Null(), std::nullopt, nullptr},
      {Variant(true), std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> plain = ExactNumberText(c.value);
    EXPECT_EQ(plain, c.plain) << ToTextOrEmpty(c.value);
    // A failed EXPECT_EQ does not stop the loop, so a text may turn up in a row that expects none;
    // the null check keeps that row from comparing with a null pointer.
    if (plain && c.amount != nullptr) {
      EXPECT_EQ(AmountText(*plain), c.amount) << *plain;
    }
  }
}

// The amount form of the longest plain text reads back as that text: its padded zeros do not
// count against the limit on digits.
TEST(ConvertTest, TheAmountFormOfTheLongestPlainTextReadsBack) {
  // A minus sign, the 8 and 797 zeros make 799 characters. AmountText appends ".0000", and the
  // resulting 804 characters must still be accepted and shortened to the same text.
  const std::optional<std::string> plain = PlainDecimalText("-8E797");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 799u);
  EXPECT_EQ(PlainDecimalText(AmountText(*plain)), plain);
}

}  // namespace
}  // namespace tallyweave::support
