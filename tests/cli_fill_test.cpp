// Filling templates: reading CSV, planning formulas with their cell addresses, the four output
// forms (the xlsx workbook opened back), and the command's exit statuses and whole-or-nothing
// output files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>

#include "books/demo_books.h"
#include "template/csv.h"
#include "template/fill.h"
#include "template/report_writers.h"
#include "template/template.h"
#include "test_support.h"

namespace tallyweave::tool {

using namespace tallyweave::templates;
namespace {

using testing::ReadFile;
using testing::WriteFile;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs a shell command; its exit status, with standard output and error kept in files.
int RunCommand(const std::string& command, std::string* out = nullptr, std::string* err = nullptr) {
  // The directory is local to the call, so both files are read back below, before the function
  // returns and `dir` goes out of scope.
  testing::TempDir dir;
  const std::string out_file = dir.File("out");
  const std::string err_file = dir.File("err");
  // The parentheses make the redirections cover a compound command as a whole, such as the `cd ...
  // && soffice ...` used further down. Standard input is /dev/null, so a command that reads it
  // meets the end of input at once instead of waiting.
  const int status =
      std::system((command + " >'" + out_file + "' 2>'" + err_file + "' </dev/null").c_str());
  if (out) *out = ReadFile(out_file);
  if (err) *err = ReadFile(err_file);
  // std::system gives a wait status, not an exit status. A command ended by a signal has no exit
  // status and yields -1, which no test here expects, so a crash cannot pass for status 1 or 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CsvTest, ReadsQuotedFieldsLineBreaksAndAByteOrderMark) {
  std::string error;
  // The three records end in three ways: CRLF, LF and the end of the text. The byte order mark
  // stands directly before the first field and must not become part of it.
  const auto records =
      ParseCsv("\xEF\xBB\xBF资产,\"a,b\",\"say \"\"hi\"\"\"\r\n\"two\nlines\",,x\nlast", &error);
  ASSERT_TRUE(records) << error;
  ASSERT_EQ(records->size(), 3u);
  EXPECT_THAT((*records)[0], ElementsAre("资产", "a,b", "say \"hi\""));
  // The quoted line break stays in the field and does not end the record, and nothing between two
  // commas is still a field.
  EXPECT_THAT((*records)[1], ElementsAre("two\nlines", "", "x"));
  EXPECT_THAT((*records)[2], ElementsAre("last"));
  EXPECT_EQ(ParseCsv("a\r\n", &error)->size(), 1u);  // a final line break adds no record
  // A line holding just a comma is one record of two empty fields.
  EXPECT_THAT(ParseCsv(",\n", &error)->front(), ElementsAre("", ""));
}

TEST(CsvTest, RefusesMalformedQuotingAndNonUtf8) {
  struct Case {
    const char* text;
    const char* reason;
  };
  for (const Case& c :
       {Case{"a\n\"open,b", "line 2: a quoted field is not closed"},
        Case{"a\"b", "line 1: a quote inside an unquoted field"},
        Case{"\"a\"b", "line 1: text after the closing quote"}, Case{"\xC3\x28", "not UTF-8"}}) {
    // Declared inside the loop so that the message of an earlier case cannot satisfy a later one.
    std::string error;
    EXPECT_FALSE(ParseCsv(c.text, &error)) << c.text;
    EXPECT_THAT(error, HasSubstr(c.reason)) << c.text;
  }
}

TEST(CsvTest, CellAddresses) {
  EXPECT_EQ(CellName(0, 0), "A1");
  EXPECT_EQ(CellName(6, 1), "B7");
  EXPECT_EQ(CellName(0, 25), "Z1");
  EXPECT_EQ(CellName(9, 26), "AA10");
  EXPECT_EQ(CellName(0, 701), "ZZ1");
  EXPECT_EQ(CellName(0, 702), "AAA1");
}

// The grid of a CSV template, as the writers see it before a fill.
FilledGrid GridOf(const Template& tmpl) {
  std::string error;
  return *tmpl.Grid(0, FilledTemplate{}, &error);
}

TEST(CsvTemplateTest, EveryMalformedFormulaIsReportedWithFileAndCell) {
  std::vector<std::string> errors;
  const auto plan = Template::FromCsv(
      "项目,金额\n现金,\"=期末(\"\"1001\"\")\"\n银行,=SUM(B2\n其他,\"=期末(\"\"1\"\", M1=x)\"\n"
      "合计,\"=B2+期中(\"\"1\"\")\"\n",
      "bs.csv", &errors);
  EXPECT_FALSE(plan);
  // Of the two readings, one figure call and arithmetic, the one that read further is reported.
  EXPECT_THAT(errors,
              ElementsAre("bs.csv:B3: expected \",\" or \")\" at character 8",
                          "bs.csv:B4: M1 takes a whole number from -32768 to 32767 at character 13",
                          "bs.csv:B5: unknown figure type \"期中\" at character 5"));
}

TEST(CsvTemplateTest, KeepsOtherCellsAndFindsFormulas) {
  std::vector<std::string> errors;
  const auto plan =
      Template::FromCsv("a, =not a formula\n\"=期末(\"\"1001\"\")\",\n", "t.csv", &errors);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->formulas().size(), 1u);
  const FilledGrid grid = GridOf(*plan);
  ASSERT_EQ(grid.grid().figure_count(), 1u);
  EXPECT_EQ(grid.grid().FigurePosition(0), (std::pair<size_t, size_t>{1, 0}));
  EXPECT_EQ(plan->formulas().requests().Get(*plan->formulas().request(0)).request.Sid, "1001");
  EXPECT_EQ(grid.cell(0, 1).text, " =not a formula");  // only a leading "=" makes a formula
  EXPECT_FALSE(grid.cell(0, 1).figure);
  EXPECT_EQ(grid.cell(1, 0).text, "=期末(\"1001\")");
  EXPECT_EQ(grid.cell(1, 0).figure, Money());
  EXPECT_EQ(grid.columns(1), 2u);

