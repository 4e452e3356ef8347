// Cell arithmetic: parsing, exact evaluation over a grid of sheets, and the errors that name
// their cell.
#include "template/expression.h"
#include "tallyweave/report_data_type.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tallyweave::templates {
namespace {

// Figure calls of the tests: 期末("CODE") and 2("CODE") (本月 by its number), valued from a table
// by their code; the sink refuses every other type.
class Figures {
 public:
  std::optional<size_t> Parse(const FigureCall& call, std::string* error) {
    calls_.push_back(call);
    if (call.request.rdt != ReportDataType::期末 && call.request.rdt != ReportDataType::本月) {
      *error = "unknown figure type \"" + std::string(ReportDataTypeName(call.request.rdt)) + "\"";
      return std::nullopt;
    }
    return calls_.size() - 1;
  }
  std::optional<Money> Value(size_t handle, std::string* error) const {
    const std::string& code = calls_.at(handle).request.Sid;
    if (code == "9999") {
      *error = "no subject 9999";
      return std::nullopt;
    }
    static const std::map<std::string, std::string> values = {
        {"1001", "1234.5678"}, {"1002", "0.0001"}, {"2202", "-500"}};
    const auto value = values.find(code);
    return value == values.end() ? Money() : *Money::TryFromDecimalText(value->second);
  }
  const std::vector<FigureCall>& calls() const { return calls_; }

 private:
  std::vector<FigureCall> calls_;
};

// Sheets of CSV-like text cells: "=..." (and the first cell of the first sheet) is a formula, a
// decimal is a number, anything else is text. A cell past the last row or the widest row is
// outside, as in a CSV template.
class Grid : public CellResolver {
 public:
  Grid(std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> sheets,
       Figures* figures)
      : sheets_(std::move(sheets)) {
    for (size_t s = 0; s < sheets_.size(); ++s) {
      size_t columns = 0;
      for (const auto& row : sheets_[s].second) columns = std::max(columns, row.size());
      extents_.push_back(
          {static_cast<uint32_t>(sheets_[s].second.size()), static_cast<uint32_t>(columns)});
      formulas_.emplace_back();
      for (size_t r = 0; r < sheets_[s].second.size(); ++r) {
        for (size_t c = 0; c < sheets_[s].second[r].size(); ++c) {
          const std::string& text = sheets_[s].second[r][c];
          // The first cell is always a formula, so that one may be tested without its "=".
          const bool first = s == 0 && r == 0 && c == 0;
          if (text.empty() || (text[0] != '=' && !first)) continue;
          std::string error;
          auto parsed = Expression::Parse(
              text, [&](const FigureCall& call, std::string* e) { return figures->Parse(call, e); },
              &error);
          if (parsed) {
            formulas_[s][{static_cast<uint32_t>(r), static_cast<uint32_t>(c)}] =
                std::make_unique<Expression>(std::move(*parsed));
          } else {
            parse_errors_[{static_cast<uint32_t>(r), static_cast<uint32_t>(c)}] = error;
          }
        }
      }
    }
  }

  std::optional<uint32_t> FindSheet(std::string_view name) const override {
    for (size_t s = 0; s < sheets_.size(); ++s) {
      if (sheets_[s].first == name) return static_cast<uint32_t>(s);
    }
    return std::nullopt;
  }
  std::string SheetName(uint32_t sheet) const override { return sheets_[sheet].first; }
  CellPosition Extent(uint32_t sheet) const override { return extents_[sheet]; }
  // Classifies a cell in a fixed order: outside, empty, formula, error value, number, text. The
  // formula pointer it returns belongs to this Grid, which must outlive its use.
  CellContent Cell(CellId cell) const override {
    CellContent content;
    const CellPosition extent = Extent(cell.sheet);
    // This check precedes the row access below, which would otherwise index past the stored rows.
    // The extent is a count, so the last valid row is extent.row - 1.
    if (cell.at.row >= extent.row || cell.at.column >= extent.column) {
      content.kind = CellContent::Kind::kOutside;
      return content;
    }
    const auto& row = sheets_[cell.sheet].second[cell.at.row];
    // The content is returned as constructed, with no kind set, for an empty cell. In sheet "S"
    // that covers E2, which lies past its four-cell row but within the eight columns.
    if (cell.at.column >= row.size() || row[cell.at.column].empty()) return content;
    const std::string& text = row[cell.at.column];
    // Formulas are looked up before the text is tried as a number, because the first cell may be a
    // formula without "=", such as "1+1".
    const auto formula = formulas_[cell.sheet].find(cell.at);
    if (formula != formulas_[cell.sheet].end()) {
      content.kind = CellContent::Kind::kFormula;
      content.formula = formula->second.get();
    } else if (text == "#N/A") {
      content.kind = CellContent::Kind::kUnusable;
      content.reason = "holds the error value #N/A";
    } else if (const auto number = Money::TryFromDecimalText(text)) {
      content.kind = CellContent::Kind::kNumber;
      content.number = *number;
    } else {
      content.kind = CellContent::Kind::kText;
    }
    return content;
  }
  const std::map<CellPosition, std::string>& parse_errors() const { return parse_errors_; }

