// Number and date routines: rounding halves up, number formats, byte lengths, week starts and
// month ends.
#include "support/numbers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "tallyweave/caught_error.h"

namespace tallyweave::support {
namespace {

// Tables of inputs and expected results drive the number and date routines. Halves go toward
// positive infinity, so positive and negative amounts are not mirror images. FormatNumber and
// FormatNum also store the rounded amount in the caller's variable, so their tests check both the
// text and the variable. LenByChar depends on an environment variable shared by the whole process,
// which a guard object sets and restores around each test that needs it.
TEST(NumbersTest, Round45) {
  struct Case {
    Variant value;
    int32_t digits;
    double result;
  };
  // The results fit scaling by 10^digits, adding a half and taking the floor: -0.125 with 2 digits
  // gives -12.5, then -12, so -0.12. Negative digits round left of the point: 250 with -2 is 2.5
  // hundreds and becomes 300. Values that are not numbers, and scalings that overflow, give 0.
  const Case cases[] = {
      {Variant(234.5678), 2, 234.57},
      {Variant(234.0), -2, 200},
      {Variant(int32_t{250}), -2, 300},
      {Variant(0.125), 2, 0.13},
      {Variant(-0.125), 2, -0.12},
      {Variant(2.5), 0, 3},
      {Variant(-2.5), 0, -2},
      {Variant(-2.6), 0, -3},
      {Variant(1.005), 2, 1},  // stored below 1.005
      {Variant("234.5678"), 2, 234.57},
      {Variant(" 1,234.5 "), 0, 1235},
      {Variant::Decimal("0.125"), 2, 0.13},
      {Variant(int16_t{7}), 3, 7},
      {Variant("abc"), 2, 0},
      {Variant(""), 2, 0},
      {Variant(), 2, 0},
      {Variant::Null(), 2, 0},
      {Variant(1e300), 10, 0},  // overflow
      {Variant(5.0), -400, 0},  // 10^-400 is 0: no number
      {Variant(1e308), 0, 1e308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.result << " digits " << c.digits);
    EXPECT_DOUBLE_EQ(Round45(c.value, c.digits), c.result);
  }
}

TEST(NumbersTest, FormatNumberRoundsAndWritesBack) {
  struct Case {
    const char* amount;
    const char* text;
    const char* rounded;  // the caller's amount afterwards
  };
  // Only an amount that is zero beforehand gives empty text. 0.004 merely rounds to zero and
  // prints 0.00, and -0.004 does so without a minus sign.
  const Case cases[] = {
      {"0", "", "0"},
      {"1234567.891", "1,234,567.89", "1234567.89"},
      {"-0.5", "-0.50", "-0.5"},
      {"0.004", "0.00", "0"},
      {"-0.004", "0.00", "0"},
      {"0.005", "0.01", "0.01"},
      {"-0.005", "0.00", "0"},  // halves go up
      {"-1234.5678", "-1,234.57", "-1234.57"},
      {"999.995", "1,000.00", "1000"},
      {"123456789012.34", "123,456,789,012.34", "123456789012.34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    // A fresh variable per row, since the call below overwrites it; the expectation after it reads
    // the stored amount.
    Money num = *Money::TryFromDecimalText(c.amount);
    EXPECT_EQ(FormatNumber(num), c.text);
    EXPECT_EQ(num, *Money::TryFromDecimalText(c.rounded));
  }
}

// The amount may be stored only once the rounded value is known to fit, so a caller that catches
// the error still holds its original figure.
TEST(NumbersTest, FormatNumberOverflowReachesTheCallerAndKeepsTheAmount) {
  // The largest amount rounds, in double precision, to a value that no longer fits.
  const Money max = Money::FromUnits(std::numeric_limits<int64_t>::max());
  Money num = max;
  try {
    FormatNumber(num);
    FAIL() << "no error";
  } catch (const CaughtError& e) {
    EXPECT_EQ(e.Number, error_number::kOverflow);
  }
  EXPECT_EQ(num, max);
}

TEST(NumbersTest, FormatNum) {
  struct Case {
    std::string num;
    std::optional<int32_t> digits;  // empty: left out
    std::string text;
    std::string num_after;
  };
  // Zero in any spelling, and text that is no number, give empty text and leave num exactly as it
  // was, blanks included. Otherwise num becomes plain text without grouping or trailing zeros:
  // 1,234.5 is stored as 1234.5 but shown as 1,234.50. With -2 digits, 1234.5 becomes 1200 and
  // shows no decimals.
  const Case cases[] = {
      {"", std::nullopt, "", ""},           {"abc", std::nullopt, "", "abc"},
      {"0", std::nullopt, "", "0"},         {"0.00", std::nullopt, "", "0.00"},
      {"  0  ", std::nullopt, "", "  0  "}, {"2345.678", std::nullopt, "2,345.68", "2345.68"},
      {"234.567", 1, "234.6", "234.6"},     {"1.50", 1, "1.5", "1.5"},
      {"0.001", std::nullopt, "0.00", "0"}, {"-1234567.125", 2, "-1,234,567.12", "-1234567.12"},
      {"1,234.5", 2, "1,234.50", "1234.5"}, {"1234.5", 0, "1235", "1235"},
      {"1234.5", -2, "1200", "1200"},       {"1e20", 2, "100,000,000,000,000,000,000.00", "1E+20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.num + "]");
    std::string num = c.num;
    // Leaving the digits out must act as two decimals, as 2345.678 giving 2,345.68 shows.
    const std::string text = c.digits ? FormatNum(num, *c.digits) : FormatNum(num);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(num, c.num_after);
  }
}

TEST(NumbersTest, FormatGrouped2) {
  struct Case {
    double value;
    const char* text;
  };
  // Unlike FormatNumber, a zero value prints 0.00 here. 999.999 checks that a carry from rounding
  // opens a new group.
  const Case cases[] = {
      {0, "0.00"},
      {1, "1.00"},
      {-0.5, "-0.50"},
      {-0.001, "0.00"},
      {999.999, "1,000.00"},
      {123, "123.00"},
      {1234, "1,234.00"},
      {-1234.5, "-1,234.50"},
      {1234567.891, "1,234,567.89"},
      {100000, "100,000.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatGrouped2(c.value), c.text);
  }
}

// Null, empty and unreadable values count as 0 instead of raising an error, while text may carry
// blanks and thousands separators.
TEST(NumbersTest, ForceVarToNumeric) {
  EXPECT_EQ(ForceVarToNumeric(Variant::Null()), 0);
  EXPECT_EQ(ForceVarToNumeric(Variant("")), 0);
  EXPECT_EQ(ForceVarToNumeric(Variant("abc")), 0);
  EXPECT_EQ(ForceVarToNumeric(Variant()), 0);
  EXPECT_EQ(ForceVarToNumeric(Variant(" -12.5 ")), -12.5);
  EXPECT_EQ(ForceVarToNumeric(Variant("1,000")), 1000);
  EXPECT_EQ(ForceVarToNumeric(Variant(int32_t{7})), 7);
  EXPECT_EQ(ForceVarToNumeric(Variant(2.25)), 2.25);
  EXPECT_EQ(ForceVarToNumeric(Variant::Decimal("3.5")), 3.5);
  // True is -1, as in Automation variants, not the 1 of a C++ bool.
  EXPECT_EQ(ForceVarToNumeric(Variant(true)), -1);
}

// Sets TALLYWEAVE_CODE_PAGE for one test and restores it afterwards.
class ScopedCodePage {
 public:
  // A null page removes the variable, so the library falls back to its default.
  explicit ScopedCodePage(const char* page) {
    // Copies the old text first, because the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* old = std::getenv("TALLYWEAVE_CODE_PAGE")) old_ = old;
    if (page) {
      setenv("TALLYWEAVE_CODE_PAGE", page, 1);
    } else {
      unsetenv("TALLYWEAVE_CODE_PAGE");
    }
  }
  ~ScopedCodePage() {
    if (old_) {
      setenv("TALLYWEAVE_CODE_PAGE", old_->c_str(), 1);
    } else {
      unsetenv("TALLYWEAVE_CODE_PAGE");
    }
  }

 private:
  // Empty when the variable was not set before, which differs from being set to empty text; the
  // destructor then removes it again.
  std::optional<std::string> old_;
};

TEST(NumbersTest, LenByCharCountsCodePageBytes) {
  ScopedCodePage page(nullptr);  // the default, GBK
  struct Case {
    std::string text;
    int32_t bytes;
  };
  // In GBK an ASCII character takes one byte and a Chinese one two, so "A01 现金" is 4 + 4 = 8.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"借方", 4},
      {"年初借余", 8},
      {"A01 现金", 8},
      {"￥12", 4},
      {"\t", 1},
      {std::string(1000, 'x'), 1000},
      {std::string(300 * 3, '\0'), 900},  // longer than one conversion buffer, NULs included
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(LenByChar(c.text), c.bytes);
  }
  // 500 characters are 1500 bytes of UTF-8 on the way in and 1000 bytes of GBK when counted.
  std::string long_chinese;
  for (int i = 0; i < 500; ++i) long_chinese += "现";
  EXPECT_EQ(LenByChar(long_chinese), 1000);
}

TEST(NumbersTest, LenByCharFollowsTheCodePageSetting) {
  {
    // Each block's guard restores the variable before the next block sets its own page.
    ScopedCodePage page("UTF-8");
    EXPECT_EQ(LenByChar("借方"), 6);
  }
  {
    ScopedCodePage page("NO-SUCH-PAGE");
    EXPECT_THROW(LenByChar("abc"), CaughtError);
    // Empty text gives 0 even under a page that does not exist, where other text throws.
    EXPECT_EQ(LenByChar(""), 0);
  }
  {
    ScopedCodePage page("GBK");
    EXPECT_THROW(LenByChar("\xF0\x9F\x98\x80"), CaughtError);  // not in GBK
    EXPECT_THROW(LenByChar("\xFF"), CaughtError);              // not UTF-8
  }
}

TEST(NumbersTest, GoToSunday) {
  struct Case {
    Date day;
    CivilDate sunday;
  };
  // Sunday is weekday 1, so the step back is weekday minus one: Wednesday 2023-03-01 is weekday 4
  // and goes back three days to 2023-02-26. A Sunday stays where it is. The row with 0.75 added is
  // 18:00 on that Wednesday, and the time must be dropped.
  const Case cases[] = {
      {Date::FromCivil(2023, 2, 26), {2023, 2, 26}},  // a Sunday
      {Date::FromCivil(2023, 3, 1), {2023, 2, 26}},   // Wednesday
      {Date::FromCivil(2024, 1, 6), {2023, 12, 31}},  // Saturday
      {Date::FromCivil(2024, 3, 2), {2024, 2, 25}},   // across a leap day
      {Date(Date::FromCivil(2023, 3, 1).serial() + 0.75), {2023, 2, 26}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.day.ToDisplayText());
    const Date sunday = GoToSunday(c.day);
    EXPECT_EQ(sunday.civil(), c.sunday);
    EXPECT_EQ(sunday.weekday(), 1);
    EXPECT_EQ(sunday.serial(), static_cast<double>(sunday.day_number()));  // no time of day
  }
}

TEST(NumbersTest, GetLastDateOfMonth) {
  struct Case {
    int16_t year, month;
    const char* text;
  };
  // Months outside 1 to 12 roll into the neighbouring year: 13 of 2007 is January 2008, and 0 is
  // December 2006. 1900 and 2000 cover the century rule, under which only years divisible by 400
  // keep the leap day.
  const Case cases[] = {
      {2024, 2, "2024-02-29"}, {2023, 2, "2023-02-28"},  {1900, 2, "1900-02-28"},
      {2000, 2, "2000-02-29"}, {2007, 12, "2007-12-31"}, {2007, 1, "2007-01-31"},
      {2007, 4, "2007-04-30"}, {2007, 13, "2008-01-31"}, {2007, 0, "2006-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetLastDateOfMonth(c.year, c.month), c.text);
  }
}

}  // namespace
}  // namespace tallyweave::support
