// Fuzzes the date-text rule and FormatDateWithBrackets: every input gives an answer without a
// crash; a text that reads as a date is rewritten as yyyy-mm-dd, which reads as the same day; a
// text that does not is left as it was; either way the result is the text between the brackets.
// The text as the start or end of a period: a text that holds more than blanks and is no date is
// refused, and a bound that is not refused is written with a four-digit year, so that it compares
// with voucher dates as text the way it does as a date.
#include <cstddef>
#include <cstdint>
#include <string>

#include "context/app_context.h"
#include "engine/query_context.h"
#include "support.h"
#include "support/text.h"

using namespace tallyweave;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  const auto date = support::ParseDateText(text);

  const auto padded = support::ParseDateText(" " + text + "  ");
  if (date.has_value() != padded.has_value()) fuzz::Fail("blanks around change date-ness");
  if (date && date->day_number() != padded->day_number()) fuzz::Fail("blanks move the date");

  if (date) {
    const CivilDate civil = date->civil();
    if (civil.year >= 1000 && civil.year <= 9999) {
      const auto back = support::ParseDateText(date->ToIsoDate());
      if (!back) fuzz::Fail("yyyy-mm-dd of a date does not read as a date");
      if (back->day_number() != date->day_number()) fuzz::Fail("yyyy-mm-dd reads as another day");
    }
  }

  MyAppClone app;
  app.DateBrackets("#");
  std::string mydate = text;
  std::string result;
  try {
    result = app.FormatDateWithBrackets(mydate);
  } catch (const CaughtError&) {
    return 0;  // the caller's handler deals with it
  }
  if (result != "#" + mydate + "#") fuzz::Fail("result is not the text between the brackets");
  if (!date && mydate != text) fuzz::Fail("a text that is no date was rewritten");
  if (date && date->civil().year >= 1000 && date->civil().year <= 9999 &&
      mydate != date->ToIsoDate()) {
    fuzz::Fail("a date was not rewritten as yyyy-mm-dd");
  }

  const bool given = !support::TrimBlanks(text).empty();
  for (const bool end : {false, true}) {
    std::string bound;
    try {
      bound = end ? engine::PeriodEnd(text, 2007, 12) : engine::PeriodStart(text, 2007, 1);
    } catch (const CaughtError& err) {
      if (err.Number != error_number::kInvalidArgument) fuzz::Fail("a bound failed otherwise");
      if (!given || (date && !(end && date->civil() == CivilDate{9999, 12, 31}))) {
        fuzz::Fail("a bound was refused for a date or for no text");
      }
      continue;
    }
    if (given && !date) fuzz::Fail("a text that is no date gave a bound");
    std::string written = bound;
    app.DateBrackets("");
    app.FormatDateWithBrackets(written);
    const auto read = support::ParseDateText(written);
    if (!read || written.size() != 10 || written[4] != '-') {
      fuzz::Fail("a bound is not written yyyy-mm-dd: " + written);
    }
    if (given && read->day_number() != date->day_number() + (end ? 1 : 0)) {
      fuzz::Fail("a bound is not the day of the date, or the day after it");
    }
  }
  return 0;
}
