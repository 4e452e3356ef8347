// Date: civil conversions of the serial day count, rollover, weekday and texts.
#include "tallyweave/date.h"

#include <gtest/gtest.h>

namespace tallyweave {
namespace {

// The table checks both directions: the civil date gives the serial, and the serial gives back the
// same civil date and a weekday.
TEST(DateTest, SerialsOfKnownDays) {
  struct Case {
    int year, month, day;
    double serial;
    int weekday;  // 1 Sunday .. 7 Saturday
  };
  // Day 0 is 1899-12-30, a Saturday, and earlier days are negative. 1900 has no leap day, so 1
  // March is 2 + 31 + 28 = 61. Serial -29 must still give a weekday in 1..7, so a plain C++
  // remainder, which can be negative, is not enough.
  const Case cases[] = {
      {1899, 12, 30, 0, 7},    {1899, 12, 31, 1, 1},       {1900, 1, 1, 2, 2},
      {1900, 3, 1, 61, 5},     {2007, 1, 1, 39083, 2},     {2000, 2, 29, 36585, 3},
      {2024, 2, 29, 45351, 5}, {2023, 3, 1, 44986, 4},     {1899, 12, 1, -29, 6},
      {100, 1, 1, -657434, 6}, {9999, 12, 31, 2958465, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    const Date d = Date::FromCivil(c.year, c.month, c.day);
    // Exact comparison works because a double holds whole numbers of this size without rounding.
    EXPECT_EQ(d.serial(), c.serial);
    EXPECT_EQ(d.day_number(), static_cast<int64_t>(c.serial));
    EXPECT_EQ(d.civil(), (CivilDate{c.year, c.month, c.day}));
    EXPECT_EQ(d.weekday(), c.weekday);
  }
}

TEST(DateTest, MonthsAndDaysRollOver) {
  struct Case {
    int year, month, day;
    CivilDate expected;
  };
  // Month 0 is December of the year before, and -11 is twelve months before January 2007. Day 0 is
  // the last day of the preceding month, so March 0 depends on the leap year.
  const Case cases[] = {
      {2007, 13, 1, {2008, 1, 1}},   {2007, 0, 1, {2006, 12, 1}},  {2007, -11, 1, {2006, 1, 1}},
      {2007, -12, 1, {2005, 12, 1}}, {2007, 25, 1, {2009, 1, 1}},  {2007, 3, 0, {2007, 2, 28}},
      {2024, 3, 0, {2024, 2, 29}},   {2007, 1, 0, {2006, 12, 31}}, {2007, 1, -30, {2006, 12, 1}},
      {2007, 2, 29, {2007, 3, 1}},   {2007, 12, 32, {2008, 1, 1}}, {2007, 1, 366, {2008, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "/" << c.month << "/" << c.day);
    EXPECT_EQ(Date::FromCivil(c.year, c.month, c.day).civil(), c.expected);
  }
}

TEST(DateTest, TimeOfDayIsTheFraction) {
  const Date noon(39083.5);
  EXPECT_EQ(noon.day_number(), 39083);
  EXPECT_EQ(noon.civil(), (CivilDate{2007, 1, 1}));
  EXPECT_EQ(noon.weekday(), 2);
  EXPECT_EQ(noon.ToIsoDate(), "2007-01-01");
  EXPECT_EQ(noon.ToDisplayText(), "2007-01-01 12:00:00");
  // 47109 / 86400 has no exact binary form, so the text depends on rounding to the nearest second.
  EXPECT_EQ(Date(39083 + (13 * 3600 + 5 * 60 + 9) / 86400.0).ToDisplayText(),
            "2007-01-01 13:05:09");
  EXPECT_EQ(Date(39083).ToDisplayText(), "2007-01-01");
  // Less than half a second before midnight shows as the next day, not as the day before.
  EXPECT_EQ(Date(39083 + 86399.8 / 86400.0).ToDisplayText(), "2007-01-02");
  // 86399.4 rounds down to 86399 seconds, which stays on the same day.
  EXPECT_EQ(Date(39083 + 86399.4 / 86400.0).ToDisplayText(), "2007-01-01 23:59:59");
}

TEST(DateTest, TextsArePadded) {
  EXPECT_EQ(Date::FromCivil(2007, 3, 5).ToIsoDate(), "2007-03-05");
  EXPECT_EQ(Date::FromCivil(100, 1, 1).ToIsoDate(), "0100-01-01");
  // A default Date is serial 0.
  EXPECT_EQ(Date().ToIsoDate(), "1899-12-30");
}

}  // namespace
}  // namespace tallyweave
