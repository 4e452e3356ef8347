// Check formulas and headers of periods in CSV templates: how they are read (and refused, with
// the place of the fault), what a check says and its cell shows once computed, and how a header
// repeats its column with each period's months.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tallyweave/report_data_type.h"
#include "template/check_formula.h"
#include "template/fill.h"
#include "template/report_writers.h"
#include "template/template.h"

namespace tallyweave::templates {
namespace {

using ::testing::HasSubstr;

// Reads the text as if it came from a file called t.csv, which is why the messages expected below
// begin with "t.csv:" and a cell name. A refused template comes back as null with the reasons in
// `errors`.
std::unique_ptr<Template> Read(const std::string& csv, std::vector<std::string>* errors) {
  return Template::FromCsv(csv, "t.csv", errors);
}

// A function that returns a value cannot use ASSERT, so a refusal is recorded as a failure and
// null is still returned. Callers must assert the result before they use it.
std::unique_ptr<Template> ReadGood(const std::string& csv) {
  std::vector<std::string> errors;
  std::unique_ptr<Template> tmpl = Read(csv, &errors);
  EXPECT_TRUE(tmpl) << (errors.empty() ? "" : errors.front()) << csv;
  return tmpl;
}

// A CSV cell holding `text`, quoted.
std::string Cell(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    out += c;
    // A quote inside the text is written twice, as CSV asks: say "hi" becomes "say ""hi""".
    // Without this the cell would end at its first inner quote.
    if (c == '"') out += '"';
  }
  return out + "\"";
}

TEST(CheckFormulaTest, ReadsEachComparisonAndWhatItMeans) {
  struct Case {
    const char* text;
    const char* statement;
    const char* description;
  };
  // The sides come back as written, with exactly one space put around the comparison, so B1<B2
  // reads as B1 < B2. Commas and equals signs inside a call or a quoted text belong to that side:
  // the = in M1=1 is not taken for the comparison.
  for (const Case& c : {
           Case{"=审核(C25=G25, \"资产总计应等于负债和所有者权益总计\")", "C25 = G25",
                "资产总计应等于负债和所有者权益总计"},
           Case{"= 审核 ( B1 <> B2 )", "B1 <> B2", ""},
           Case{"=审核(B1<B2)", "B1 < B2", ""},
           Case{"=审核(B1 > -B2*2)", "B1 > -B2*2", ""},
           Case{"=审核(SUM(B1:B3) <= 100, \"say \"\"at most\"\"\")", "SUM(B1:B3) <= 100",
                "say \"at most\""},
           Case{"=审核(B1 >= 期末(\"1001\", M1=1, M2=3), \"x,y\")",
                "B1 >= 期末(\"1001\", M1=1, M2=3)", "x,y"},
           Case{"=审核('Other sheet'!B2 = B3)", "'Other sheet'!B2 = B3", ""},
       }) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(IsCheckFormula(c.text));
    std::string error;
    // The callback accepts each figure call under the handle 0, so the reading of the check is
    // tested without any subject or period being looked up.
    const std::optional<CheckFormula> check = ParseCheckFormula(
        c.text, {}, [](const FigureCall&, std::string*) { return 0; }, &error);
    ASSERT_TRUE(check) << error;
    EXPECT_EQ(check->Statement(), c.statement);
    EXPECT_EQ(check->description, c.description);
  }
  // The bare name without a parenthesis is no check, and neither is a formula that has a check as
  // one of its terms: the check must be the whole formula.
  EXPECT_FALSE(IsCheckFormula("=审核"));
  EXPECT_FALSE(IsCheckFormula("=B1+审核(B1=B2)"));
}

