// Date: the calendar type of the library's boundary, a count of days since 1899-12-30 whose
// fraction is the time of day (so 1900-01-01 is day 2 and 2007-01-01 is day 39083).
//
// Dates are plain values, safe to copy and share between threads. Calendar conversions use the
// proleptic Gregorian calendar; FromCivil rolls months and days over as a calendar does (month 13
// is January of the next year, day 0 the last day of the month before).
#ifndef TALLYWEAVE_DATE_H_
#define TALLYWEAVE_DATE_H_

#include <compare>
#include <cstdint>
#include <string>

namespace tallyweave {

struct CivilDate {
  int year = 1899;
  int month = 12;
  int day = 30;
  constexpr auto operator<=>(const CivilDate&) const = default;
};

class Date {
 public:
  constexpr Date() = default;
  constexpr explicit Date(double serial) : serial_(serial) {}

  // The date of year/month/day at midnight; out-of-range months and days roll over.
  static Date FromCivil(int year, int month, int day);

  constexpr double serial() const { return serial_; }
  // Whole days since 1899-12-30 (the time of day dropped).
  int64_t day_number() const;
  CivilDate civil() const;
  // 1 for Sunday to 7 for Saturday.
  int weekday() const;
  // "yyyy-mm-dd".
  std::string ToIsoDate() const;
  // "yyyy-mm-dd", followed by " hh:mm:ss" when there is a time of day.
  std::string ToDisplayText() const;

  constexpr auto operator<=>(const Date&) const = default;

 private:
  double serial_ = 0;
};

}  // namespace tallyweave

#endif  // TALLYWEAVE_DATE_H_