  errors.clear();
  EXPECT_FALSE(Template::FromCsv("\"open", "t.csv", &errors));
  EXPECT_THAT(errors, ElementsAre(HasSubstr("t.csv: line 1: a quoted field is not closed")));
}

// Equal figure calls are one request, whatever their spelling; calls that differ in any argument,
// or in naming one at all (a named M1 is not given the template's months), are not.
TEST(CsvTemplateTest, EqualFigureCallsAreOneRequest) {
  const char* const cells[] = {
      "=期末(\"1001\")",
      "= 期末( \"1001\" )",
      "=期末(\"1001\", M1=0)",
      "=期末(\"1001\", Project=\"P\")",
      "=年初(\"1001\")",
      "=期末(\"1001\")*2",
      "=期末(\"1002\")",
      "=期末(\"1001\", Project=\"P\", M2=3)",
      "=期末(\"1001\", M2=3, Project=\"P\")",
  };
  std::string text;
  for (const char* cell : cells) text += CsvField(cell) + "\n";
  std::vector<std::string> errors;
  const auto plan = Template::FromCsv(text, "t.csv", &errors);
  ASSERT_TRUE(plan);
  const TemplateFormulas& formulas = plan->formulas();
  ASSERT_EQ(formulas.size(), std::size(cells));
  EXPECT_EQ(formulas.requests().size(), 6u);
  std::vector<std::optional<size_t>> requests;
  for (size_t i = 0; i < formulas.size(); ++i) requests.push_back(formulas.request(i));
  EXPECT_THAT(requests, ElementsAre(0, 0, 1, 2, 3, std::nullopt, 4, 5, 5));
  ASSERT_NE(formulas.expression(5), nullptr);
  EXPECT_TRUE(formulas.expression(5)->has_figure_call());
  EXPECT_EQ(formulas.requests().Get(5).request.Project, "P");
  EXPECT_EQ(formulas.requests().Get(5).request.M2, 3);
  EXPECT_TRUE(formulas.requests().Get(1).Names("M1"));
}

// A grid of rows, each cell a text or a figure in units.
using SampleCell = std::variant<std::string, int64_t>;
FilledGrid Grid(const std::vector<std::vector<SampleCell>>& rows) {
  auto grid = std::make_shared<ReportGrid>();
  std::vector<Money> figures;
  for (const auto& row : rows) {
    for (const SampleCell& cell : row) {
      if (const auto* text = std::get_if<std::string>(&cell)) {
        grid->AddText(*text);
      } else {
        grid->AddFigure("=x");
        figures.push_back(Money::FromUnits(std::get<int64_t>(cell)));
      }
    }
    grid->EndRow();
  }
  return FilledGrid(std::move(grid), std::move(figures));
}

// A small filled report: a header, Chinese and ASCII text, a figure, a zero and a negative.
FilledGrid SampleGrid() {
  return Grid({{"项目", "期末"},
               {"货币资金", int64_t{12345678912}},
               {"cash", int64_t{0}},
               {"应交税费（负）", int64_t{-5000}}});
}

TEST(ReportGridTest, RowsOfAnyLengthWithTheirTextsAndFigures) {
  const FilledGrid grid = Grid({{"a", "", "第三"}, {}, {int64_t{7}, "x", int64_t{-2}}, {""}});
  ASSERT_EQ(grid.rows(), 4u);
  EXPECT_EQ(grid.max_columns(), 3u);
  EXPECT_EQ(grid.columns(1), 0u);
  EXPECT_EQ(grid.columns(3), 1u);
  EXPECT_EQ(grid.cell(0, 2).text, "第三");
  EXPECT_EQ(grid.cell(0, 1).text, "");
  EXPECT_EQ(grid.cell(1, 0).text, "");  // past the end of a short row
  EXPECT_FALSE(grid.cell(1, 0).figure);
  EXPECT_EQ(grid.cell(2, 1).text, "x");
  EXPECT_EQ(grid.cell(2, 2).figure, Money::FromUnits(-2));
  EXPECT_EQ(grid.grid().FigurePosition(0), (std::pair<size_t, size_t>{2, 0}));
  EXPECT_EQ(grid.grid().FigurePosition(1), (std::pair<size_t, size_t>{2, 2}));
  EXPECT_EQ(grid.grid().cell(2, 2).figure, 1u);  // the grid itself numbers its figures
  // One grid serves any number of fills, each with figures of its own.
  const FilledGrid again(grid.grid(), {Money::FromUnits(1), Money::FromUnits(5)});
  EXPECT_EQ(again.cell(2, 2).figure, Money::FromUnits(5));
  EXPECT_EQ(grid.cell(2, 0).figure, Money::FromUnits(7));
}

TEST(OutputTest, DisplayWidthCountsWideCharactersTwice) {
  struct Case {
    const char* text;
    size_t width;
  };
  // The odd cases are a combining accent, which adds no width to its letter, and a halfwidth
  // katakana, which takes one column although it is East Asian. Fullwidth brackets and digits take
  // two each, so the five characters of （或股本） make 10.
  for (const Case& c :
       {Case{"", 0}, Case{"abc", 3}, Case{"资产", 4}, Case{"（或股本）", 10}, Case{"e\xCC\x81", 1},
        Case{"\xEF\xBD\xB1", 1}, Case{"１２", 4}, Case{"한글", 4}}) {
    EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
  }
}

TEST(OutputTest, CsvShowsFiguresGroupedWithTwoDecimalsAndZeroAsEmpty) {
  std::string error;
  // The report is parsed back rather than compared as text, which also proves that a figure with
  // grouping commas is quoted: unquoted, 1,234,567.89 would come back as three fields.
  const auto records = ParseCsv(FormatCsvReport(SampleGrid()), &error);
  ASSERT_TRUE(records) << error;
  EXPECT_THAT(*records,
              ElementsAre(ElementsAre("项目", "期末"), ElementsAre("货币资金", "1,234,567.89"),
                          ElementsAre("cash", ""), ElementsAre("应交税费（负）", "-0.50")));
}

TEST(OutputTest, TableKeepsChineseTextAligned) {
  const std::string table = FormatTable(SampleGrid());
  std::vector<std::string> lines;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);  // header, rule, three rows
  // The first column is as wide as its widest text, 应交税费（负）, seven characters of two columns each;
  // the second is as wide as 1,234,567.89. With the gap of two that makes the 28 columns checked
  // below.
  EXPECT_EQ(lines[1], std::string(14, '-') + "  " + std::string(12, '-'));
  // Figures are right-aligned: every row with a figure ends in the same display column.
  EXPECT_EQ(DisplayWidth(lines[2]), 28u);
  // 货币资金 takes 8 of the 14 columns, so 6 blanks of padding and the gap of 2 stand before the
  // figure.
  EXPECT_EQ(lines[2], "货币资金        1,234,567.89");
  EXPECT_EQ(DisplayWidth(lines[4]), 28u);
  EXPECT_EQ(lines[3], "cash");  // zero is an empty cell, trailing blanks dropped
}

