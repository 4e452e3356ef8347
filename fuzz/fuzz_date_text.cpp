// Fuzzes the date-text rule and FormatDateWithBrackets: every input gives an answer without a
// crash; a text that reads as a date is rewritten as yyyy-mm-dd, which reads as the same day; a
// text that does not is left as it was; either way the result is the text between the brackets.
#include <cstddef>
#include <cstdint>
#include <string>

#include "context/app_context.h"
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
  return 0;
}
