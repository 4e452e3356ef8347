// Rounding, number formatting, byte lengths and calendar helpers of the application context.
#include "support/numbers.h"

#include <iconv.h>

#include <cerrno>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "support/convert.h"
#include "support/settings.h"
#include "support/text.h"
#include "tallyweave/caught_error.h"

namespace tallyweave::support {
namespace {

constexpr const char* kSource = "tallyweave";

// Groups a run of integer digits by threes with ",".
std::string GroupDigits(std::string_view digits) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// "##,##0.00" of a money value, exactly: the ten-thousandths are rounded to hundredths, halves
// away from zero as the pattern's rounding does.
std::string GroupedTwoDecimals(Money money) {
  const int64_t units = money.units();
  const bool negative = units < 0;
  uint64_t magnitude =
      negative ? static_cast<uint64_t>(-(units + 1)) + 1 : static_cast<uint64_t>(units);
  magnitude = (magnitude + 50) / 100;  // hundredths
  if (magnitude == 0) return "0.00";
  return fmt::format("{}{}.{:02}", negative ? "-" : "",
                     GroupDigits(fmt::format("{}", magnitude / 100)), magnitude % 100);
}

// An iconv conversion descriptor, closed when the object goes.
class IconvHandle {
 public:
  IconvHandle(const std::string& to, const char* from) : handle_(iconv_open(to.c_str(), from)) {}
  ~IconvHandle() {
    if (valid()) iconv_close(handle_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

}  // namespace

// Rounds halves towards positive infinity, in double precision as the host's reports expect; a
// value that is no number or a result that overflows gives 0.
double Round45(const Variant& Numer, int32_t DigitsNum) {
  double number = 0;
  try {
    const std::optional<double> parsed = ParseNumericText(ToText(Numer));
    if (parsed) number = *parsed;
  } catch (const CaughtError&) {
    number = 0;
  }
  const double p = std::pow(10.0, static_cast<double>(DigitsNum));
  const double result = std::floor(number * p + 0.5) / p;
  return std::isfinite(result) ? result : 0.0;
}

// A money amount for display with two decimals; the caller's amount takes the rounded value.
std::string FormatNumber(Money& Num) {
  if (Num.IsZero()) return {};
  const double rounded = Round45(Variant(Num.ToString()), 2);
  Num = MoneyFromDouble(rounded);
  return GroupedTwoDecimals(Num);
}

// A numeric text for display; zero and non-numbers show as nothing. Num takes the rounded text.
std::string FormatNum(std::string& Num, int32_t Digi) {
  if (Num.empty()) return {};
  const std::optional<double> value = ParseNumericText(Num);
  if (!value || *value == 0) return {};
  const double rounded = Round45(Variant(Num), Digi);
  Num = ShortestNumberText(rounded);
  if (Digi == 2) return FormatGrouped2(rounded);
  return Num;
}

// A value as a double for callers that want a number whatever they hold.
double ForceVarToNumeric(const Variant& v) {
  if (v.is_null()) return 0;
  try {
    return ToDouble(v);
  } catch (const CaughtError&) {
    return 0;
  }
}

// The text's length in bytes of the system code page, as fixed-width report columns count it.
int32_t LenByChar(const std::string& SS) {
  if (SS.empty()) return 0;
  const std::string page = CodePageSetting();
  IconvHandle cd(page, "UTF-8");
  if (!cd.valid()) {
    throw CaughtError(error_number::kTypeMismatch, kSource, "无法识别代码页 " + page);
  }
  std::string input = SS;
  char* in = input.data();
  size_t in_left = input.size();
  int64_t total = 0;
  char buffer[256];
  while (in_left > 0) {
    char* out = buffer;
    size_t out_left = sizeof buffer;
    const size_t rc = iconv(cd.get(), &in, &in_left, &out, &out_left);
    total += static_cast<int64_t>(sizeof buffer - out_left);
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      throw CaughtError(error_number::kTypeMismatch, kSource, "无法转换为代码页 " + page);
    }
  }
  // Flush any shift state of stateful encodings.
  char* out = buffer;
  size_t out_left = sizeof buffer;
  iconv(cd.get(), nullptr, nullptr, &out, &out_left);
  total += static_cast<int64_t>(sizeof buffer - out_left);
  if (total > INT32_MAX) {
    throw CaughtError(error_number::kOverflow, kSource, "溢出");
  }
  return static_cast<int32_t>(total);
}

// The start of the week that keyDate lies in, weeks starting on Sunday.
Date GoToSunday(Date keyDate) {
  const CivilDate c = keyDate.civil();
  return Date::FromCivil(c.year, c.month, c.day - keyDate.weekday() + 1);
}

// The month's last day, found as the day before the first of the next month.
std::string GetLastDateOfMonth(int16_t mYear, int16_t mMonth) {
  return Date::FromCivil(mYear, mMonth + 1, 0).ToIsoDate();
}

// "##,##0.00" of a double: rounded to two decimals as the double's digits give them, grouped by
// threes, with no "-" before a value that shows as zero.
std::string FormatGrouped2(double value) {
  if (!std::isfinite(value)) return ShortestNumberText(value);
  std::string text = fmt::format("{:.2f}", value);
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.erase(0, 1);
  }
  const size_t point = text.find('.');
  std::string out = GroupDigits(std::string_view(text).substr(0, point)) + text.substr(point);
  if (negative && out.find_first_of("123456789") != std::string::npos) out.insert(0, "-");
  return out;
}

}  // namespace tallyweave::support