TEST(CheckFormulaTest, RefusesWhatIsNoCheckNamingWhere) {
  struct Case {
    const char* text;
    const char* says;
  };
  // Positions count characters from 1, including the leading "=", not bytes. In =审核(B1) the side
  // B1 starts at character 5, though each Chinese character takes three bytes. Where something is
  // missing at the end, the position is one past the last character: =审核(B1 = B2 has 11 characters
  // and the fault is at 12.
  for (const Case& c : {
           Case{"=审核(B1)",
                "a check compares two sides with =, <>, <, >, <= or >= at character 5"},
           Case{"=审核(B1 = B2 = B3)", "a check makes one comparison at character 13"},
           Case{"=审核(B1 == B2)", "a check makes one comparison at character 9"},
           Case{"=审核(B1 = B2", "expected \")\" to close the check at character 12"},
           Case{"=审核(B1 = B2) + 1", "unexpected \"+\" after the check at character 14"},
           Case{"=审核(B1 = B2, 资产)", "expected a quoted text that says what the check means"},
           Case{"=审核(B1 = B2, \"a\", \"b\")", "a check is a comparison and what it means"},
           Case{"=审核( = B2)", "expected a side to compare at character 6"},
           Case{"=审核(B1 = )", "expected a side to compare"},
           Case{"=审核(B1 = B2 +, \"a\")", "at character 14"},
           Case{"=审核(B1 = 期末(1001))",
                "expected the subject code as a quoted text at character 13"},
           Case{"=审核(B1 = \"B2)", "unterminated quoted text at character 10"},
       }) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> errors;
    // The "a," in front puts the check in B1, the cell that the message must name. Quoting is
    // needed because several of the checks contain commas and quotes themselves.
    EXPECT_EQ(Read("a," + Cell(c.text) + "\n", &errors), nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("t.csv:B1: "));
    EXPECT_THAT(errors[0], HasSubstr(c.says));
  }
}

// Checks over numbers and cells (no figure is asked for): what holds, what does not and why, a
// side that cannot be computed, and what each cell shows.
TEST(CheckFormulaTest, AChecksOutcomeNamesItsCellItsSidesAndTheDifference) {
  // Row 4 holds six checks, in B4 to G4, and the outcomes follow in that order: outcomes[1] is C4
  // and outcomes[4] is F4. B3 is 10 + 20.5 = 30.5, so the first check depends on a formula and not
  // on a stored number.
  const std::unique_ptr<Template> tmpl = ReadGood(
      "a,10\nb,20.5\nc,=B1+B2\nd," + Cell("=审核(B3 = 30.5, \"合计\")") + "," +
      Cell("=审核(B1 > B2, \"a 大于 b\")") + "," + Cell("=审核(B1/0 = 1)") + "," +
      Cell("=审核(B1 <> B2)") + "," + Cell("=审核(C4 = 1)") + "," + Cell("=审核(B1 >= B1)") + "\n");
  ASSERT_TRUE(tmpl);
  ASSERT_EQ(tmpl->formulas().checks().size(), 6u);
  const std::vector<CheckOutcome> outcomes = EvaluateChecks(*tmpl, {});
  ASSERT_EQ(outcomes.size(), 6u);
  EXPECT_TRUE(outcomes[0].holds);
  EXPECT_EQ(outcomes[0].message, "");
  EXPECT_FALSE(outcomes[1].holds);
  // The difference is the left side minus the right, 10 - 20.5 = -10.5. The message gives four
  // decimals, while the cell text further down gives two.
  EXPECT_EQ(outcomes[1].message,
            "t.csv:C4: a 大于 b: B1 > B2 does not hold: B1 is 10.0000, B2 is 20.5000, difference "
            "-10.5000");
  EXPECT_FALSE(outcomes[2].holds);
  // `holds` is false both for a check that fails and for one that cannot be worked out; `computed`
  // tells them apart, and so decides between 不通过 and 无法审核.
  EXPECT_FALSE(outcomes[2].computed);
  EXPECT_EQ(outcomes[2].message, "t.csv:D4: B1/0 = 1 cannot be checked: B1/0: division by zero");
  EXPECT_TRUE(outcomes[3].holds);
  // A check's cell is text to the formulas that refer to it.
  EXPECT_THAT(outcomes[4].message, HasSubstr("C4 holds text, not a number"));
  EXPECT_TRUE(outcomes[5].holds);
  EXPECT_EQ(CheckCellText(outcomes[0]), "通过");
  EXPECT_EQ(CheckCellText(outcomes[1]), "不通过：差额 -10.50");
  EXPECT_EQ(CheckCellText(outcomes[2]), "无法审核");

  // Each cell shows its result; JSON carries what it checks and whether it holds.
  FilledTemplate filled;
  // The fill is put together by hand here: the first value is that of =B1+B2, and the outcomes
  // computed above go in as they are.
  filled.values.resize(tmpl->formulas().size());
  filled.values[0].value = *Money::TryFromDecimalText("30.5");
  filled.checks = outcomes;
  const std::optional<FilledGrid> grid = tmpl->Grid(0, filled, nullptr);
  ASSERT_TRUE(grid);
  // Grid positions count from 0, so (3, 1) is B4 and (3, 2) is C4.
  EXPECT_EQ(grid->cell(3, 1).text, "通过");
  EXPECT_EQ(grid->cell(3, 2).text, "不通过：差额 -10.50");
  const std::string json = FormatJsonReport(*grid);
  // The closing brace right after "shown" is part of what is tested: a check that holds carries no
  // "message" key, while the failed one below does.
  EXPECT_THAT(json, HasSubstr("{\"check\":\"合计\",\"statement\":\"B3 = 30.5\",\"ok\":true,"
                              "\"shown\":\"通过\"}"));
  EXPECT_THAT(json, HasSubstr("\"ok\":false,\"shown\":\"不通过：差额 -10.50\",\"message\":"
                              "\"t.csv:C4: a 大于 b: B1 > B2 does not hold"));
  EXPECT_THAT(FormatCsvReport(*grid), HasSubstr("d,通过,不通过：差额 -10.50,无法审核,通过,"));
}