 private:
  std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> sheets_;
  // One entry per sheet, holding the number of rows and of columns rather than the last position:
  // {4, 8} for sheet "S" below.
  std::vector<CellPosition> extents_;
  // Indexed by sheet, then by position. Cell hands out raw pointers to these expressions, so they
  // are not replaced after construction.
  std::vector<std::map<CellPosition, std::unique_ptr<Expression>>> formulas_;
  // The key carries no sheet. EvaluateInA1 looks up only A1, and A1 of its other sheets is a plain
  // number, so an entry found there belongs to the tested formula.
  std::map<CellPosition, std::string> parse_errors_;
};

// Evaluates `formula` placed in cell A1 of sheet "S" (whose other cells are fixed below) and
// returns the value as text, or "error at CELL: MESSAGE".
std::string EvaluateInA1(const std::string& formula) {
  // Sheet "S":     A           B        C          D       E      F      G      H
  //   row 1:   <formula>      10      期末余额     =B1*2   =F1    =E1    =G1    =1/0
  //   row 2:                  0.5      text       =D1+1
  //   row 3:                  -2.25    #N/A
  //   row 4:                                      1e2
  std::vector<std::vector<std::string>> s = {
      {formula, "10", "期末余额", "=B1*2", "=F1", "=E1", "=G1", "=1/0"},
      {"", "0.5", "text", "=D1+1"},
      {"", "-2.25", "#N/A"},
      {"", "", "", "1e2"},
  };
  // The blank in this sheet's name is why formulas must quote it, while 资产负债表 below can be written
  // bare. B1 makes a reference reach a figure call through another sheet's formula.
  std::vector<std::vector<std::string>> other = {{"7", "=期末(\"1001\")"}, {"3"}};
  std::vector<std::vector<std::string>> chinese = {{"100"}};
  Figures figures;
  // "S" must come first: only the first sheet's A1 is parsed without "=", and the evaluation and
  // the error text below take sheet 0 for it.
  Grid grid({{"S", s}, {"Other sheet", other}, {"资产负债表", chinese}}, &figures);
  const auto parse_error = grid.parse_errors().find({0, 0});
  if (parse_error != grid.parse_errors().end()) return "parse error: " + parse_error->second;
  Evaluator evaluator(
      grid, [&](size_t handle, std::string* error) { return figures.Value(handle, error); });
  EvaluationError error;
  const std::optional<Money> value = evaluator.Evaluate({0, {0, 0}}, &error);
  if (!value) {
    // The sheet is named only when the failing cell lies outside "S", so the expected texts can
    // say "error at H1" without a prefix.
    const std::string sheet = error.cell.sheet == 0 ? "" : grid.SheetName(error.cell.sheet) + "!";
    return "error at " + sheet + CellName(error.cell.at) + ": " + error.message;
  }
  return value->ToString();
}

TEST(ExpressionTest, ArithmeticTable) {
  struct Case {
    const char* formula;
    const char* expected;
  };
  // Each step is rounded to four decimals, half to even: 1/3*3 is 0.3333*3 = 0.9999, and
  // 0.0003*0.5 = 0.00015 becomes 0.0002. An evaluation error names the cell where it arises: H1*2
  // fails at H1, but C2+1 at A1, since the text in C2 is only wrong for the addition. Parse
  // positions start at 1, include the "=", and count characters, not bytes: the open quote in
  // `=1+期末("1001)` is character 7.
  const Case cases[] = {
      // Operators, precedence, associativity, unary signs, parentheses.
      {"=1+2*3", "7.0000"},
      {"=(1+2)*3", "9.0000"},
      {"=10-4-3", "3.0000"},
      {"=2*3/4", "1.5000"},
      {"=12/2/3", "2.0000"},
      {"=-B1", "-10.0000"},
      {"=--3 + +-2", "1.0000"},
      {"=-(1-4)*-2", "-6.0000"},
      {" = 1 +\n 2 ", "3.0000"},
      {"1+1", "2.0000"},  // the leading "=" is optional
      // Exact decimals where binary floating point would drift, and rounding of each step.
      {"=0.1+0.2", "0.3000"},
      {"=1234567.89*3", "3703703.6700"},
      {"=1/3", "0.3333"},
      {"=2/3", "0.6667"},
      {"=1/3*3", "0.9999"},
      {"=0.0001*0.5", "0.0000"},  // half to even
      {"=0.0003*0.5", "0.0002"},
      {"=-0.0003*0.5", "-0.0002"},
      {"=B1*125/100000", "0.0125"},  // the typed rate 0.00125, kept exact until the end
      {"=1.50000", "1.5000"},
      {"=1.5E3+.5", "1500.5000"},
      {"=922337203685477.5807", "922337203685477.5807"},
      // References with and without "$", across sheets, and through other formulas.
      {"=B1+$B$2+B$3+$B1", "18.2500"},
      {"=D1", "20.0000"},
      {"=D2*D4", "2100.0000"},
      {"=A4+E2+H4", "0.0000"},  // empty cells inside the sheet count 0
      {"='Other sheet'!A1*2", "14.0000"},
      {"=资产负债表!A1/8", "12.5000"},
      {"='Other sheet'!B1", "1234.5678"},
      // SUM of ranges, lists and figures; text in a range is skipped.
      {"=SUM(B1:B3)", "8.2500"},
      {"=SUM(B3:B1)", "8.2500"},
      {"=sum(B1,B2,7)", "17.5000"},
      {"=SUM(B1:C2)", "10.5000"},
      {"=SUM(C1)", "0.0000"},
      {"=SUM(B1:B2,'Other sheet'!A1:A2, -1)", "19.5000"},
      {"=SUM((1+2)*3, SUM(B1, 1))", "20.0000"},
      {"=SUM(D1:D4)", "141.0000"},
      // Figure calls, by name and by number.
      {"=期末(\"1001\")+期末(\"1002\")", "1234.5679"},
      {"=期末(\"2202\")*-1 + 2( \"1002\" )", "500.0001"},
      {"=SUM(期末(\"1001\"), B1)", "1244.5678"},
      {"=期末(\"a\"\"b)\") * 0 + 1", "1.0000"},
      // Evaluation errors, each at the cell where it arises.
      {"=1/0", "error at A1: division by zero"},
      {"=B1/(B2-0.5)", "error at A1: division by zero"},
      {"=C2+1", "error at A1: C2 holds text, not a number"},
      {"=-C1", "error at A1: C1 holds text, not a number"},
      {"=C3", "error at A1: C3 holds the error value #N/A"},
      {"=SUM(C3)", "error at A1: C3 holds the error value #N/A"},
      {"=H1*2", "error at H1: division by zero"},
      {"=E1", "error at E1: reference cycle E1 → F1 → E1"},
      {"=G1", "error at G1: reference cycle G1 → G1"},
      {"=A1+1", "error at A1: reference cycle A1 → A1"},
      {"=SUM(A1:B2)", "error at A1: reference cycle A1 → A1"},
      {"=I1", "error at A1: I1 is outside the sheet"},
      {"=SUM(B1:B9)", "error at A1: B9 is outside the sheet"},
      {"=Nowhere!A1", "error at A1: no sheet is named \"Nowhere\""},
      {"=期末(\"9999\")", "error at A1: no subject 9999"},
      {"=922337203685477*10", "error at A1: the result is out of range"},
      {"=922337203685477.5807+0.0001", "error at A1: the result is out of range"},
      {"=-922337203685477.5807-1", "error at A1: the result is out of range"},
      {"=SUM(922337203685477, 1)", "error at A1: the result is out of range"},
      // Parse errors, with the character where they are found.
      {"=", "parse error: empty formula at character 2"},
      {"=1+", "parse error: expected a number, a cell or a figure call at character 4"},
      {"=(1", "parse error: expected \")\" at character 4"},
      {"=1 2", "parse error: unexpected \"2\" at character 4"},
      {"=1^2", "parse error: unexpected \"^\" at character 3"},
      {"=0.00125", "parse error: 0.00125 has more than 4 decimals at character 2"},
      {"=1e-5", "parse error: 1e-5 has more than 4 decimals at character 2"},
      {"=1e20", "parse error: 1e20 is too large at character 2"},
      {"=B1:B2", "parse error: a range can stand only in SUM at character 2"},
      {"=SUM(B1:B2)+B1:B2", "parse error: a range can stand only in SUM at character 13"},
      {"=SUM(-B1:B2)", "parse error: a range can stand only in SUM at character 7"},
      {"=SUM()", "parse error: SUM needs at least one argument at character 6"},
      {"=SUM(1;2)", "parse error: expected \",\" or \")\" at character 7"},
      {"=\"期末\"", "parse error: a quoted text is not a number at character 2"},
      {"=期末余额", "parse error: unknown name \"期末余额\" at character 2"},
      {"=XFE1", "parse error: unknown name \"XFE1\" at character 2"},
      {"=Other!", "parse error: expected a cell such as B2 at character 8"},
      {"='Other sheet'!A1:'Other sheet'!A2",
       "parse error: a range cannot name a second sheet at character 19"},
      {"='Other", "parse error: unterminated sheet name at character 2"},
      {"=期末(\"1001\"", "parse error: expected \")\" to close the figure call at character 2"},
      {"=1+期末(\"1001)", "parse error: unterminated quoted text at character 7"},
      {"=1+期初(\"1001\")",
       "parse error: unknown figure type \"期初\", in the figure call at character 4"},
  };
  // EXPECT lets the loop go on after a mismatch, and the trace names the formula, so one run shows
  // all the rows that fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(EvaluateInA1(c.formula), c.expected);
  }
}

