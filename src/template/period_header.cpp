// Headers of periods: the reader of =期间(...) and the months it gives a column's calls.
#include "template/period_header.h"

#include <fmt/format.h>

#include "support/text.h"
#include "tallyweave/month_range.h"
#include "template/formula_scanner.h"
#include "template/request_fields.h"

namespace tallyweave::templates {
namespace {

// Recognises a header cell and turns it into the periods its column is repeated for.
// IsPeriodHeader looks only at the name and the opening bracket; ParsePeriodHeader steps over the
// name without comparing it, so it relies on that check having passed. PeriodMonths then adapts
// the calls of one period's column.
constexpr std::string_view kName = "期间";

size_t SkipBlanks(std::string_view text, size_t at) { return SkipFormulaBlanks(text, at); }

// `text` without blanks at its ends, and without the double quotes around it when it has them.
std::string_view Bare(std::string_view text) {
  text = TrimFormulaBlanks(text);
  // The length test keeps a lone quote from counting as both ends.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace

bool IsPeriodHeader(std::string_view text) {
  size_t at = SkipBlanks(text, 0);
  if (at < text.size() && text[at] == '=') at = SkipBlanks(text, at + 1);
  if (text.substr(at, kName.size()) != kName) return false;
  at = SkipBlanks(text, at + kName.size());
  return at < text.size() && text[at] == '(';
}

std::optional<std::vector<TrialBalancePeriod>> ParsePeriodHeader(std::string_view text,
                                                                 std::string* error) {
  // Offsets are in bytes, while the message counts characters from 1: in =期间(0-3) the months start
  // at byte 8, reported as character 5.
  const auto fail = [&](size_t at, std::string_view message) {
    *error = fmt::format(
        "{} at character {}; a header of periods is =期间(M1-M2, 月) or =期间(M1-M2, 季)", message,
        support::CountCodePoints(text.substr(0, std::min(at, text.size()))) + 1);
    return std::nullopt;
  };
  size_t at = SkipBlanks(text, 0);
  if (at < text.size() && text[at] == '=') at = SkipBlanks(text, at + 1);
  const size_t open = SkipBlanks(text, at + kName.size());
  // The last bracket counts as the closing one, so only blanks may follow it.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || close < open) {
    return fail(text.size(), "expected \")\" to close the header");
  }
  if (SkipBlanks(text, close + 1) != text.size())
    return fail(close + 1, "unexpected text after it");
  const std::string_view inside = text.substr(open + 1, close - open - 1);
  const size_t comma = inside.find(',');
  const std::string_view months = Bare(inside.substr(0, comma));
  const std::string_view unit =
      comma == std::string_view::npos ? std::string_view() : Bare(inside.substr(comma + 1));
  MonthRangeFault fault = MonthRangeFault::kNone;
  const std::optional<std::pair<int16_t, int16_t>> range = ParseMonthRange(months, &fault);
  // A range that parses must also run forwards within one year, so 11-2 is refused.
  if (!range || range->first < 1 || range->second > 12 || range->first > range->second) {
    return fail(open + 1, fmt::format("\"{}\" is no run of months from 1 to 12", months));
  }
  PeriodColumns columns = PeriodColumns::kNone;
  if (unit == "月" || unit == "月份") {
    columns = PeriodColumns::kMonth;
  } else if (unit == "季" || unit == "季度") {
    // Without a comma the columns stay kNone; after a comma a unit is required, so =期间(1-3,)
    // fails.
    columns = PeriodColumns::kQuarter;
  } else if (comma != std::string_view::npos) {
    return fail(open + 1 + comma + 1, fmt::format("\"{}\" is no period: 月 or 季", unit));
  }
  return PeriodsOf(range->first, range->second, columns);
}

CallAdjust PeriodMonths(const TrialBalancePeriod& period) {
  // Captured by value, so the result does not depend on the caller's period staying alive.
  return [period](FigureCall& call) {
    // Each month is filled separately: for April to June, a call naming only M2=5 gets 4 to 5.
    for (const char* field : {"M1", "M2"}) {
      if (call.Names(field)) continue;
      *FindRequestField(field)->int16(call.request) = field[1] == '1' ? period.M1 : period.M2;
      // Named now, so that no month of the fill's defaults replaces the period's.
      call.named = static_cast<FieldSet>(call.named | FieldBit(field));
    }
  };
}

}  // namespace tallyweave::templates