// The table leaves out the columns that no row below the first fills (figures of 0 show as
// nothing); CSV keeps them, as data.
TEST(OutputTest, TableLeavesOutColumnsNoRowFills) {
  const FilledGrid grid = Grid({{"项目", "备注", "期末", "年初"},
                                {"现金", "", int64_t{10000}, int64_t{0}},
                                {"银行", "", int64_t{-20000}}});
  EXPECT_EQ(FormatTable(grid), "项目  期末\n----  -----\n现金   1.00\n银行  -2.00\n");
  EXPECT_EQ(FormatCsvReport(grid), "项目,备注,期末,年初\r\n现金,,1.00,\r\n银行,,-2.00\r\n");
  // A grid of one row shows all of it.
  EXPECT_EQ(FormatTable(Grid({{"a", "", "b"}})), "a    b\n");
}

TEST(OutputTest, JsonHasNumbersForFigures) {
  const nlohmann::json rows = nlohmann::json::parse(FormatJsonReport(SampleGrid()));
  EXPECT_EQ(rows[0][0], "项目");
  // Json keeps all four decimals and writes zero as the number 0, where csv and table leave the
  // cell empty.
  EXPECT_EQ(rows[1][1], 1234567.8912);
  EXPECT_EQ(rows[2][1], 0);
  EXPECT_EQ(rows[3][1], -0.5);
}