TEST(ExpressionTest, FigureCallsAreReadByTheFigureCallGrammar) {
  Figures figures;
  std::string error;
  const auto figure_parser = [&](const FigureCall& call, std::string* e) {
    return figures.Parse(call, e);
  };
  const auto with =
      Expression::Parse("=期末(\"1001\", M1=1) - 2 (\"a(\"\")\")*B2", figure_parser, &error);
  ASSERT_TRUE(with) << error;
  EXPECT_TRUE(with->has_figure_call());
  ASSERT_EQ(figures.calls().size(), 2u);
  EXPECT_EQ(figures.calls()[0].request.Sid, "1001");
  EXPECT_EQ(figures.calls()[0].request.M1, 1);
  EXPECT_TRUE(figures.calls()[0].Names("M1"));
  EXPECT_EQ(figures.calls()[1].request.Sid, "a(\")");
  EXPECT_EQ(figures.calls()[1].request.rdt, ReportDataType::本月);
  EXPECT_FALSE(figures.calls()[1].Names("M1"));
  const auto without = Expression::Parse("=SUM(B2:B9)*2", figure_parser, &error);
  ASSERT_TRUE(without) << error;
  EXPECT_FALSE(without->has_figure_call());
  ASSERT_EQ(without->references().size(), 1u);
  EXPECT_TRUE(without->references()[0].range);
  EXPECT_EQ(without->references()[0].last, (CellPosition{8, 1}));
}

