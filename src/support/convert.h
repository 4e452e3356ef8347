// Conversions of Variant values that the library's routines rely on. Each throws a CaughtError
// (type mismatch, invalid use of null, overflow) where the conversion fails; callers catch as
// their own rules say.
#ifndef TALLYWEAVE_SUPPORT_CONVERT_H_
#define TALLYWEAVE_SUPPORT_CONVERT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tallyweave/money.h"
#include "tallyweave/variant.h"

namespace tallyweave::support {

// Display text of a value: text unchanged, numbers in their shortest form ("2007", "1.5"), dates
// as "yyyy-mm-dd" (with the time when there is one), yes/no as "True"/"False", empty as "".
// A null throws invalid use of null.
std::string ToText(const Variant& value);

// Display text that gives empty text for a null, as joining a null to empty text does.
std::string ToTextOrEmpty(const Variant& value);

// A number as a double: numbers as they are, numeric text by the locale's rules, yes/no as -1/0,
// dates as their serial, empty as 0. Null and non-numeric text throw.
double ToDouble(const Variant& value);

// A 16-bit signed integer, halves rounded to even; empty gives 0; null, non-numeric text and
// values outside -32768..32767 throw.
int16_t ToInt16(const Variant& value);

// A yes/no value: yes/no as it is, any number other than 0 is true; text "True"/"False" (any
// letter case) or numeric text. Anything else throws a type mismatch.
bool ToBoolean(const Variant& value);

// Money from a double, from decimal text, or from integers; throws overflow when out of range.
Money MoneyFromDouble(double value);
Money CheckedAdd(Money a, Money b);
Money CheckedSubtract(Money a, Money b);

// The rule for reading a sum: the value becomes text (null as empty text; a double rounded to 15
// significant digits), the longest leading decimal number of that text is taken (none reads as
// 0), and it is converted to Money, halves to even. Out of range throws overflow.
Money ReadSum(const Variant& value);

// The shortest text of a double with at most 15 significant digits ("1.5", "1200", "1E+20").
std::string ShortestNumberText(double value);

// The exact number a value stands for, as plain decimal text: an optional "-", digits, and "."
// with digits when there is a fraction; no exponent, no leading or trailing zeros beyond the
// one before the point, zero as "0" ("-12.5", "0.00001"). Integers as they are, a double as its
// shortest round-trip form (as the exact sum of the SQLite driver reads it), a decimal and text
// that is a decimal number (blanks around it and an exponent allowed) exactly. Nothing for a null,
// for text that is no such number, for other kinds, and for a number whose plain text would
// have more than about 800 digits.
std::optional<std::string> ExactNumberText(const Variant& value);
// The same for text alone.
std::optional<std::string> PlainDecimalText(std::string_view text);

// Plain decimal text written with at least four decimals, the one form of an amount in the lines
// behind a figure: "12.5" is "12.5000", "0" is "0.0000", "-0.00001" stays as it is.
std::string AmountText(std::string_view plain);

}  // namespace tallyweave::support

#endif  // TALLYWEAVE_SUPPORT_CONVERT_H_
