// Fuzzes the numeric-text rule and the text helpers around it: blanks, first tokens, SQL quoting,
// leading decimals, exact decimal text to Money and the rule for reading a sum. Every input must
// give an answer without a crash, and the answers must agree with each other.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support.h"
#include "support/convert.h"
#include "support/text.h"
#include "tallyweave/money.h"
#include "tallyweave/variant.h"

using namespace tallyweave;

namespace {

bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Blanks around a text never change whether, or as what, it reads as a number.
void CheckBlanksAround(std::string_view text) {
  const auto number = support::ParseNumericText(text);
  const auto padded = support::ParseNumericText("  " + std::string(text) + " ");
  if (number.has_value() != padded.has_value()) fuzz::Fail("blanks around change numeric-ness");
  if (number && !SameNumber(*number, *padded)) fuzz::Fail("blanks around change the number");
}

// Trimming leaves no blank at either end and takes nothing but blanks away; the first token
// holds no blank and starts the text.
void CheckBlanks(std::string_view text) {
  const std::string_view trimmed = support::TrimBlanks(text);
  if (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.back() == ' ')) {
    fuzz::Fail("TrimBlanks left a blank");
  }
  if (text.find(trimmed) == std::string_view::npos) fuzz::Fail("TrimBlanks is not a part");
  const std::string_view token = support::FirstToken(text);
  if (token.find(' ') != std::string_view::npos) fuzz::Fail("FirstToken holds a blank");
  if (text.substr(0, token.size()) != token) fuzz::Fail("FirstToken does not start the text");
}

// Doubling the quotes and undoing it gives the text back.
void CheckQuoting(std::string_view text) {
  const std::string quoted = support::QuoteSqlText(text);
  std::string undone;
  for (size_t i = 0; i < quoted.size(); ++i) {
    undone += quoted[i];
    if (quoted[i] == '\'') {
      if (i + 1 >= quoted.size() || quoted[i + 1] != '\'') fuzz::Fail("a lone quote");
      ++i;
    }
  }
  if (undone != text) fuzz::Fail("QuoteSqlText changed more than the quotes");
}

// Exact decimal text round-trips through Money, and reading a sum never throws anything but a
// CaughtError.
void CheckMoney(std::string_view text) {
  const std::string_view lead = support::LeadingDecimal(text);
  if (!lead.empty() && text.find(lead) == std::string_view::npos) {
    fuzz::Fail("LeadingDecimal is not a part of the text");
  }
  for (std::string_view candidate : {text, lead}) {
    if (const auto money = Money::TryFromDecimalText(candidate)) {
      const auto back = Money::TryFromDecimalText(money->ToString());
      if (!back || *back != *money) fuzz::Fail("Money text does not round-trip");
    }
  }
  try {
    (void)support::ReadSum(Variant(std::string(text)));
  } catch (const CaughtError&) {
  }
}

// The plain form of a decimal text (the lines' exact amounts) is the same number written plainly:
// it reads as itself again, it is what Money rounds the text to, and the amount form of it only
// pads the decimals; a double's plain form reads back as that double.
void CheckPlainDecimal(std::string_view text) {
  if (const auto plain = support::PlainDecimalText(text)) {
    if (support::PlainDecimalText(*plain) != plain) fuzz::Fail("a plain decimal is not plain");
    const auto money = Money::TryFromDecimalText(support::TrimBlanks(text));
    const auto plain_money = Money::TryFromDecimalText(*plain);
    if (money && plain_money && *money != *plain_money) {
      fuzz::Fail("the plain form is another number");
    }
    const std::string amount = support::AmountText(*plain);
    if (amount.rfind(*plain, 0) != 0 || support::PlainDecimalText(amount) != plain) {
      fuzz::Fail("the amount form is another number");
    }
  }
  if (const auto number = support::ParseNumericText(text); number && std::isfinite(*number)) {
    const auto plain = support::ExactNumberText(Variant(*number));
    if (!plain || std::strtod(plain->c_str(), nullptr) != *number) {
      fuzz::Fail("a double's plain form is another");
    }
  }
}

// The conversions of Create and of database fields either convert a text or throw a CaughtError;
// a numeric text within range converts to its number rounded half to even.
void CheckConversions(std::string_view text) {
  for (const Variant& value : {Variant(std::string(text)), Variant::Decimal(std::string(text))}) {
    try {
      const int16_t year = support::ToInt16(value);
      const auto number = support::ParseNumericText(text);
      if (value.is_text() && number && std::abs(*number - year) > 0.5) {
        fuzz::Fail("ToInt16 is more than a half away from the number");
      }
    } catch (const CaughtError&) {
    }
    try {
      (void)support::ShortestNumberText(support::ToDouble(value));
    } catch (const CaughtError&) {
    }
    try {
      (void)support::ToBoolean(value);
    } catch (const CaughtError&) {
    }
    try {
      (void)support::ToText(value);
    } catch (const CaughtError&) {
    }
  }
}

// Code points: never more than bytes; for valid UTF-8 one per lead byte.
void CheckCodePoints(std::string_view text) {
  const size_t count = support::CountCodePoints(text);
  if (count > text.size()) fuzz::Fail("more code points than bytes");
  if (support::IsValidUtf8(text)) {
    size_t leads = 0;
    for (unsigned char c : text) leads += (c & 0xC0) != 0x80;
    if (count != leads) fuzz::Fail("code points of valid UTF-8 miscounted");
  }
  const std::string_view first = support::FirstCodePoint(text);
  if (text.substr(0, first.size()) != first) fuzz::Fail("FirstCodePoint does not start the text");
  if (!text.empty() && first.empty()) fuzz::Fail("no first code point of a non-empty text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckBlanksAround(text);
  CheckBlanks(text);
  CheckQuoting(text);
  CheckMoney(text);
  CheckPlainDecimal(text);
  CheckCodePoints(text);
  CheckConversions(text);
  return 0;
}
