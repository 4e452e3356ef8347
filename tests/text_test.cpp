// Text rules: numeric text, date text, blanks, tokens, quoting, leading decimals, code points.
#include "support/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallyweave::support {
namespace {

// Pins which texts count as numbers and their values. One sign may stand on either side, or
// parentheses may negate, but the two do not combine. Commas are skipped once a digit has come,
// wherever they fall, so "1,2,3" is 123, yet none may follow the decimal point. An exponent needs
// digits. One too large for a double makes the text not numeric, while one too small gives 0.
TEST(TextTest, NumericText) {
  struct Case {
    std::string text;
    std::optional<double> value;  // empty: not numeric
  };
  // Radix literals take the narrowest signed width that holds them: &HFFFF fills 16 bits and is
  // 65535 - 65536 = -1, &H10000 needs 32 bits and is 65536, &HFFFFFFFF fills those and is -1
  // again, and one digit more is not numeric.
  const Case cases[] = {
      // Subject codes.
      {"1001", 1001},
      {"100201", 100201},
      {"1002.01", 1002.01},
      {"-1001", -1001},
      {" 12 ", 12},
      {"1002.01.01", std::nullopt},
      {"1001+1002", std::nullopt},
      {"1001-1002", std::nullopt},
      {"A01", std::nullopt},
      {"01A", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // Signs, parentheses, currency.
      {"+7", 7},
      {"7-", -7},
      {"7+", 7},
      {"- 7", -7},
      {"(7)", -7},
      {"( 7 )", -7},
      {"(7", std::nullopt},
      {"7)", std::nullopt},
      {"-(7)", std::nullopt},
      {"--7", std::nullopt},
      {"-7-", std::nullopt},
      {"\xC2\xA5"
       "12.5",
       12.5},  // ¥
      {"\xEF\xBF\xA5"
       "12.5",
       12.5},  // ￥
      {"-\xEF\xBF\xA5"
       "3",
       -3},
      {"3\xC2\xA5", 3},
      {"\xC2\xA5\xC2\xA5"
       "3",
       std::nullopt},
      {"\xC2\xA5", std::nullopt},
      {"$3", std::nullopt},
      // Grouping and decimals.
      {"1,234,567.5", 1234567.5},
      {"1,2,3", 123},
      {"1234,", 1234},
      {",123", std::nullopt},
      {"1.234,5", std::nullopt},
      {".5", 0.5},
      {"5.", 5},
      {".", std::nullopt},
      {"-", std::nullopt},
      // Exponents.
      {"1e3", 1000},
      {"1E3", 1000},
      {"1D3", 1000},
      {"2.5d-1", 0.25},
      {"1e+2", 100},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e3", std::nullopt},
      {"1e400", std::nullopt},
      {"1e-400", 0},
      // Radix literals.
      {"&H1F", 31},
      {"&h1f", 31},
      {"&O17", 15},
      {"&o17", 15},
      {"&HFFFF", -1},
      {"&H10000", 65536},
      {"&HFFFFFFFF", -1},
      {"&H100000000", std::nullopt},
      {"&O8", std::nullopt},
      {"&HG", std::nullopt},
      {"&H", std::nullopt},
      {" &H10 ", 16},
      // Only U+0020 is a blank.
      {"\t12", std::nullopt},
      {"12\n", std::nullopt},
      {"\xE3\x80\x80"
       "12",
       std::nullopt},  // U+3000
      {"1 2", std::nullopt},
  };
  for (const Case& c : cases) {
    // The brackets make leading and trailing blanks visible in a failure message.
    SCOPED_TRACE("text: [" + c.text + "]");
    const std::optional<double> value = ParseNumericText(c.text);
    // Must be an ASSERT: the comparison below dereferences both optionals, so they have to agree
    // on being present first.
    ASSERT_EQ(value.has_value(), c.value.has_value());
    EXPECT_EQ(IsNumericText(c.text), c.value.has_value());
    if (value) {
      EXPECT_DOUBLE_EQ(*value, *c.value);
    }
  }
}

// How numeric text is signed: a sign before or after the number, or parentheses around it; the
// sign of an exponent, a currency symbol and a radix literal's value are none.
TEST(TextTest, SignOfNumericText) {
  // `has_sign` tells that a sign was written, not that the value is negative: "+1002" sets it,
  // while "(1002)" and "&HFFFF" do not.
  struct Case {
    const char* text;
    bool has_sign;
    bool in_parentheses;
  };
  const Case cases[] = {
      {"1002", false, false},    {"-1002", true, false},      {"+1002", true, false},
      {"1002 -", true, false},   {"\xC2\xA5-1", true, false}, {"(1002)", false, true},
      {"( 1002 )", false, true}, {"1E-5", false, false},      {"2.5d+1", false, false},
      {"&HFFFF", false, false},  {"1,002.5", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<NumericText> number = ReadNumericText(c.text);
    // Rows here must be numeric text, since the value check below dereferences the result of
    // ParseNumericText unchecked.
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(number->has_sign, c.has_sign);
    EXPECT_EQ(number->in_parentheses, c.in_parentheses);
    EXPECT_DOUBLE_EQ(number->value, *ParseNumericText(c.text));
  }
}

// Dates are year, month, day, with a four-digit year and the same separator twice. The day must
// exist: 2000-02-29 does, as 2000 is divisible by 400, but 1900-2-29 does not. A time may follow
// after blanks or a T, with hours up to 23 and two-digit minutes. Bare numbers such as "39083" are
// not taken as date serials.
TEST(TextTest, DateText) {
  struct Case {
    std::string text;
    std::optional<CivilDate> day;  // empty: not a date
    int seconds = 0;               // time of day
  };
  const Case cases[] = {
      {"2007-03-05", CivilDate{2007, 3, 5}},
      {"2007-3-5", CivilDate{2007, 3, 5}},
      {"2007/3/5", CivilDate{2007, 3, 5}},
      {"1900-1-1", CivilDate{1900, 1, 1}},
      {"  2007-03-05  ", CivilDate{2007, 3, 5}},
      {"2024-2-29", CivilDate{2024, 2, 29}},
      {"2000-02-29", CivilDate{2000, 2, 29}},
      {"2007-12-31 13:05", CivilDate{2007, 12, 31}, 13 * 3600 + 5 * 60},
      {"2007-12-31 13:05:09", CivilDate{2007, 12, 31}, 13 * 3600 + 5 * 60 + 9},
      {"2007-12-31T0:00:01", CivilDate{2007, 12, 31}, 1},
      {"2007-12-31   23:59:59 ", CivilDate{2007, 12, 31}, 86399},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2023-2-29", std::nullopt},
      {"1900-2-29", std::nullopt},
      {"2007-13-1", std::nullopt},
      {"2007-0-1", std::nullopt},
      {"2007-1-0", std::nullopt},
      {"2007-4-31", std::nullopt},
      {"2007-3/5", std::nullopt},
      {"2007.3.5", std::nullopt},
      {"07-3-5", std::nullopt},
      {"5-3-2007", std::nullopt},
      {"0099-1-1", std::nullopt},
      {"2007-003-5", std::nullopt},
      {"2007-3-5x", std::nullopt},
      {"2007-3-5 24:00", std::nullopt},
      {"2007-3-5 12:60", std::nullopt},
      {"2007-3-5 12:5", std::nullopt},
      {"2007-3-5 12", std::nullopt},
      {"2007-3-5T", std::nullopt},
      {"2007-3-5\t12:00", std::nullopt},
      {"\t2007-3-5", std::nullopt},
      {"39083", std::nullopt},
      {"2007", std::nullopt},
      {"20070305", std::nullopt},
      {"2007年3月5日", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: [" + c.text + "]");
    const std::optional<Date> d = ParseDateText(c.text);
    ASSERT_EQ(d.has_value(), c.day.has_value());
    if (d) {
      // The time must not move the day: 23:59:59 still belongs to 2007-12-31.
      EXPECT_EQ(d->civil(), *c.day);
      // A serial is the day's number plus the time as a fraction of a day: 13:05 is 47100 seconds,
      // about 0.545. Dividing by 86400.0 rather than 86400 keeps that fraction from being cut to
      // 0.
      const double expected =
          Date::FromCivil(c.day->year, c.day->month, c.day->day).serial() + c.seconds / 86400.0;
      EXPECT_DOUBLE_EQ(d->serial(), expected);
    }
  }
}

TEST(TextTest, BlanksAndTokens) {
  EXPECT_EQ(TrimBlanks("  a b  "), "a b");
  EXPECT_EQ(TrimBlanks("   "), "");
  EXPECT_EQ(TrimBlanks(""), "");
  EXPECT_EQ(TrimBlanks("\ta\t"), "\ta\t");
  // The literal is split because a hex escape takes in every hex digit after it, and "a" is one.
  // The currency rows above are split for the same reason.
  EXPECT_EQ(TrimBlanks("\xE3\x80\x80"
                       "a"),
            "\xE3\x80\x80"
            "a");

  EXPECT_EQ(FirstToken("P01 Main project"), "P01");
  EXPECT_EQ(FirstToken("P01"), "P01");
  // The text is not trimmed first, so a leading blank ends the token before it starts.
  EXPECT_EQ(FirstToken(" P01"), "");
  EXPECT_EQ(FirstToken(""), "");
  EXPECT_EQ(FirstToken("P01\tx y"), "P01\tx");
}

// Only the doubling is done here; the result carries no enclosing quotes.
TEST(TextTest, QuotesAreDoubled) {
  EXPECT_EQ(QuoteSqlText("abc"), "abc");
  EXPECT_EQ(QuoteSqlText("a'b"), "a''b");
  // Semicolons and dashes pass unchanged, being plain characters inside a quoted SQL literal.
  EXPECT_EQ(QuoteSqlText("'; DROP TABLE x; --"), "''; DROP TABLE x; --");
  EXPECT_EQ(QuoteSqlText("''"), "''''");
  EXPECT_EQ(QuoteSqlText(""), "");
}

// Takes the longest decimal number at the start, after any blanks, and returns it as written, so
// "12." keeps its point. An exponent without digits is left off: "1e+" gives "1". Narrower than
// ParseNumericText: commas, a D exponent and currency end the number instead of belonging to it.
TEST(TextTest, LeadingDecimal) {
  struct Case {
    const char* text;
    const char* leading;
  };
  const Case cases[] = {
      {"123.45", "123.45"},
      {"  -12.5abc", "-12.5"},
      {"1E+20", "1E+20"},
      {"1e-5x", "1e-5"},
      {"1e", "1"},
      {"1e+", "1"},
      {"12.", "12."},
      {".5", ".5"},
      {"-.5", "-.5"},
      {".", ""},
      {"-", ""},
      {"", ""},
      {"abc", ""},
      {"True", ""},
      {"2007-01-01", "2007"},
      {"1,234", "1"},
      {"+3", "+3"},
      {"\t3", ""},
      {"1D3", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LeadingDecimal(c.text), c.leading);
  }
}

// Counting and taking the first code point accept malformed text, treating a bad byte as a unit of
// its own; IsValidUtf8 is the one that rejects it.
TEST(TextTest, CodePoints) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("abc"), 3u);
  EXPECT_EQ(CountCodePoints("借方"), 2u);
  EXPECT_EQ(CountCodePoints("a\xF0\x9F\x98\x80"), 2u);  // U+1F600
  EXPECT_EQ(CountCodePoints("\xFF\xFE"), 2u);           // stray bytes count one each
  // E5 announces three bytes but only two are there, so each counts by itself.
  EXPECT_EQ(CountCodePoints("\xE5\x80"), 2u);           // cut-off sequence

  EXPECT_EQ(FirstCodePoint("借方"), "借");
  EXPECT_EQ(FirstCodePoint("贷"), "贷");
  EXPECT_EQ(FirstCodePoint("x"), "x");
  EXPECT_EQ(FirstCodePoint(""), "");
  EXPECT_EQ(FirstCodePoint("\xFF"
                           "a"),
            "\xFF");

  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("年初借余 ￥"));
  // C0 AF would decode to U+002F, which fits in one byte; ED A0 80 to U+D800; and F4 90 80 80 to
  // U+110000, one past the last code point.
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsValidUtf8("\xE5\x80"));
}

}  // namespace
}  // namespace tallyweave::support
