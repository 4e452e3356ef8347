// Names of periods.
#include "template/periods.h"

#include <fmt/format.h>

namespace tallyweave::templates {

// Names a run of months: 4 to 6 starts a quarter, so index (4 - 1) / 3 = 1 gives 二季度; 2 to 4 gives
// 2-4月.
std::string PeriodLabel(int16_t M1, int16_t M2) {
  if (M1 == M2) return fmt::format("{}月", M1);
  static const char* const kQuarters[] = {"一季度", "二季度", "三季度", "四季度"};
  if (M1 >= 1 && M2 <= 12 && (M1 - 1) % 3 == 0 && M2 == M1 + 2) return kQuarters[(M1 - 1) / 3];
  return fmt::format("{}-{}月", M1, M2);
}

}  // namespace tallyweave::templates
