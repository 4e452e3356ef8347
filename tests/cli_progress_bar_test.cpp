// The command's progress bar: its text, and that it stays silent when it is not wanted.
#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "progress_bar.h"

namespace tallyweave::tool {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProgressBarTest, TextShowsTheBarTheCountsAndTheTimeLeft) {
  struct Case {
    uint64_t done, total;
    std::chrono::steady_clock::duration elapsed;
    const char* text;
  };
  // The bar is rounded down and the time left rounded up: 100 of 300 fills 3 of 10 cells, and the
  // 200 left at 50 a second take 4 s. 299 of 300 keeps the last cell open and shows 0:01 for a few
  // milliseconds. 3999 left at 2 s each are 7998 s, or 2:13:18. With nothing done there is no
  // rate, so no time is given.
  const Case cases[] = {
      {0, 300, seconds(2), "filling [..........] 0 of 300"},
      {100, 300, seconds(2), "filling [###.......] 100 of 300, 0:04 left"},
      {299, 300, milliseconds(1500), "filling [#########.] 299 of 300, 0:01 left"},
      {300, 300, seconds(9), "filling [##########] 300 of 300"},
      {400, 300, seconds(9), "filling [##########] 300 of 300"},  // past the plan: done
      {1, 4000, seconds(2), "filling [..........] 1 of 4000, 2:13:18 left"},
      {0, 0, seconds(1), "filling [##########] 0 of 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressText("filling", c.done, c.total, c.elapsed, 10), c.text);
  }
}

TEST(ProgressBarTest, NothingIsDrawnWhenDisabledOrInTheFirstSecond) {
  std::ostringstream out;
  {
    // Both bars are destroyed before the check below, so output from their destructors would count
    // too.
    ProgressBar disabled(out, "filling", false);
    disabled.Update(1, 2);
    ProgressBar quick(out, "filling", true);
    for (uint64_t i = 0; i <= 100; ++i) quick.Update(i, 100);
  }
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tallyweave::tool