// A header of periods repeats the formulas under it into the columns to its right, each
// period's calls taking its months (a month a call names stays), its relative references moved
// with the column; texts stay where they are.
TEST(PeriodHeaderTest, RepeatsItsColumnOncePerPeriod) {
  // Months 2 to 7 cut by quarter give three periods, 2-3, 4-6 and 7, since a quarter is clipped to
  // the run. C1 therefore fills the columns C, D and E, and the cells to the right of the repeated
  // formulas must be empty in the template.
  const std::unique_ptr<Template> tmpl = ReadGood(
      "项目,行次," + Cell("=期间(2-7, 季)") + "\n收入,1," + Cell("=本期(\"6001\")") + "\n累计,2," +
      Cell("=累计(\"6001\", M1=1)") + "\n差,3,=C2-C3+$C$2\n说明,4,只在此列\n" + "审核,," +
      Cell("=审核(C4 = C2-C3+$C$2)") + "\n");
  ASSERT_TRUE(tmpl);
  // --months 12 gives no month to the calls of a period's column.
  const std::vector<ReportRequest> requests = TemplateRequests(*tmpl, FillDefaults::Months(12, 12));
  struct Expected {
    ReportDataType rdt;
    int16_t M1, M2;
  };
  // Requests go row by row, with the periods of one formula next to each other. The 累计 calls name
  // M1=1 themselves, so they keep it and take only the last month of each period: 1-3, 1-6 and
  // 1-7.
  const std::vector<Expected> expected = {
      {ReportDataType::本期, 2, 3}, {ReportDataType::本期, 4, 6}, {ReportDataType::本期, 7, 7},
      {ReportDataType::累计, 1, 3}, {ReportDataType::累计, 1, 6}, {ReportDataType::累计, 1, 7}};
  ASSERT_EQ(requests.size(), expected.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].rdt, expected[i].rdt);
    EXPECT_EQ(requests[i].M1, expected[i].M1);
    EXPECT_EQ(requests[i].M2, expected[i].M2);
  }
  ASSERT_EQ(tmpl->formulas().checks().size(), 3u);
  // The third check stands in column E, two to the right of where it was written: C4, C2 and C3
  // become E4, E2 and E3, while the absolute $C$2 stays.
  EXPECT_EQ(tmpl->formulas().checks()[2].Statement(), "E4 = E2-E3+$C$2");

  // The figures of each column, and the arithmetic over them.
  std::vector<ReportAnswer> answers(requests.size());
  // 10000 units make 1.00, so the six answers are 1.00 to 6.00 in the order of the requests: row 2
  // gets 1, 2, 3 and row 3 gets 4, 5, 6.
  for (size_t i = 0; i < answers.size(); ++i) answers[i].value = Money::FromUnits((i + 1) * 10000);
  const FormulaValues values = EvaluateFormulas(tmpl->formulas(), tmpl->sheets(), answers);
  ASSERT_TRUE(values.errors.empty());
  FilledTemplate filled;
  for (const CellValue& value : values.values) filled.values.push_back(value);
  filled.answers = answers;
  filled.checks = EvaluateChecks(*tmpl, answers);
  const std::optional<FilledGrid> grid = tmpl->Grid(0, filled, nullptr);
  ASSERT_TRUE(grid);
  // A period that covers a whole quarter is headed by the quarter's name, a clipped one by its
  // months. Column C gives 1 - 4 + 1 = -2 and column D 2 - 5 + 1 = -2. The row with the plain text
  // ends after it, since texts are not repeated.
  EXPECT_EQ(FormatCsvReport(*grid),
            "项目,行次,2-3月,二季度,7月\r\n"
            "收入,1,1.00,2.00,3.00\r\n"
            "累计,2,4.00,5.00,6.00\r\n"
            "差,3,-2.00,-2.00,-2.00\r\n"  // E4 = 3 - 6 + C2 (1)
            "说明,4,只在此列\r\n"
            "审核,,通过,通过,通过\r\n");
}

