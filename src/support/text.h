// Text rules shared by every part of the library: blanks, numeric text, date text, SQL quoting
// and code points. Each rule lives here once so that the request flow, the query context, the
// context's services and the command line agree.
//
// The locale these rules follow is fixed (Simplified Chinese, PRC): "," groups digits, "." is the
// decimal separator, "¥" or "￥" is the currency symbol, dates are written year first.
#ifndef TALLYWEAVE_SUPPORT_TEXT_H_
#define TALLYWEAVE_SUPPORT_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "tallyweave/date.h"

namespace tallyweave::support {

// A blank is the space U+0020 only: tabs, line breaks and the ideographic space U+3000 are part
// of the text.
inline constexpr char kBlank = ' ';

// The text without its leading and trailing blanks.
std::string_view TrimBlanks(std::string_view text);

// The text before the first blank (all of it when it holds none); empty when it starts with one.
std::string_view FirstToken(std::string_view text);

// The number that the whole text reads as under the locale's number rules: digits with group
// separators and at most one decimal separator, a sign before or after or parentheses around,
// the currency symbol, an exponent (E or D), &H and &O literals, blanks around. Empty when the
// text is not numeric (empty text never is).
[[nodiscard]] std::optional<double> ParseNumericText(std::string_view text);
inline bool IsNumericText(std::string_view text) { return ParseNumericText(text).has_value(); }

// Numeric text read as ParseNumericText reads it, with how the number is signed: "+" or "-"
// before or after it, or parentheses around it (the sign of an exponent is neither).
struct NumericText {
  double value = 0;
  bool has_sign = false;
  bool in_parentheses = false;
};
[[nodiscard]] std::optional<NumericText> ReadNumericText(std::string_view text);

// The date and time that the text reads as: yyyy-m-d or yyyy/m/d (a valid calendar day), with
// an optional time of day h:mm or h:mm:ss after a blank or "T"; blanks around are allowed.
// Empty for anything else, empty text included: a plain number ("39083", "2007", "20070305") is
// not a date, nor is a two-digit year or a day-first order.
[[nodiscard]] std::optional<Date> ParseDateText(std::string_view text);

// ASCII letters in lower (upper) case; every other byte, each byte of a UTF-8 sequence included,
// stays as it is. Names of tables and columns, connection-string keys and SQL keywords are
// matched this way: without regard to the case of ASCII letters, Chinese names exactly.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string AsciiLowered(std::string_view text);
std::string AsciiUppered(std::string_view text);
// Whether two texts are the same but for the case of ASCII letters.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix` but for the case of ASCII letters.
bool StartsWithAsciiNoCase(std::string_view text, std::string_view prefix);

// The text with every single quote doubled, for writing it between single quotes in a statement.
std::string QuoteSqlText(std::string_view text);

// A date as statements write it: `mydate` is rewritten as yyyy-mm-dd when it reads as a date (a
// time of day is dropped; other text stays as it is), and returned between `brackets`.
std::string FormatDateWithBrackets(std::string& mydate, std::string_view brackets);

// The longest leading part of the text that forms a decimal number (after leading blanks:
// optional sign, digits, optional "." and digits, optional exponent); empty when there is none.
std::string_view LeadingDecimal(std::string_view text);

// The number of UTF-8 code points (invalid bytes count one each).
size_t CountCodePoints(std::string_view text);
// The first code point of the text as UTF-8 ("借" for "借方"); empty for empty text.
std::string_view FirstCodePoint(std::string_view text);
// Whether the text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace tallyweave::support

#endif  // TALLYWEAVE_SUPPORT_TEXT_H_