TEST(OutputTest, XlsxHasNumbersANumberFormatWidthsAndABoldHeader) {
  testing::TempDir dir;
  const std::string path = dir.File("report.xlsx");
  // WriteXlsx returns its error as text, so an empty string means success.
  ASSERT_EQ(WriteXlsx(SampleGrid(), path), "");
  const std::string script = dir.File("read.py");
  // A workbook is a zip archive of XML parts. The script prints the three that hold the cells, the
  // texts and the styles, so the checks below look at the stored XML and not at a program's
  // reading of it.
  WriteFile(script,
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "for name in ('xl/worksheets/sheet1.xml', 'xl/sharedStrings.xml', 'xl/styles.xml'):\n"
            "    sys.stdout.write(z.read(name).decode('utf-8'))\n");
  std::string out;
  ASSERT_EQ(RunCommand("python3 '" + script + "' '" + path + "'", &out), 0);
  EXPECT_THAT(out, HasSubstr("<v>1234567.8912</v>"));
  EXPECT_THAT(out, HasSubstr("<v>-0.5</v>"));
  EXPECT_THAT(out, HasSubstr("货币资金"));
  // The format has sections for positive, negative and zero. The last is empty, so a zero is
  // stored as a number but displayed as a blank, as in the csv form.
  EXPECT_THAT(out, HasSubstr("formatCode=\"#,##0.00;-#,##0.00;\""));
  EXPECT_THAT(out, HasSubstr("<b/>"));
  EXPECT_THAT(out, HasSubstr("customWidth=\"1\""));
}

TEST(OutputTest, TableWritesControlCharactersOutAndCountsThemSo) {
  // Widths must be measured on the escaped text, or the columns would shift. The tab cell shows as
  // `a\tb\r\n`, 8 columns, so 9 blanks of padding and the gap of 2 follow it. The second column is
  // 4 wide because of 1.00.
  const std::string table =
      FormatTable(Grid({{"项目", "x"}, {"\x1b[31m红\x1b[0m", int64_t{10000}}, {"a\tb\r\n", "c"}}));
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  // The first column is as wide as "\x1b[31m红\x1b[0m" shows: 17 columns.
  EXPECT_EQ(table, "项目" + std::string(15, ' ') + "x\n" + std::string(17, '-') + "  ----\n" +
                       "\\x1b[31m红\\x1b[0m  1.00\n" + "a\\tb\\r\\n" + std::string(11, ' ') +
                       "c\n");
  // The text forms meant as data keep the text as it is.
  EXPECT_NE(FormatCsvReport(Grid({{"\x1b[31m"}})).find("\x1b[31m"), std::string::npos);
}

TEST(OutputTest, EscapeControls) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // U+009B is a control character in two bytes and is written by its code point, while U+00A0, its
  // near neighbour in the encoding, is no control and stays. Bytes that are not valid UTF-8, such
  // as the cut-off \xE4\xB8, are written out one by one. The literal is split after \x9B because
  // the hex escape would otherwise swallow the digits 31.
  for (const Case& c : {Case{"plain 中文", "plain 中文"}, Case{"\x1b[2J", "\\x1b[2J"},
                        Case{"a\tb\nc\rd", "a\\tb\\nc\\rd"}, Case{"\x7f\x01", "\\x7f\\x01"},
                        Case{"\xC2\x9B"
                             "31m",
                             "\\u009b31m"},
                        Case{"\xC2\xA0", "\xC2\xA0"}, Case{"\xff\xE4\xB8", "\\xff\\xe4\\xb8"}}) {
    EXPECT_EQ(EscapeControls(c.text), c.shown) << c.text;
  }
  // With the second argument true, line breaks stay as they are and other controls are still
  // escaped.
  EXPECT_EQ(EscapeControls("one\ntwo\x1b", true), "one\ntwo\\x1b");
}

