// Fuzzes GetSplitValue against a plain model of its rule: append the delimiter, cut at every
// occurrence from the left, take the piece numbered WitchOne from 0, trim its blanks; a piece
// that does not exist is empty text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "support.h"
#include "support/text.h"

using namespace tallyweave;

namespace {

std::string Model(const std::string& text, int16_t which, const std::string& delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    if (!text.empty()) pieces.push_back(text);
  } else {
    const std::string whole = text + delimiter;
    size_t start = 0;
    for (size_t at = whole.find(delimiter); at != std::string::npos;
         at = whole.find(delimiter, start)) {
      pieces.push_back(whole.substr(start, at - start));
      start = at + delimiter.size();
    }
    pieces.push_back(whole.substr(start));
  }
  if (which < 0 || static_cast<size_t>(which) >= pieces.size()) return "";
  return std::string(support::TrimBlanks(pieces[static_cast<size_t>(which)]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool wide = input.ConsumeBool();
  const int16_t which =
      wide ? input.ConsumeIntegral<int16_t>() : input.ConsumeIntegralInRange<int16_t>(-2, 12);
  const std::string delimiter = input.ConsumeRandomLengthString(4);
  const std::string text = input.ConsumeRemainingBytesAsString();

  MyAppClone app;
  const std::string got = app.GetSplitValue(text, which, delimiter);
  if (!got.empty() && (got.front() == ' ' || got.back() == ' ')) fuzz::Fail("piece not trimmed");
  // The delimiter appended in step 1 may be cut through by an earlier match ("lr\xec" cut at
  // "lr\xecl" ends in "r\xecl"), so a piece need not be a part of the text itself.
  // Byte-wise cutting equals cutting character by character when both texts are valid UTF-8.
  if (support::IsValidUtf8(text) && support::IsValidUtf8(delimiter)) {
    const std::string expected = Model(text, which, delimiter);
    if (got != expected)
      fuzz::Fail("GetSplitValue gave '" + got + "', expected '" + expected + "'");
  }
  return 0;
}