// Only a formula that adds figures and cells and does nothing else is a plain sum: a sign, a
// number, a difference or a product anywhere in it is not.
TEST(ExpressionTest, PlainSums) {
  Figures figures;
  const auto figure_parser = [&](const FigureCall& call, std::string* e) {
    return figures.Parse(call, e);
  };
  const std::vector<std::pair<std::string, bool>> cases = {
      {"=SUM(C5:E5)", true},
      {"=C5+D5+E5", true},
      {"=SUM(C5, 期末(\"1001\")) + (D5 + SUM(F1:F2))", true},
      {"=+C5+D5", true},
      {"=期末(\"1122-1231\")", true},
      {"=C5-D5", false},
      {"=C5+D5*1", false},
      {"=SUM(C5:E5)/2", false},
      {"=-C5", false},
      {"=SUM(C5, -D5)", false},
      {"=C5+1", false},
  };
  for (const auto& [formula, plain] : cases) {
    std::string error;
    const auto expression = Expression::Parse(formula, figure_parser, &error);
    ASSERT_TRUE(expression) << formula << ": " << error;
    EXPECT_EQ(expression->IsPlainSum(), plain) << formula;
  }
}

TEST(ExpressionTest, NestingIsBoundedAndLongFormulasAndChainsAreSafe) {
  std::string error;
  const FigureCallSink none;
  const std::string deepest = std::string(kMaxNesting, '(') + "1" + std::string(kMaxNesting, ')');
  EXPECT_TRUE(Expression::Parse(deepest, none, &error)) << error;
  const std::string too_deep = "(" + deepest + ")";
  EXPECT_FALSE(Expression::Parse(too_deep, none, &error));
  EXPECT_EQ(error, "parentheses and SUM nest deeper than 64 levels at character 65");
  const std::string sums = std::string("SUM(", 4) + "SUM(" + "1))";
  EXPECT_TRUE(Expression::Parse(sums, none, &error)) << error;
  std::string deep_sums;
  for (int i = 0; i <= kMaxNesting; ++i) deep_sums += "SUM(";
  EXPECT_FALSE(Expression::Parse(deep_sums + "1", none, &error));
  EXPECT_FALSE(Expression::Parse(std::string(1000000, '('), none, &error));

  // A formula of 200,000 terms and a chain of 100,000 cells, each referring to the one above.
  std::string terms = "=1";
  for (int i = 1; i < 200000; ++i) terms += i % 2 ? "+2" : "-1";
  std::vector<std::vector<std::string>> column = {{terms}};
  for (int row = 2; row <= 100000; ++row) column.push_back({"=A" + std::to_string(row - 1) + "+1"});
  Figures figures;
  Grid grid({{"S", column}}, &figures);
  ASSERT_TRUE(grid.parse_errors().empty());
  Evaluator evaluator(grid, nullptr);
  EvaluationError failure;
  const std::optional<Money> last = evaluator.Evaluate({0, {99999, 0}}, &failure);
  ASSERT_TRUE(last) << failure.message;
  EXPECT_EQ(last->ToString(), "200001.0000");

  // A cycle through a long chain is found without recursion too.
  column[0][0] = "=A100000";
  Grid cyclic({{"S", column}}, &figures);
  Evaluator cyclic_evaluator(cyclic, nullptr);
  EXPECT_FALSE(cyclic_evaluator.Evaluate({0, {5, 0}}, &failure));
  EXPECT_EQ(failure.message,
            "reference cycle A6 → A5 → A4 → A3 → A2 → A1 → A100000 → A99999 → … → A8 → A7 → "
            "A6 (100000 cells)");
}