// A large report's workbook is written row by row; a spreadsheet program reads it as the report.
TEST(OutputTest, AWorkbookWrittenRowByRowOpensInASpreadsheet) {
  testing::TempDir dir;
  const std::string path = dir.File("report.xlsx");
  ASSERT_EQ(WriteXlsx(SampleGrid(), path, true), "");
  // The converter writes report.csv into the working directory, hence the `cd`. The user profile
  // lies in the test's own directory, so the run does not depend on a profile or a running
  // instance of the user.
  const std::string convert =
      "cd '" + dir.path().string() + "' && soffice -env:UserInstallation=file://" +
      dir.File("profile") +
      " --headless --convert-to csv:\"Text - txt - csv (StarCalc)\":44,34,76 "
      "report.xlsx";
  std::string out;
  ASSERT_EQ(RunCommand(convert, &out), 0) << out;
  std::string error;
  const auto read = ParseCsv(ReadFile(dir.File("report.csv")), &error);
  ASSERT_TRUE(read) << error;
  // The spreadsheet exports cells as displayed, so equality also shows that the number format
  // rounds, groups and blanks zeros just as the csv form does.
  EXPECT_EQ(*read, *ParseCsv(FormatCsvReport(SampleGrid()), &error));
}

// The demo books are generated once and shared by the tests of this suite. They must stay
// unchanged, so a test that needs damaged books copies the file first and alters the copy.
class FillBooksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    books_ = dir_->File("books.db");
    DemoOptions options;
    options.lines = 1500;
    GenerateDemoBooks(options, *MakeSqliteSink(books_, false));
  }
  static void TearDownTestSuite() { delete dir_; }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string books_;
};

TEST_F(FillBooksTest, MonthsGoToFormulasThatDoNotNameThem) {
  testing::WarningCapture capture(6);
  std::vector<std::string> errors;
  auto plan = Template::FromCsv(
      "\"=本期(\"\"6001\"\")\",\"=本期(\"\"6001\"\", M1=1)\",\"=本期(\"\"6001\"\", M1=1, M2=3)\"",
      "t.csv", &errors);
  ASSERT_TRUE(plan);
  Dev dev;
  dev.Create(Variant(int32_t{2024}), Variant(books_), Variant(books_));
  auto connection = Connection::Open(books_);
  ASSERT_TRUE(connection);
  std::vector<std::pair<size_t, size_t>> progress;
  FillOptions options;
  options.defaults = FillDefaults::Months(3, 3);
  options.asking = FillOptions::Asking::kPerCell;
  options.progress = [&](size_t done, size_t total) { progress.emplace_back(done, total); };
  const FilledTemplate filled = FillTemplate(*plan, dev, *connection, options);
  EXPECT_TRUE(filled.filled());
  EXPECT_THAT(progress,
              ElementsAre(std::pair<size_t, size_t>{1, 3}, std::pair<size_t, size_t>{2, 3},
                          std::pair<size_t, size_t>{3, 3}));

  auto figure = [&](int16_t m1, int16_t m2) {
    ReportRequest r;
    r.dCN = connection.get();
    r.Sid = "6001";
    r.rdt = ReportDataType::本期;
    r.M1 = m1;
    r.M2 = m2;
    return dev.GetReportData(r);
  };
  EXPECT_EQ(filled.values[0].value, figure(3, 3));
  EXPECT_EQ(filled.values[1].value, figure(1, 3));
  EXPECT_EQ(filled.values[2].value, figure(1, 3));
  EXPECT_NE(figure(1, 3), figure(3, 3));
  EXPECT_TRUE(capture.messages.empty());
}

