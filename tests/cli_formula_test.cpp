// Template formulas: what each good form asks for, and the message and position of each fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "template/figure_call.h"

namespace tallyweave::templates {
namespace {

using ::testing::HasSubstr;

// A formula with only the subject code must still leave every field checked here at a known value.
// The code text arrives whole, so "1001+1002" is not split or summed by the parser.
TEST(FormulaTest, DefaultsForWhatIsNotNamed) {
  std::string error;
  // ASSERT_TRUE ends the test on a refusal, because the lines after it dereference the optional,
  // which is undefined when it is empty.
  const std::optional<FigureCall> f = ParseFigureCall("=期末(\"1001+1002\")", &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->request.rdt, ReportDataType::期末);
  EXPECT_EQ(f->request.Sid, "1001+1002");
  EXPECT_EQ(f->request.M1, 0);
  EXPECT_EQ(f->request.YY, 0);
  // 0 is also within the range M1 accepts, so the value alone cannot show whether the argument was
  // written; Names answers that separately.
  EXPECT_FALSE(f->Names("M1"));
  EXPECT_FALSE(f->Names("M2"));
  EXPECT_TRUE(f->request.Project.empty());
  EXPECT_FALSE(f->request.isQuantity);
  EXPECT_EQ(f->request.dCN, nullptr);
}

TEST(FormulaTest, NamedArguments) {
  std::string error;
  // The adjacent literals join into one formula. Its uneven spacing checks that blanks are skipped
  // around the type, the parentheses, "=" and the end, and M2 and YY cover both signs.
  const std::optional<FigureCall> f = ParseFigureCall(
      "= 借方 ( \"1002\" , M1=1, M2 = -3, YY=+2023, Project=\"P\"\"01\", Department=\"D1\", "
      "Goods=\"G\", Company=\"KH|1\", ForeignCur=\"USD\", isQuantity=true, isIgnoreACL=FALSE, "
      "Dx1=\"2024-01-05\", Dx2=\"2024-02-01\", isFCur2RMB=True )  ",
      &error);
  ASSERT_TRUE(f) << error;
  const ReportRequest& r = f->request;
  EXPECT_EQ(r.rdt, ReportDataType::借方);
  EXPECT_EQ(r.Sid, "1002");
  EXPECT_EQ(r.M1, 1);
  EXPECT_EQ(r.M2, -3);
  EXPECT_EQ(r.YY, 2023);
  EXPECT_TRUE(f->Names("M1"));
  EXPECT_TRUE(f->Names("M2"));
  // A doubled quote inside a quoted text stands for one quote: "P""01" is read as P"01 and does
  // not end at the second quote.
  EXPECT_EQ(r.Project, "P\"01");
  EXPECT_EQ(r.Department, "D1");
  EXPECT_EQ(r.Goods, "G");
  EXPECT_EQ(r.Company, "KH|1");
  EXPECT_EQ(r.ForeignCur, "USD");
  // The three flags are written true, FALSE and True, so the words match whatever their case,
  // unlike argument names, where m1 is refused.
  EXPECT_TRUE(r.isQuantity);
  EXPECT_FALSE(r.isIgnoreACL);
  EXPECT_EQ(r.Dx1, "2024-01-05");
  EXPECT_EQ(r.Dx2, "2024-02-01");
  EXPECT_TRUE(r.isFCur2RMB);
}

TEST(FormulaTest, TypeByNumberAndTextKeptAsWritten) {
  std::string error;
  const std::optional<FigureCall> f = ParseFigureCall("=22(\" 1001 \")", &error);
  ASSERT_TRUE(f) << error;
  // 22 is accepted as a figure type, while the table below has 23 refused as unknown.
  EXPECT_EQ(f->request.rdt, ReportDataType::年初贷余);
  EXPECT_EQ(f->request.Sid, " 1001 ");  // trimming is GetReportData's business
}

struct BadFormula {
  const char* text;
  const char* message;  // a part of the error text, position included
};

class BadFormulaTest : public ::testing::TestWithParam<BadFormula> {};

// Each row runs as its own test. The match is on a part of the message, so a row may leave out the
// position.
TEST_P(BadFormulaTest, IsRefusedWithItsReason) {
  std::string error;
  EXPECT_FALSE(ParseFigureCall(GetParam().text, &error));
  EXPECT_THAT(error, HasSubstr(GetParam().message)) << GetParam().text;
}

// Positions count characters from 1, not UTF-8 bytes: in "=期末" the missing "(" is reported at 4,
// just past the end. Blanks are skipped first, so in "=期末(\"1001\") + 1" the fault is the "+" at
// 13, not the space at 12.
INSTANTIATE_TEST_SUITE_P(
    Table, BadFormulaTest,
    ::testing::Values(
        BadFormula{"=", "expected a figure type such as 期末 at character 2"},
        BadFormula{"=SUM(B2:B3)", "unknown figure type \"SUM\" at character 2"},
        BadFormula{"=23(\"1001\")", "unknown figure type \"23\""},
        BadFormula{"=期末", "expected \"(\" after 期末 at character 4"},
        BadFormula{"=期末(1001)", "expected the subject code as a quoted text at character 5"},
        BadFormula{"=期末(\"1001", "unterminated quoted text at character 5"},
        BadFormula{"=期末(\"1001\"", "expected \",\" or \")\" at character 11"},
        BadFormula{"=期末(\"1001\"; M1=1)", "expected \",\" or \")\""},
        BadFormula{"=期末(\"1001\", m1=1)", "unknown argument \"m1\" at character 13"},
        BadFormula{"=期末(\"1001\", rdt=5)", "rdt is given by the figure type"},
        BadFormula{"=期末(\"1001\", Sid=\"1002\")", "Sid is given as the first argument"},
        BadFormula{"=期末(\"1001\", M1=1, M1=2)", "M1 is given twice at character 19"},
        BadFormula{"=期末(\"1001\", M1)", "expected \"=\" after M1"},
        BadFormula{"=期末(\"1001\", M1=40000)", "M1 takes a whole number from -32768 to 32767"},
        BadFormula{"=期末(\"1001\", M1=1.5)", "M1 takes a whole number"},
        BadFormula{"=期末(\"1001\", M1=\"1\")", "M1 takes a whole number"},
        BadFormula{"=期末(\"1001\", Project=P01)", "Project takes a text in double quotes"},
        BadFormula{"=期末(\"1001\", isQuantity=1)", "isQuantity takes true or false"},
        BadFormula{"=期末(\"1001\", )", "expected an argument name"},
        BadFormula{"=期末(\"1001\") + 1", "unexpected text after \")\" at character 13"},
        BadFormula{"期末(\"1001\")", "a formula begins with \"=\""}));

}  // namespace
}  // namespace tallyweave::templates
