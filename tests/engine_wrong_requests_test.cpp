// Requests that are wrong say so: a date that is given and is no date, a period the statements
// cannot bound, a year below 0, a subject code with a sign and a composite code with an empty
// operand each give one warning of their own, and the figure the request then stands for; a
// month out of range and a period without a day warn and keep the figure.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "context/app_context.h"
#include "engine/query_context.h"
#include "engine_books.h"
#include "tallyweave/caught_error.h"

namespace tallyweave::testing {
namespace {

using enum ReportDataType;

// The whole text of a warning about a wrong request.
std::string Warning(const std::string& description) {
  return "-2147024809 " + description + "\r\n位置:GetReportData()";
}

std::string NotADate(const std::string& name, const std::string& text) {
  return Warning(name + " \"" + text +
                 "\" is not a date: a date is written yyyy-m-d or yyyy/m/d, with an optional time "
                 "of day");
}

class WrongRequestTest : public EngineTest {};

// A date that is given and does not read as one ends the request with 0 and one warning before
// anything runs, in every family of figures: the cash-flow figures (whose routine would otherwise
// process the host's events a second time) included.
TEST_P(WrongRequestTest, AGivenDateThatIsNoDate) {
  struct Family {
    const char* Sid;
    ReportDataType rdt;
  };
  const Family families[] = {{"1001", 期末}, {"5101", 本期}, {"5101", 累计},
                             {"1001", 借方}, {"1122", 借余}, {"2202", 年初贷余},
                             {"5101", 流入}, {"5501", 流出}, {"1001", 采购}};
  const char* const texts[] = {"2024-02-30", "2024-13-01", "2023-02-29",      "garbage",
                               "0000-01-01", "31.03.2007", "2007-03-20 25:00"};
  for (const Family& family : families) {
    for (const char* text : texts) {
      for (const bool start : {true, false}) {
        SCOPED_TRACE(std::string(family.Sid) + (start ? " Dx1 " : " Dx2 ") + text);
        warnings_.messages.clear();
        warnings_.event_turns = 0;
        ReportRequest request = Request(family.Sid, family.rdt, 1, 12);
        (start ? request.Dx1 : request.Dx2) = text;
        EXPECT_EQ(Figure(request), Money());
        EXPECT_EQ(warnings_.messages,
                  std::vector<std::string>{NotADate(start ? "Dx1" : "Dx2", text)});
        EXPECT_EQ(warnings_.event_turns, 1);
      }
    }
  }
}

// Blanks mean "not given"; dates before 1900 and every form the date rules read are dates.
TEST_P(WrongRequestTest, DatesThatAreGivenOrNot) {
  struct Case {
    const char* what;
    const char* Sid;
    ReportDataType rdt;
    const char* Dx1;
    const char* Dx2;
    const char* expected;
  };
  const Case cases[] = {
      {"blanks are no date given", "1001", 期末, "   ", "  ", "812"},
      {"a day before 1900 is a date", "5101", 流入, "1899-12-31", "1899-12-31", "0"},
      {"slashes, a leap day and a time of day", "1001", 本期, "2007/1/15", "2008-02-29 13:45",
       "-188"},
      {"the cash figures read the same bounds", "5101", 流入, "2007-01-15 ", " 2007/1/15", "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportRequest request = Request(c.Sid, c.rdt, 1, 12);
    request.Dx1 = c.Dx1;
    request.Dx2 = c.Dx2;
    EXPECT_EQ(Figure(request).ToString(), M(c.expected).ToString());
  }
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// The day after 9999-12-31 has no four-digit text, and a bound of "10000-01-01" would compare as
// text before every date of the books. The last end day is refused; the one before it still
// ends a period that holds every voucher.
TEST_P(WrongRequestTest, TheLastDayOfTheCalendarCannotEndAPeriod) {
  ReportRequest last = Request("1001", 期末, 1, 12);
  last.Dx2 = "9999-12-31";
  EXPECT_EQ(Figure(last), Money());
  EXPECT_EQ(warnings_.messages,
            std::vector<std::string>{Warning("Dx2 \"9999-12-31\" cannot end a period: the last "
                                             "day a period can end on is 9999-12-30")});

  warnings_.messages.clear();
  for (ReportDataType rdt : {期末, 流入}) {
    ReportRequest before = Request(rdt == 期末 ? "1001" : "5101", rdt, 1, 12);
    before.Dx2 = "9999-12-30";
    EXPECT_EQ(Figure(before), M(rdt == 期末 ? "812" : "100"));
  }
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// The bounds themselves, from dates and from months, up to the last day they can be.
TEST(PeriodBoundsTest, FromDatesAndMonths) {
  struct Case {
    const char* Dx;
    int year;
    int month;
    const char* start;  // nullptr: refused
    const char* end;
  };
  const Case cases[] = {
      {"", 2023, 3, "2023-03-01", "2023-04-01"},
      {" ", 2023, 12, "2023-12-01", "2024-01-01"},
      {"2023-5-17", 2023, 3, "2023-5-17", "2023-05-18"},
      {"2024/2/28 23:59", 2023, 3, "2024/2/28 23:59", "2024-02-29"},
      {"", 9999, 11, "9999-11-01", "9999-12-01"},
      {"", 9999, 12, "9999-12-01", nullptr},
      {"", 10000, 1, nullptr, nullptr},
      {"9999-12-30", 2023, 1, "9999-12-30", "9999-12-31"},
      {"9999-12-31", 2023, 1, "9999-12-31", nullptr},
      {"2024-02-30", 2023, 1, nullptr, nullptr},
      {"20240201", 2023, 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Dx) + " / " + std::to_string(c.year) + "-" +
                 std::to_string(c.month));
    const auto bound = [](auto compute) -> std::string {
      try {
        return compute();
      } catch (const CaughtError& err) {
        EXPECT_EQ(err.Number, error_number::kInvalidArgument);
        return "refused";
      }
    };
    EXPECT_EQ(bound([&] { return engine::PeriodStart(c.Dx, c.year, c.month); }),
              c.start != nullptr ? c.start : "refused");
    EXPECT_EQ(bound([&] { return engine::PeriodEnd(c.Dx, c.year, c.month); }),
              c.end != nullptr ? c.end : "refused");
  }
}

// A year below 0 names no year tables: one warning of its own and no statement, also when it
// comes from Create. Year 0 names tables that do not exist, which gives 0 silently.
TEST_P(WrongRequestTest, ANegativeYear) {
  int statements = 0;
  books().connection()->SetStatementObserver([&](const StatementTrace&) { ++statements; });
  ReportRequest request = Request("1001+1002", 期末, 1, 12);
  request.YY = -1;
  EXPECT_EQ(Figure(request), Money());
  EXPECT_EQ(warnings_.messages,
            std::vector<std::string>{Warning("year -1 cannot name year tables")});
  EXPECT_EQ(statements, 0);

  warnings_.messages.clear();
  books().dev().Create(Variant(int32_t{-5}), Variant(books().books().connection_string()),
                       Variant(books().books().connection_string()));
  ReportRequest from_create = Request("1001", 期末, 1, 12);
  EXPECT_EQ(Figure(from_create), Money());
  EXPECT_EQ(from_create.YY, -5);
  EXPECT_EQ(warnings_.messages,
            std::vector<std::string>{Warning("year -5 cannot name year tables")});
  EXPECT_EQ(statements, 0);

  warnings_.messages.clear();
  { Dev released; }  // the next request finds a fresh context of year 0
  EXPECT_EQ(Figure(Request("1001", 期末, 1, 12)), Money());
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// Closing balances at the end of March: 1001 807, 1002 10180. 5101 in January to March: 1787,
// of which project P011 11 and P09 23. 1403 at the end of the year: 1465, in dollars 160.
struct StrayCase {
  const char* what;
  const char* Sid;
  ReportDataType rdt;
  int16_t M2;
  const char* expected;
  const char* warning;  // the description, nullptr for none
  const char* Project = "";
  const char* ForeignCur = "";
};

const StrayCase kStrayCases[] = {
    {"two operators in a row", "1002++1001", 期末, 3, "807",
     "Sid \"1002++1001\" has an empty operand, which counts 0"},
    {"an operator at the end", "1001+1002+", 期末, 3, "10987",
     "Sid \"1001+1002+\" has an empty operand, which counts 0"},
    {"a leading minus is an operator", "-1001+1002", 期末, 3, "10180",
     "Sid \"-1001+1002\" has an empty operand, which counts 0"},
    {"an operand that is not numeric after it", "+X+1002", 期末, 3, "10180",
     "Sid \"+X+1002\" has an empty operand, which counts 0"},
    {"several empty operands give one warning", "1001++1002++", 期末, 3, "10180",
     "Sid \"1001++1002++\" has an empty operand, which counts 0"},
    {"a code with a minus", "-1002", 期末, 3, "0",
     "Sid \"-1002\" counts 0: a subject code has no sign"},
    {"a code with a plus", "+1002", 期末, 3, "0",
     "Sid \"+1002\" counts 0: a subject code has no sign"},
    {"a code with a sign after it", "1002 +", 期末, 3, "0",
     "Sid \"1002 +\" counts 0: a subject code has no sign"},
    {"a code in parentheses", "(1002)", 期末, 3, "0",
     "Sid \"(1002)\" counts 0: a subject code has no sign"},
    {"an operand in parentheses", "1001+(1002)", 期末, 3, "807",
     "Sid \"1001+(1002)\" has the operand \"(1002)\", which counts 0: a subject code has no sign"},
    {"an empty project operand", "5101", 本期, 3, "-1776",
     "Project \"P011-\" has an empty operand, which counts 0", "P011-"},
    {"an empty project operand inside", "5101", 本期, 3, "1821",
     "Project \"P011++P09\" has an empty operand, which counts 0", "P011++P09"},
    {"an empty currency operand", "1403", 期末, 12, "1625",
     "ForeignCur \"USD+\" has an empty operand, which counts 0", "", " USD+ "},
    // Other numeric forms are codes that no subject has, as before.
    {"an exponent's sign is no sign", "1E+5", 期末, 3, "0", nullptr},
    {"a currency symbol", "¥1001", 期末, 3, "0", nullptr},
    {"a code with a decimal point", "1002.01", 期末, 3, "0", nullptr},
};

TEST_P(WrongRequestTest, StrayOperators) {
  for (const StrayCase& c : kStrayCases) {
    SCOPED_TRACE(c.what);
    warnings_.messages.clear();
    ReportRequest request = Request(c.Sid, c.rdt, 1, c.M2);
    request.Project = c.Project;
    request.ForeignCur = c.ForeignCur;
    EXPECT_EQ(Figure(request).ToString(), M(c.expected).ToString());
    std::vector<std::string> expected;
    if (c.warning != nullptr) expected.push_back(Warning(c.warning));
    EXPECT_EQ(warnings_.messages, expected);
  }
}

// A refused subject code stands where a plain code would: year 0 and months outside 1 to 12 take
// their defaults (the Create year, the clock's June) and are written back, a month given outside
// with its warning, on every way in: one figure, the whole-report call and the lines.
TEST_P(WrongRequestTest, ARefusedCodeTakesTheDefaultsOfAPlainCode) {
  for (const char* Sid : {"-1001", "+1001", "1001-", "(1001)"}) {
    SCOPED_TRACE(Sid);
    ReportRequest request = Request(Sid, 期末, 0, 13);
    request.dCN = books().connection();
    const auto expect_defaults = [](int16_t YY, int16_t M1, int16_t M2, const char* way) {
      EXPECT_EQ(YY, 2007) << way;
      EXPECT_EQ(M1, 6) << way;
      EXPECT_EQ(M2, 6) << way;
    };
    ReportRequest one = request;
    EXPECT_EQ(Figure(one), Money());
    expect_defaults(one.YY, one.M1, one.M2, "GetReportData");
    const std::vector<ReportAnswer> answers =
        books().dev().GetReport(*books().connection(), {request});
    ASSERT_EQ(answers.size(), 1u);
    expect_defaults(answers[0].YY, answers[0].M1, answers[0].M2, "GetReport");
    EXPECT_TRUE(answers[0].failed);
    ASSERT_EQ(answers[0].warnings.size(), 2u);
    EXPECT_EQ(answers[0].warnings[1],
              Warning("M2 13 is not a month from 1 to 12: the current month, 6, is taken"));
    ReportRequest walked = request;
    books().dev().GetLines(walked, [](const ReportLine&) { return true; });
    expect_defaults(walked.YY, walked.M1, walked.M2, "GetLines");
  }
}

// An empty dimension operand met by every part of a composite subject code is reported once;
// each part still counts the empty operand as no filter.
TEST_P(WrongRequestTest, OneWarningPerCodeAndCall) {
  const auto figure = [&](const char* Sid, const char* Project) {
    ReportRequest request = Request(Sid, 本期, 1, 3);
    request.Project = Project;
    return Figure(request);
  };
  const Money expected =
      *(*(*figure("5101", "P011").TrySubtract(figure("5101", ""))).TryAdd(figure("5102", "P011")))
           .TrySubtract(figure("5102", ""));
  ASSERT_EQ(warnings_.messages, std::vector<std::string>());
  EXPECT_EQ(figure("5101+5102", "P011-"), expected);
  EXPECT_EQ(
      warnings_.messages,
      std::vector<std::string>{Warning("Project \"P011-\" has an empty operand, which counts 0")});
}

// The warning comes where the walk first meets the fault: an empty operand at the end is seen at
// the first split, before any statement; an operand in parentheses when its turn comes, after
// the statements of the parts before it.
TEST_P(WrongRequestTest, WarningsComeWhereTheWalkMeetsThem) {
  std::vector<size_t> warnings_at_statement;
  books().connection()->SetStatementObserver(
      [&](const StatementTrace&) { warnings_at_statement.push_back(warnings_.messages.size()); });
  Figure(Request("1001+1002+", 期末, 1, 3));
  ASSERT_FALSE(warnings_at_statement.empty());
  EXPECT_EQ(warnings_at_statement.front(), 1u);

  warnings_at_statement.clear();
  warnings_.messages.clear();
  Figure(Request("1001+(1002)", 期末, 1, 3));
  ASSERT_FALSE(warnings_at_statement.empty());
  EXPECT_EQ(warnings_at_statement.back(), 0u);
  EXPECT_EQ(warnings_.messages.size(), 1u);
}

// A period that holds no day keeps the figure its statements give (0 where the figure sums the
// period, the balance up to its end where it is one) and says so once per call. A month given
// outside 1 to 12 says that the current month (June here) replaces it; one left out (0) takes it
// silently. Each way in says the same: one figure, the whole-report call and the lines.
TEST_P(WrongRequestTest, PeriodsThatSayWhatTheyAre) {
  struct Case {
    const char* what;
    const char* Sid;
    ReportDataType rdt;
    int16_t M1;
    int16_t M2;
    const char* Dx1;
    const char* Dx2;
    const char* expected;
    std::vector<std::string> warnings;  // descriptions
  };
  const std::string reversed = "M1 5 is after M2 3: the period is empty";
  const Case cases[] = {
      {"a reversed range sums no day", "5101", 本期, 5, 3, "", "", "0", {reversed}},
      {"a balance up to its end stays", "1001", 期末, 5, 3, "", "", "807", {reversed}},
      {"the parts of a code share one warning",
       "1001+1002-5101",
       期末,
       5,
       3,
       "",
       "",
       "9202",
       {reversed}},
      {"cash flow", "5101", 流入, 5, 3, "", "", "0", {reversed}},
      // M1 1 takes the 1900 credits of a carry-down subject whatever the dates say.
      {"dates the wrong way round",
       "5101",
       本期,
       1,
       12,
       "2007-03-10",
       "2007-03-09",
       "7",
       {"Dx1 \"2007-03-10\" is after Dx2 \"2007-03-09\": the period is empty"}},
      {"a date after the last month",
       "5101",
       贷方,
       2,
       2,
       "2007-03-01",
       "",
       "0",
       {"Dx1 \"2007-03-01\" is after M2 2 of 2007: the period is empty"}},
      {"a day is a period", "5101", 贷方, 2, 12, "2007-02-10 18:00", "2007-02-10", "1500", {}},
      {"months left out are June", "1001", 期末, 0, 0, "", "", "807", {}},
      {"a month given outside 1 to 12",
       "1001+1002",
       期末,
       1,
       13,
       "",
       "",
       "10947",
       {"M2 13 is not a month from 1 to 12: the current month, 6, is taken"}},
      {"each month given outside",
       "5101",
       贷方,
       -1,
       13,
       "",
       "",
       "0",
       {"M1 -1 is not a month from 1 to 12: the current month, 6, is taken",
        "M2 13 is not a month from 1 to 12: the current month, 6, is taken"}},
      {"a month left out can empty the period",
       "5101",
       贷方,
       9,
       0,
       "",
       "",
       "0",
       {"M1 9 is after M2 6: the period is empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportRequest request = Request(c.Sid, c.rdt, c.M1, c.M2);
    request.Dx1 = c.Dx1;
    request.Dx2 = c.Dx2;
    request.dCN = books().connection();
    std::vector<std::string> expected;
    for (const std::string& description : c.warnings) expected.push_back(Warning(description));

    warnings_.messages.clear();
    ReportRequest one = request;
    EXPECT_EQ(Figure(one).ToString(), M(c.expected).ToString());
    EXPECT_EQ(warnings_.messages, expected) << "GetReportData";

    const std::vector<ReportAnswer> answers =
        books().dev().GetReport(*books().connection(), {request});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value.ToString(), M(c.expected).ToString()) << "GetReport";
    EXPECT_EQ(answers[0].warnings, expected) << "GetReport";
    EXPECT_EQ(answers[0].failed, !expected.empty()) << "GetReport";
    EXPECT_EQ(std::make_pair(answers[0].M1, answers[0].M2), std::make_pair(one.M1, one.M2));

    std::vector<std::string> walked;
    ReportRequest lines = request;
    EXPECT_EQ(books().dev().GetLines(
                  lines, [](const ReportLine&) { return true; }, &walked),
              M(c.expected))
        << "GetLines";
    EXPECT_EQ(walked, expected) << "GetLines";
  }
}

INSTANTIATE_TEST_SUITE_P(Books, WrongRequestTest, ::testing::ValuesIn(EngineParams()),
                         EngineParamName);

}  // namespace
}  // namespace tallyweave::testing