// Filling on several threads gives the grid and the warnings (in cell order) of filling one cell
// after another, months from the calling thread's clock included. 1001 has lost its balance
// direction in these books, so every cell that holds it warns.
TEST_F(FillBooksTest, ParallelFillGivesWhatAOneByOneFillGives) {
  testing::TempDir dir;
  const std::string books = dir.File("books.db");
  std::filesystem::copy_file(books_, books);
  testing::RunSqlite(books, "update D2024Subject set 余额方向 = null where 科目代码 = '1001'");
  std::string text = ReadFile(std::string(TW_EXAMPLES_DIR) + "/balance_sheet.csv");
  text += "\"=本期(\"\"6001\"\")\",\"=借方(\"\"1001\"\")\"\n";
  std::vector<std::string> errors;
  const std::unique_ptr<Template> plan = Template::FromCsv(text, "t.csv", &errors);
  ASSERT_TRUE(plan) << errors.front();
  std::vector<std::string> warnings;
  ScopedHooks hooks(
      PlatformHooks{[&warnings](const std::string& message) { warnings.push_back(message); },
                    {},
                    [] { return 5; }});

  const std::vector<ReportRequest> requests = TemplateRequests(*plan, {});
  Answers one_by_one;
  {
    Dev dev;
    dev.Create(Variant(int32_t{2024}), Variant(books), Variant(books));
    const std::unique_ptr<Connection> connection = Connection::Open(books);
    ASSERT_TRUE(connection);
    one_by_one = FetchFigures(requests, dev, *connection);
  }
  const std::vector<std::string> one_by_one_warnings = warnings;
  EXPECT_GE(one_by_one_warnings.size(), 7u);  // 货币资金 and the totals, both columns, and 借方
  // Every figure that warned failed, and only those: the last (借方 of 1001) is one of them.
  FilledTemplate filled;
  filled.answers = one_by_one.answers;
  filled.values = EvaluateFormulas(plan->formulas(), plan->sheets(), filled.answers).values;
  const std::vector<size_t> one_by_one_failed = filled.FailedCells();
  EXPECT_GE(one_by_one_failed.size(), 7u);
  EXPECT_LT(one_by_one_failed.size(), plan->formulas().size());
  EXPECT_EQ(one_by_one_failed.back(), plan->formulas().size() - 1);
  const auto values_and_failed = [](const Answers& answers) {
    std::vector<std::pair<Money, bool>> out;
    for (const ReportAnswer& answer : answers.answers)
      out.emplace_back(answer.value, answer.failed);
    return out;
  };

  for (size_t jobs : {1, 2, 3, 8}) {
    std::vector<std::string> handed;
    std::string error;
    size_t progress_calls = 0;
    Answers parallel;
    ASSERT_TRUE(FetchFiguresParallel(
        requests, FillBooks{books, 2024}, jobs,
        [&handed](const std::string& message) { handed.push_back(message); },
        [&progress_calls](size_t, size_t) { ++progress_calls; }, &error, &parallel))
        << error;
    EXPECT_EQ(values_and_failed(parallel), values_and_failed(one_by_one)) << jobs << " jobs";
    EXPECT_EQ(handed, one_by_one_warnings) << jobs << " jobs";
    EXPECT_EQ(progress_calls, requests.size());
  }
  EXPECT_EQ(warnings, one_by_one_warnings);  // nothing reached the calling thread's message box

  std::string error;
  Answers unopened;
  EXPECT_FALSE(FetchFiguresParallel(requests, FillBooks{dir.File("none.db"), 2024}, 3, {}, {},
                                    &error, &unopened));
  EXPECT_THAT(error, HasSubstr("cannot open the books"));
}

// On a terminal (`script` gives the command one), neither the table's text nor a warning's text
// from the template reaches it raw; written to a file, warnings keep their text as it is.
TEST_F(FillBooksTest, ControlCharactersAreShownEscapedOnATerminal) {
  testing::TempDir dir;
  const std::string books = dir.File("books.db");
  std::filesystem::copy_file(books_, books);
  // Every figure statement fails, and its warning quotes the statement with the project code.
  testing::RunSqlite(books, "alter table D2024CredenceItem rename column debit_money to dm");
  const std::string path = dir.File("t.csv");
  // Both ways to the terminal are covered: the first escape sequence reaches the table as cell
  // text, the second reaches the warning through the project code.
  WriteFile(path, "项目,期末\n\"\x1b[31m红\",\"=期末(\"\"1001\"\", Project=\"\"P\x1b[2J\"\")\"\n");
  const std::string fill = std::string(TW_TALLYWEAVE_BIN) + " fill '" + path + "' --db '" + books +
                           "' --year 2024 --format table";
  std::string shown;
  // With -e, `script` passes on the exit status of the command, and both its output and its errors
  // go through the terminal, so `shown` holds the table and the warnings. The command uses single
  // quotes only, so it can stand inside the double quotes.
  EXPECT_EQ(RunCommand("script -qec \"" + fill + "\" /dev/null", &shown), 1);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_THAT(shown, HasSubstr("\\x1b[31m红"));
  EXPECT_THAT(shown, HasSubstr("project='P\\x1b[2J'"));
  EXPECT_THAT(shown, HasSubstr("1 figure failed"));

  std::string err;
  // Run directly, standard error is a file, and the same warning keeps its raw escape character.
  EXPECT_EQ(RunCommand(fill, nullptr, &err), 1);
  EXPECT_THAT(err, HasSubstr("project='P\x1b[2J'"));
}

