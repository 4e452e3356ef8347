// Number and date routines of the application context: rounding, number formatting, byte length
// in the system code page and calendar helpers.
#ifndef TALLYWEAVE_SUPPORT_NUMBERS_H_
#define TALLYWEAVE_SUPPORT_NUMBERS_H_

#include <cstdint>
#include <string>

#include "tallyweave/date.h"
#include "tallyweave/money.h"
#include "tallyweave/variant.h"

namespace tallyweave::support {

// Rounds halves upwards in double precision: floor(x * 10^digits + 0.5) / 10^digits. A value that
// does not convert to a number, and an overflow, give 0.
double Round45(const Variant& Numer, int32_t DigitsNum);

// "##,##0.00" of Num rounded by Round45 to two decimals; empty text for 0. Writes the rounded
// value back into Num.
std::string FormatNumber(Money& Num);

// Empty for empty, non-numeric or zero text. Otherwise Num becomes the shortest text of
// Round45(Num, Digi), returned grouped with two decimals when Digi is 2, unchanged otherwise.
std::string FormatNum(std::string& Num, int32_t Digi = 2);

// A value as a double; null and anything that does not convert give 0.
double ForceVarToNumeric(const Variant& v);

// The bytes the text occupies in the system's multibyte code page (setting
// TALLYWEAVE_CODE_PAGE, default GBK, converted with iconv): a Chinese character counts 2 in GBK.
// Throws a CaughtError when the code page is unknown or the text cannot be converted.
int32_t LenByChar(const std::string& SS);

// The Sunday on or before keyDate, without time of day.
Date GoToSunday(Date keyDate);

// The last day of the month as "yyyy-mm-dd" (month 13 is January of the next year, month 0
// December of the year before, as the calendar rolls).
std::string GetLastDateOfMonth(int16_t mYear, int16_t mMonth);

// The number grouped by threes with "," and exactly two decimals: "-1,234.50".
std::string FormatGrouped2(double value);

}  // namespace tallyweave::support

#endif  // TALLYWEAVE_SUPPORT_NUMBERS_H_
