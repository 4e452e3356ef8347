// Composite codes: subject and dimension codes joined by "+" and "-", evaluated left to right,
// each part a whole evaluation of its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_books.h"

namespace tallyweave::testing {
namespace {

using enum ReportDataType;

struct Case {
  const char* what;
  const char* Sid;
  ReportDataType rdt;
  int16_t M1;
  int16_t M2;
  const char* expected;
  const char* Project = "";
  const char* Department = "";
  const char* Goods = "";
  const char* Company = "";
  const char* ForeignCur = "";
  bool isFCur2RMB = false;
  int16_t YY = 0;
};

// Closing balances at the end of March: 1001 807, 1002 10180, 1003 none. 5101 in January to
// March: 1787, of which project P01 1500, P011 11, A-B 13, A 17, B 19, P09 23.
const Case kCases[] = {
    {"sum and difference", "1001+1002-1003", 期末, 1, 3, "10987"},
    {"left to right", "1002-1001-1001", 期末, 1, 3, "8566"},
    {"parts are trimmed", "  1001 + 1002 ", 期末, 1, 3, "10987"},
    {"an empty code", "", 期末, 1, 3, "0"},
    {"a code that is not numeric", "A01", 期末, 1, 3, "0"},
    {"a code with two decimal points", "1002.01.01", 期末, 1, 3, "0"},
    {"a part that is not numeric", "1001+A01", 期末, 1, 3, "807"},
    {"projects added", "5101", 本期, 1, 3, "34", "P011+P09"},
    {"a literal code as the first operand", "5101", 本期, 1, 3, "32", "A-B+B"},
    {"a literal code only as the whole code or first operand", "5101", 本期, 1, 3, "17", "B+A-B"},
    {"a code with - that its table does not hold is split", "5101", 本期, 1, 3, "17", "A-C"},
    {"a dimension expression ends at its first blank", "5101", 本期, 1, 3, "1500", "P01 + P011"},
    {"departments", "5501", 本期, 1, 4, "300", "", "D01+D02"},
    {"goods", "1403", 期末, 1, 12, "1465", "", "", "G01+G02"},
    {"companies", "1403", 期末, 1, 12, "700", "", "", "", "C01+C03"},
    {"currencies are always split", "1403", 期末, 1, 12, "210", "", "", "", "", "USD+EUR"},
    {"currency parts keep the local-money flag", "1403", 期末, 1, 12, "1465", "", "", "", "",
     "USD + EUR", true},
    {"subjects times projects", "5101+5102", 本期, 1, 3, "2500", "P01+P0101"},
    {"positive balances add up per project part", "2202", 贷余, 1, 12, "3300", "P01+P011"},
    {"positive balances cancel per project part", "2202", 贷余, 1, 12, "0", "P01-P011"},
    {"another year", "1001+1002", 期末, 1, 12, "95", "", "", "", "", "", false, 2006},
};

class CompositeTest : public EngineTest {};

TEST_P(CompositeTest, EveryCaseGivesItsFigureWithoutWarning) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ReportRequest request = Request(c.Sid, c.rdt, c.M1, c.M2);
    request.Project = c.Project;
    request.Department = c.Department;
    request.Goods = c.Goods;
    request.Company = c.Company;
    request.ForeignCur = c.ForeignCur;
    request.isFCur2RMB = c.isFCur2RMB;
    request.YY = c.YY;
    EXPECT_EQ(Figure(request).ToString(), M(c.expected).ToString());
  }
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// Every part is a whole evaluation that processes the host's events once: k operators in the
// subject give 2k+1 evaluations, and splits in several arguments multiply.
TEST_P(CompositeTest, EachEvaluationProcessesEventsOnce) {
  struct Turns {
    const char* Sid;
    const char* Project;
    ReportDataType rdt;
    int expected;
  };
  const Turns cases[] = {
      {"1001", "", 期末, 1},
      {"1001+1002-1003", "", 期末, 5},
      {"5101", "P01+P011", 本期, 3},
      {"5101+5102", "P01+P0101", 本期, 7},
      {"A+B", "", 期末, 3},
      // The cash-flow figure of each plain part processes events once more.
      {"5101+5102", "", 流入, 5},
  };
  for (const Turns& c : cases) {
    SCOPED_TRACE(std::string(c.Sid) + " / " + c.Project);
    ReportRequest request = Request(c.Sid, c.rdt, 1, 3);
    request.Project = c.Project;
    warnings_.event_turns = 0;
    Figure(request);
    EXPECT_EQ(warnings_.event_turns, c.expected);
  }
}

// The first plain part writes the defaults back into the caller's variables, which the later
// parts share; a code whose parts are never plain writes nothing but the trimmed code.
TEST_P(CompositeTest, DefaultsOfTheFirstPlainPartAreWrittenBack) {
  // With M2 June: 1001 807, 1002 10140.
  ReportRequest request = Request("  1001+1002 ", 期末, 0, 13);
  EXPECT_EQ(Figure(request).ToString(), M("10947").ToString());
  EXPECT_EQ(request.Sid, "1001+1002");
  EXPECT_EQ(request.YY, 2007);
  EXPECT_EQ(request.M1, 6);
  EXPECT_EQ(request.M2, 6);

  ReportRequest never_plain = Request(" A+B ", 期末, 0, 13);
  EXPECT_EQ(Figure(never_plain), Money());
  EXPECT_EQ(never_plain.Sid, "A+B");
  EXPECT_EQ(never_plain.YY, 0);
  EXPECT_EQ(never_plain.M1, 0);
  EXPECT_EQ(never_plain.M2, 13);
}

// A code of 100,000 operands is evaluated to the left-to-right figure without exhausting the
// stack: every thousandth operand is 1001, the others are empty or not numeric. The empty ones
// give one warning for the whole code.
TEST_P(CompositeTest, HundredThousandOperands) {
  constexpr int kOperands = 100000;
  const Money plain = Figure(Request("1001", 期末, 1, 3));
  ASSERT_EQ(plain, M("807"));
  std::string sid;
  Money expected;
  for (int i = 0; i < kOperands; ++i) {
    const char op = i % 3 == 0 ? '-' : '+';
    if (i > 0) sid += op;
    if (i % 1000 == 0) {
      sid += "1001";
      const Money signed_plain = (i > 0 && op == '-') ? Money::FromUnits(-plain.units()) : plain;
      expected = *expected.TryAdd(signed_plain);
    } else {
      sid += i % 2 == 0 ? "" : "X";
    }
  }
  warnings_.event_turns = 0;
  EXPECT_EQ(Figure(Request(sid, 期末, 1, 3)).ToString(), expected.ToString());
  EXPECT_EQ(warnings_.event_turns, 2 * (kOperands - 1) + 1);
  ASSERT_EQ(warnings_.messages.size(), 1u);
  const std::string start = "-2147024809 Sid \"1001+X+";
  EXPECT_EQ(warnings_.messages[0].substr(0, start.size()), start);
  EXPECT_NE(warnings_.messages[0].find("\" has an empty operand, which counts 0\r\n"),
            std::string::npos);
}

// A long dimension expression is walked the same way.
TEST_P(CompositeTest, LongProjectExpression) {
  constexpr int kOperands = 3000;
  std::string project = "P011";
  for (int i = 1; i < kOperands; ++i) project += i % 2 == 0 ? "+P011" : "+P09";
  ReportRequest request = Request("5101", 本期, 1, 3);
  request.Project = project;
  // 1500 operands of P011 (11) and 1500 of P09 (23).
  EXPECT_EQ(Figure(request).ToString(), M("51000").ToString());
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Books, CompositeTest, ::testing::ValuesIn(EngineParams()),
                         EngineParamName);

}  // namespace
}  // namespace tallyweave::testing