TEST(ExpressionTest, CellNamesAndSheetNames) {
  EXPECT_EQ(ColumnName(0), "A");
  EXPECT_EQ(ColumnName(25), "Z");
  EXPECT_EQ(ColumnName(26), "AA");
  // Column letters have no zero digit, so AA follows Z. XFD is 24*676 + 6*26 + 4 = 16384, the last
  // column, with index 16383.
  EXPECT_EQ(ColumnName(kMaxColumns - 1), "XFD");
  EXPECT_EQ(ParseCellName("$xfd$1048576"), (CellPosition{kMaxRows - 1, kMaxColumns - 1}));
  // These are one column or one row past the limit, row 0 (rows count from 1), missing or
  // misplaced parts, a wrongly placed "$", a four-letter column and empty text.
  for (const char* bad : {"XFE1", "A0", "A1048577", "1A", "A", "$$A1", "A1$", "AAAA1", ""}) {
    EXPECT_FALSE(ParseCellName(bad)) << bad;
  }
  EXPECT_EQ(QuoteSheetName("Sheet1"), "Sheet1");
  EXPECT_EQ(QuoteSheetName("资产负债表"), "资产负债表");
  // An apostrophe inside the name is doubled within the quotes. The next two names need quotes
  // although they hold no special character: bare, A1 reads as a cell and 2024 as a number.
  EXPECT_EQ(QuoteSheetName("Q1 '24"), "'Q1 ''24'");
  EXPECT_EQ(QuoteSheetName("A1"), "'A1'");
  EXPECT_EQ(QuoteSheetName("2024"), "'2024'");
}

