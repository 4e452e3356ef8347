// A months text as the command's --months, the server's months=, a fill's and a trial balance's
// "months" option and Python's months="M1-M2" give it: "3" or "1-3". One reader for all of them,
// so that every way in takes the same texts and refuses the same ones.
#ifndef TALLYWEAVE_MONTH_RANGE_H_
#define TALLYWEAVE_MONTH_RANGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallyweave {

// "3" or "1-3" (blanks around the numbers allowed): the first and last month, as given (a month
// outside 1 to 12 is the caller's to take or default). A text of another form sets `*fault` to
// kForm; a number outside -32768 to 32767 sets it to kRange, with the number's digits in
// `*number`.
enum class MonthRangeFault { kNone, kForm, kRange };
std::optional<std::pair<int16_t, int16_t>> ParseMonthRange(std::string_view text,
                                                           MonthRangeFault* fault,
                                                           std::string* number = nullptr);

}  // namespace tallyweave

#endif  // TALLYWEAVE_MONTH_RANGE_H_
