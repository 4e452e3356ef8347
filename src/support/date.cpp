// Calendar conversions of the serial date type (days since 1899-12-30).
#include "tallyweave/date.h"

#include <cmath>

#include <fmt/format.h>

namespace tallyweave {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (after H. Hinnant's civil algorithms).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  return CivilDate{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// 1899-12-30 in days since 1970-01-01.
constexpr int64_t kEpochOffset = -25569;

}  // namespace

Date Date::FromCivil(int year, int month, int day) {
  // Roll the month into the year first, then let the day count run over the month's end.
  int64_t y = year;
  int64_t m = static_cast<int64_t>(month) - 1;
  y += m >= 0 ? m / 12 : (m - 11) / 12;
  m = ((m % 12) + 12) % 12 + 1;
  const int64_t days = DaysFromCivil(y, m, 1) + (static_cast<int64_t>(day) - 1);
  return Date(static_cast<double>(days - kEpochOffset));
}

int64_t Date::day_number() const { return static_cast<int64_t>(std::floor(serial_)); }

CivilDate Date::civil() const { return CivilFromDays(day_number() + kEpochOffset); }

int Date::weekday() const {
  // 1899-12-30 was a Saturday (7).
  const int64_t w = ((day_number() + 6) % 7 + 7) % 7;  // 0 = Sunday
  return static_cast<int>(w) + 1;
}

std::string Date::ToIsoDate() const {
  const CivilDate c = civil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string Date::ToDisplayText() const {
  const double fraction = serial_ - std::floor(serial_);
  const int64_t seconds = std::llround(fraction * 86400.0);
  if (seconds == 0) return ToIsoDate();
  // A time that rounds to the next midnight is that next day.
  if (seconds >= 86400) return Date(std::floor(serial_) + 1).ToIsoDate();
  return fmt::format("{} {:02}:{:02}:{:02}", ToIsoDate(), seconds / 3600, seconds / 60 % 60,
                     seconds % 60);
}

}  // namespace tallyweave