TEST(ExpressionTest, SharedFormulaReferencesMoveAndPrefixesGo) {
  struct Case {
    const char* formula;
    int rows, columns;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"B2+$C$3+D$4+$E5", 1, 2, "D3+$C$3+F$4+$E6"},
      {"SUM(A1:B2)*'Sheet 1'!A1+Other!C3", 2, 0, "SUM(A3:B4)*'Sheet 1'!A3+Other!C5"},
      {"期末(\"A1\")+LOG10(A1)+1E3", 1, 1, "期末(\"A1\")+LOG10(B2)+1E3"},
      {"'It''s A1'!A1", 0, 1, "'It''s A1'!B1"},
      // A figure call's keywords are no cells; the cells around it move.
      {"期末(\"1001\", M1=1, M2 = 3)-B2+SUM(C1, 3(\"2\", YY=2023))", 0, 1,
       "期末(\"1001\", M1=1, M2 = 3)-C2+SUM(D1, 3(\"2\", YY=2023))"},
      {"A1", -1, 0, nullptr},
      {"XFD1", 0, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    std::string error;
    const std::optional<std::string> moved = ShiftReferences(c.formula, c.rows, c.columns, &error);
    if (c.expected == nullptr) {
      EXPECT_FALSE(moved);
      EXPECT_NE(error.find("leaves the sheet"), std::string::npos) << error;
    } else {
      ASSERT_TRUE(moved) << error;
      EXPECT_EQ(*moved, c.expected);
    }
  }
  EXPECT_EQ(RemoveUdfPrefixes("_xludf.期末(\"1\")+_XLUDF.期初(\"_xludf.x\")+'_xludf.s'!A1"),
            "期末(\"1\")+期初(\"_xludf.x\")+'_xludf.s'!A1");
}

// What a workbook reader tells its own formulas from the spreadsheet's by, and what a CSV cell
// counts as a number.
TEST(ExpressionTest, CalledNamesAndExactNumbers) {
  // Names come in order of appearance, nested calls included, and a blank before the parenthesis
  // is allowed. `IF(` inside the text and `F(1)` inside the sheet name are not calls.
  EXPECT_EQ(CalledNames("SUM(B2:B4) + 期末 (\"1001\") - ROUND(x(\"IF(\"), 2) + 'F(1)'!A1 + B2"),
            (std::vector<std::string_view>{"SUM", "期末", "ROUND", "x"}));
  EXPECT_TRUE(CalledNames("=\"期末(\" & A1").empty());
  struct Case {
    const char* text;
    const char* value;  // nullptr: not an exact number
  };
  // What counts is the value, not the digits typed: 1.50000 and 100e-6 fit four decimals, while
  // 0.12345 and 1e-5 would have to be rounded and are refused. Separators, blanks and incomplete
  // exponents are refused as well.
  for (const Case& c :
       {Case{"12", "12.0000"}, Case{"-0.5", "-0.5000"}, Case{"+.25", "0.2500"},
        Case{"1.5E3", "1500.0000"}, Case{"100e-6", "0.0001"}, Case{"1.50000", "1.5000"},
        Case{"0.00000000", "0.0000"}, Case{"0.12345", nullptr}, Case{"1e-5", nullptr},
        Case{"1,234", nullptr}, Case{" 1", nullptr}, Case{"1e", nullptr}, Case{"", nullptr},
        Case{"-", nullptr}, Case{"1e20", nullptr}}) {
    const std::optional<Money> number = ParseExactNumber(c.text);
    if (c.value == nullptr) {
      EXPECT_FALSE(number) << c.text;
    } else {
      ASSERT_TRUE(number) << c.text;
      EXPECT_EQ(number->ToString(), c.value) << c.text;
    }
  }
}

// A fault inside a figure call is placed in the whole formula, counted in characters.
TEST(ExpressionTest, AFigureCallsFaultIsPlacedInTheWholeFormula) {
  Figures figures;
  const FigureCallSink sink = [&](const FigureCall& call, std::string* e) {
    return figures.Parse(call, e);
  };
  std::string error;
  size_t column = 0;
  EXPECT_FALSE(Expression::Parse("=1+期末(\"x\", M1=y)", sink, &error, &column));
  EXPECT_EQ(error, "M1 takes a whole number from -32768 to 32767 at character 15");
  EXPECT_EQ(column, 15u);
  EXPECT_FALSE(Expression::Parse("=1+期末(\"x\", M1=1)", FigureCallSink(), &error));
  EXPECT_EQ(error, "not a figure call, in the figure call at character 4");
}

}  // namespace
}  // namespace tallyweave::templates
