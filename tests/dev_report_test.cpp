// GetReportData through Dev: the caller's variables it writes back, the context it works on, and
// host events that call back into the library during an evaluation.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_books.h"

namespace tallyweave::testing {
namespace {

using enum ReportDataType;

class DevReportTest : public EngineTest {};

TEST_P(DevReportTest, SidIsTrimmedInPlace) {
  ReportRequest request = Request("  1001 ", 期末, 1, 3);
  EXPECT_EQ(Figure(request), M("807"));
  EXPECT_EQ(request.Sid, "1001");
  // Tabs are not blanks: the code is not numeric and gives 0.
  ReportRequest tab = Request("\t1001", 期末, 1, 3);
  EXPECT_EQ(Figure(tab), Money());
  EXPECT_EQ(tab.Sid, "\t1001");
}

// YY 0 becomes the year of Create; months outside 1 to 12 become the clock's month (June here),
// 0 (left out) silently, any other with a warning.
TEST_P(DevReportTest, DefaultsAreWrittenBack) {
  ReportRequest request = Request("1001", 期末, 13, 0);
  // The period June to June: the balance before July.
  EXPECT_EQ(Figure(request), M("807"));
  EXPECT_EQ(request.YY, 2007);
  EXPECT_EQ(request.M1, 6);
  EXPECT_EQ(request.M2, 6);
  EXPECT_EQ(warnings_.messages,
            std::vector<std::string>{"-2147024809 M1 13 is not a month from 1 to 12: the current "
                                     "month, 6, is taken\r\n位置:GetReportData()"});
  warnings_.messages.clear();

  // A year without tables ends at its probe, before the months are defaulted.
  ReportRequest missing = Request("1001", 期末, 0, 13);
  missing.YY = 2005;
  EXPECT_EQ(Figure(missing), Money());
  EXPECT_EQ(missing.YY, 2005);
  EXPECT_EQ(missing.M1, 0);
  EXPECT_EQ(missing.M2, 13);
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// The AccYear property is a stored value only; the context keeps the year of Create.
TEST_P(DevReportTest, AccYearDoesNotChangeTheYear) {
  books().dev().AccYear(2010);
  ReportRequest request = Request("1001", 期末, 1, 3);
  EXPECT_EQ(Figure(request), M("807"));
  EXPECT_EQ(request.YY, 2007);
}

// Releasing any Dev of the thread discards the context: the first Dev then works on year 0,
// whose tables do not exist, and gets 0 without a message.
TEST_P(DevReportTest, ReleasingASecondDevLeavesYearZero) {
  { Dev second; }
  ReportRequest request = Request("1001", 期末, 1, 3);
  EXPECT_EQ(Figure(request), Money());
  EXPECT_EQ(request.YY, 0);
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// A host event may ask for another figure in the middle of an evaluation; both come out right.
TEST_P(DevReportTest, AnEventThatAsksForAnotherFigure) {
  Money inner;
  bool asked = false;
  warnings_.on_events = [&] {
    if (asked) return;
    asked = true;
    inner = Figure(Request("1002", 期末, 1, 3));
  };
  EXPECT_EQ(Figure(Request("1001+1002", 期末, 1, 3)), M("10987"));
  EXPECT_EQ(inner, M("10180"));
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// A host event may release the context in the middle of an evaluation: the evaluation goes on
// with a fresh context and never touches the one released.
TEST_P(DevReportTest, AnEventThatReleasesTheContext) {
  int turns = 0;
  warnings_.on_events = [&] {
    if (++turns == 3) {
      Dev released;
    }
  };
  // The third turn is the first cash-flow figure's: from there on each part sees a fresh context,
  // without a connection string to read the cash subjects with, and without a date delimiter to
  // write the carry-down exclusion of the year 2007 that the first part wrote back.
  EXPECT_EQ(Figure(Request("5101+5102", 流入, 1, 12)), Money());
  ASSERT_EQ(warnings_.messages.size(), 4u);
  for (size_t i = 0; i < warnings_.messages.size(); i += 2) {
    EXPECT_NE(warnings_.messages[i].find("\r\n位置:GetCashSbj()"), std::string::npos)
        << warnings_.messages[i];
    EXPECT_EQ(warnings_.messages[i + 1],
              "-2147221008 no date delimiter: Create has not been called on this thread\r\n"
              "位置:GetReportData()");
  }
  warnings_.on_events = nullptr;
  EXPECT_EQ(Figure(Request("1001", 期末, 1, 3)), Money());
}

INSTANTIATE_TEST_SUITE_P(Books, DevReportTest, ::testing::ValuesIn(EngineParams()),
                         EngineParamName);

}  // namespace
}  // namespace tallyweave::testing