// Arithmetic in a CSV template through the command: every operator, precedence, signs,
// references with and without "$", SUM of a range and of a list, exact four-decimal results where
// binary floating point drifts, and figure calls among them, each request asked for once.
TEST_F(FillBooksTest, ArithmeticInACsvTemplate) {
  testing::TempDir dir;
  const std::string path = dir.File("t.csv");
  struct Row {
    const char* name;
    const char* formula;
    const char* x;
    const char* y;
    const char* expected;  // empty: the figure of 1001
  };
  const Row rows[] = {
      {"加", "=C2+D2", "0.1", "0.2", "0.3"},
      {"减", "=C3-D3", "0.1", "0.3", "-0.2"},
      {"乘", "=C4*D4", "1.5", "2.5", "3.75"},
      {"除", "=C5/D5", "1", "3", "0.3333"},
      {"先乘除", "=1+C6*D6", "2", "3", "7"},
      {"括号", "=(1+C7)*D7", "2", "3", "9"},
      {"负号", "=-C8--D8", "2", "3", "1"},
      {"引用", "=$C$9*C$9+$D9", "4", "1", "17"},
      {"区间", "=SUM(A2:B3)", "", "", "0.1"},  // the names in column A are skipped
      {"列表", "=SUM(C2,D2,5)", "", "", "5.3"},
      {"逐步", "=1/3*3", "", "", "0.9999"},
      {"半偶", "=C13/D13+0.0001/2", "0.0003", "2", "0.0002"},  // 0.00015 → 0.0002, 0.00005 → 0
      {"图", "=期末(\"1001\")", "", "", ""},
      {"图算", "=期末(\"1001\")*2-B14", "", "", ""},
      {"再用", "=SUM(B14,期末(\"1001\"))/2", "", "", ""},
  };
  std::string text = "项目,值,x,y\n";
  for (const Row& row : rows) {
    text += fmt::format("{},{},{},{}\n", row.name, CsvField(row.formula), row.x, row.y);
  }
  WriteFile(path, text);
  std::vector<std::string> errors;
  const std::unique_ptr<Template> plan = Template::FromCsv(text, path, &errors);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->formulas().requests().size(), 1u);  // 期末("1001"), asked for once

  const std::string bin = TW_TALLYWEAVE_BIN;
  const std::string books = " --db '" + books_ + "' --year 2024 --months 12";
  std::string figure;
  ASSERT_EQ(RunCommand(bin + " value --subject 1001 --type 期末" + books, &figure), 0);
  figure.pop_back();  // the line break
  std::string out;
  std::string err;
  ASSERT_EQ(RunCommand(bin + " fill '" + path + "'" + books + " --format json", &out, &err), 0)
      << err;
  const nlohmann::json filled = nlohmann::json::parse(out);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string expected = *rows[i].expected ? rows[i].expected : figure;
    EXPECT_EQ(filled[i + 1][1].get<double>(), Money::TryFromDecimalText(expected)->ToDouble())
        << rows[i].name;
  }

  // Each cell that cannot be computed is named, once; nothing is written.
  WriteFile(path,
            "项目,值,x\n环,=B2,\n文本,=C3,abc\n除零,=1/C4,0\n外,=Z99,\n精度,=C6,0.123456\n"
            "环2,=B8,\n环3,=B7,\n依赖,=B4+1,\n");
  const std::string output = dir.File("out.csv");
  EXPECT_EQ(RunCommand(bin + " fill '" + path + "'" + books + " -o '" + output + "'", &out, &err),
            1);
  EXPECT_EQ(err, "tallyweave: " + path + ":B2: reference cycle B2 → B2\n" +  //
                     "tallyweave: " + path + ":B3: C3 holds text, not a number\n" +
                     "tallyweave: " + path + ":B4: division by zero\n" + "tallyweave: " + path +
                     ":B5: Z99 is outside the sheet\n" + "tallyweave: " + path +
                     ":B6: C6 holds 0.123456, a number with more than 4 decimals\n" +
                     "tallyweave: " + path + ":B7: reference cycle B7 → B8 → B7\n");
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(FillBooksTest, CommandExitStatusesAndNothingWrittenOnAFault) {
  testing::TempDir dir;
  const std::string bin = TW_TALLYWEAVE_BIN;
  const std::string good = dir.File("good.csv");
  const std::string bad = dir.File("bad.csv");
  const std::string out = dir.File("out.csv");
  WriteFile(good, "项目,期末\n现金,\"=期末(\"\"1001\"\", M1=1, M2=12)\"\n");
  // The closing bracket of the call is missing, so the fault is found in the template itself.
  WriteFile(bad, "项目,期末\n现金,\"=期末(\"\"1001\"\"\"\n");
  const std::string books = " --db '" + books_ + "' --year 2024";
  std::string stdout_text;
  std::string stderr_text;

  EXPECT_EQ(
      RunCommand(bin + " fill '" + bad + "'" + books + " -o '" + out + "'", nullptr, &stderr_text),
      1);
  EXPECT_THAT(stderr_text, HasSubstr(bad + ":B2: expected \",\" or \")\""));
  EXPECT_FALSE(std::filesystem::exists(out));

  // Status 1 stands for a run that failed, as with an unreadable template or missing books; status
  // 2 for a command line that is wrong in itself. xlsx counts among the latter when no -o names a
  // file.
  EXPECT_EQ(RunCommand(bin + " fill '" + dir.File("missing.csv") + "'" + books), 1);
  EXPECT_EQ(RunCommand(bin + " fill '" + dir.path().string() + "'" + books), 1);  // a folder
  EXPECT_EQ(RunCommand(bin + " fill '" + good + "' --db '" + dir.File("none.db") + "' --year 2024"),
            1);
  EXPECT_EQ(RunCommand(bin + " fill '" + good + "'" + books + " --format xlsx"), 2);
  EXPECT_EQ(RunCommand(bin + " fill '" + good + "'" + books + " --format pdf"), 2);
  EXPECT_EQ(RunCommand(bin + " fill '" + good + "'" + books + " --months 1-x"), 2);
  EXPECT_EQ(RunCommand(bin + " fill '" + good + "' --year 2024"), 2);
  EXPECT_EQ(RunCommand(bin + " value --db x --year 2024 --subject 1001 --type 期中"), 2);
  EXPECT_EQ(RunCommand(bin), 2);
  EXPECT_EQ(RunCommand(bin + " fill --help", &stdout_text), 0);
  EXPECT_THAT(stdout_text, HasSubstr("--format"));

  // Not a terminal: csv on standard output.
  ASSERT_EQ(RunCommand(bin + " fill '" + good + "'" + books, &stdout_text), 0);
  EXPECT_THAT(stdout_text, HasSubstr("现金,"));
  // -o chooses the form by its extension.
  const std::string json_out = dir.File("out.json");
  ASSERT_EQ(RunCommand(bin + " fill '" + good + "'" + books + " -o '" + json_out + "'"), 0);
  const nlohmann::json rows = nlohmann::json::parse(ReadFile(json_out));
  // The figure is a json number, not text, which shows that the form followed the .json extension
  // without a --format.
  EXPECT_TRUE(rows[1][1].is_number());
  const std::string xlsx_out = dir.File("out.xlsx");
  ASSERT_EQ(RunCommand(bin + " fill '" + good + "'" + books + " -o '" + xlsx_out + "'"), 0);
  // PK is how a zip archive begins, and a workbook is one.
  EXPECT_EQ(ReadFile(xlsx_out).substr(0, 2), "PK");
  ASSERT_EQ(RunCommand(bin + " fill '" + good + "'" + books + " --format table", &stdout_text), 0);
  // Part of the rule under the header: 项目 and 现金 are both 4 columns wide, and the gap of two
  // follows.
  EXPECT_THAT(stdout_text, HasSubstr("----  "));
}