TEST(PeriodHeaderTest, RefusesWhatItCannotRepeat) {
  struct Case {
    std::string csv;
    const char* says;
  };
  const std::string call = Cell("=本期(\"6001\")");
  // A run 1-3 by month needs three columns, B to D. An "x" in D1 is in the way of the header
  // itself, and a 1 in C2 is in the way of the formula repeated from B2; the message names the
  // occupied cell first and then the cell that repeats. In the case with "x" after the header,
  // character 13 is the space right behind the closing parenthesis.
  for (const Case& c : {
           Case{"a," + Cell("=期间(0-12, 月)") + "\n", "t.csv:B1: \"0-12\" is no run of months"},
           Case{"a," + Cell("=期间(5-3)") + "\n", "\"5-3\" is no run of months from 1 to 12"},
           Case{"a," + Cell("=期间(1-12, 周)") + "\n", "\"周\" is no period: 月 or 季"},
           Case{"a," + Cell("=期间(1-12, 月) x") + "\n",
                "unexpected text after it at character 13"},
           Case{"a," + Cell("=期间(1-3, 月)") + ",,x\n", "t.csv:D1: B1 repeats its column"},
           Case{"a," + Cell("=期间(1-3, 月)") + "\nb," + call + ",1\n",
                "t.csv:C2: B2 repeats its column over this cell for its periods, so the cell "
                "must be empty"},
       }) {
    SCOPED_TRACE(c.csv);
    std::vector<std::string> errors;
    EXPECT_EQ(Read(c.csv, &errors), nullptr);
    ASSERT_FALSE(errors.empty());
    // Only the first message is compared, since this test allows a refused header to leave more
    // than one.
    EXPECT_THAT(errors[0], HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace tallyweave::templates