// Figures far from the double's exact range: JSON writes their exact decimals; the two-decimal
// forms refuse a figure that their rounding carries beyond the range of money, naming its cell,
// and write nothing.
TEST_F(FillBooksTest, FiguresNearTheEndsOfTheRangeOfMoney) {
  testing::TempDir dir;
  const std::string bin = TW_TALLYWEAVE_BIN;
  const std::string books = " --db '" + books_ + "' --year 2024";
  const std::string exact = dir.File("exact.csv");
  WriteFile(exact,
            "a,b\nx,=90071992547409.93\ny,=922337203685477.5749\nz,=-922337203685477.5\n"
            "w,=123456789012.3456\n");
  std::string out;
  std::string err;
  ASSERT_EQ(RunCommand(bin + " fill '" + exact + "'" + books + " --format json", &out, &err), 0)
      << err;
  EXPECT_EQ(out,
            "[[\"a\",\"b\"],[\"x\",90071992547409.93],[\"y\",922337203685477.5749],"
            "[\"z\",-922337203685477.5],[\"w\",123456789012.3456]]\n");

  for (const char* format : {"csv", "table", "xlsx"}) {
    SCOPED_TRACE(format);
    const std::string output = dir.File(std::string("out.") + format);
    EXPECT_EQ(RunCommand(bin + " fill '" + exact + "'" + books + " --format " + format + " -o '" +
                             output + "'",
                         &out, &err),
              1);
    EXPECT_EQ(err, "tallyweave: " + exact +
                       ":B3: the figure 922337203685477.5749 cannot be written with two decimals: "
                       "rounded, it is beyond the range of money\n");
    EXPECT_FALSE(std::filesystem::exists(output));
  }
  // Beyond 15 significant digits the two decimals are those of the nearest double.
  const std::string shown = dir.File("shown.csv");
  WriteFile(shown, "a,b\nx,=90071992547409.93\nw,=123456789012.3456\n");
  ASSERT_EQ(RunCommand(bin + " fill '" + shown + "'" + books + " --format csv", &out, &err), 0)
      << err;
  EXPECT_EQ(out, "a,b\r\nx,\"90,071,992,547,409.90\"\r\nw,\"123,456,789,012.35\"\r\n");
}

}  // namespace
}  // namespace tallyweave::tool
