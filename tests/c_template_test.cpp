// The C interface of report templates as a host sees it: this test links libtallyweave.so itself
// and calls only the tw_* functions (the books are made with the test helpers).
#include "tallyweave/tallyweave.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "books.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A template of the fixture books: texts, figure calls (one asked for twice), arithmetic over
// them, and a row whose cells fail (9999 has no balance direction) or are not computed.
constexpr const char* kTemplate =
    "项目,期末,本期\r\n"
    "现金,\"=期末(\"\"1001\"\")\",\"=本期(\"\"6001\"\", M1=1)\"\r\n"
    "银行,\"=期末(\"\"1002\"\")\",\"=期末(\"\"1001\"\")*2\"\r\n"
    "合计,\"=SUM(B2:B3)\",\"=期末(\"\"9999\"\")+1\"\r\n";

std::string TextOf(const tw_fill_t* fill, const char* kind, size_t index) {
  char text[1024];
  EXPECT_EQ(tw_fill_get_text(fill, kind, index, text, sizeof text, nullptr), TW_OK);
  return text;
}

std::vector<std::string> TextsOf(const tw_fill_t* fill, const char* kind) {
  size_t count = 0;
  EXPECT_EQ(tw_fill_get_count(fill, kind, &count), TW_OK);
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) texts.push_back(TextOf(fill, kind, i));
  return texts;
}

// The filled grid as text: "text" for a text cell, "=units" for a figure, "!" after a failed one.
std::vector<std::string> GridOf(const tw_fill_t* fill) {
  size_t rows = 0;
  EXPECT_EQ(tw_fill_get_count(fill, "rows", &rows), TW_OK);
  std::vector<std::string> cells;
  for (size_t r = 0; r < rows; ++r) {
    size_t columns = 0;
    EXPECT_EQ(tw_fill_get_columns(fill, r, &columns), TW_OK);
    for (size_t c = 0; c < columns; ++c) {
      int64_t units = 0;
      int16_t failed = TW_FALSE;
      if (tw_fill_get_cell_figure(fill, r, c, &units, &failed) == TW_OK) {
        cells.push_back("=" + std::to_string(units) + (failed ? "!" : ""));
      } else {
        char text[256];
        EXPECT_EQ(tw_fill_get_cell_text(fill, r, c, text, sizeof text, nullptr), TW_OK);
        cells.push_back(text);
      }
    }
  }
  return cells;
}

class CTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    books_ = dir_.File("books.db");
    tallyweave::testing::BuildSqliteDatabase(books_, {"cabi_books.sql"});
    const std::string connection_string = "sqlite:" + books_;
    ASSERT_EQ(tw_connection_open(connection_string.c_str(), &connection_, nullptr), TW_OK);
    ASSERT_EQ(tw_dev_create(&dev_), TW_OK);
    const tw_variant year = tw_variant_integer(2007);
    const tw_variant db = tw_variant_text(connection_string.c_str());
    ASSERT_EQ(tw_dev_Create(dev_, &year, &db, &db, nullptr, nullptr), TW_OK);
    path_ = dir_.File("report.csv");
    tallyweave::testing::WriteFile(path_, kTemplate);
  }

  void TearDown() override {
    EXPECT_EQ(tw_dev_release(dev_), TW_OK);
    tw_connection_close(connection_);
    EXPECT_EQ(tw_can_unload_now(), 1);  // every template and fill handle was released
  }

  tallyweave::testing::TempDir dir_;
  std::string books_;
  std::string path_;
  tw_dev_t* dev_ = nullptr;
  tw_connection_t* connection_ = nullptr;
};

// Read from its file or from its bytes, a template makes the same requests and fills the same
// grid; each distinct request is listed once, as the template writes it.
TEST_F(CTemplateTest, FromAPathOrFromBytesTheSameReport) {
  tw_template_t* by_path = nullptr;
  tw_template_t* by_bytes = nullptr;
  ASSERT_EQ(tw_template_open(path_.c_str(), &by_path, nullptr), TW_OK);
  const std::string text = kTemplate;
  ASSERT_EQ(tw_template_open_bytes("report.csv", text.data(), text.size(), &by_bytes, nullptr),
            TW_OK);
  size_t count = 0;
  ASSERT_EQ(tw_template_get_request_count(by_bytes, &count), TW_OK);
  EXPECT_EQ(count, 4u);  // 期末 1001 twice is one request
  tw_request_t* request = nullptr;
  ASSERT_EQ(tw_request_create(&request), TW_OK);
  ASSERT_EQ(tw_template_get_request(by_bytes, 1, request), TW_OK);
  char sid[16];
  ASSERT_EQ(tw_request_get_text(request, "Sid", sid, sizeof sid, nullptr), TW_OK);
  int64_t m1 = 0;
  ASSERT_EQ(tw_request_get_int(request, "M1", &m1), TW_OK);
  EXPECT_EQ(std::string(sid), "6001");
  EXPECT_EQ(m1, 1);
  EXPECT_EQ(tw_template_get_request(by_bytes, 4, request), TW_ERROR_OUT_OF_RANGE);
  EXPECT_EQ(tw_request_free(request), TW_OK);

  std::vector<std::string> grids[2];
  std::string csv[2];
  tw_template_t* both[] = {by_path, by_bytes};
  for (int i = 0; i < 2; ++i) {
    tw_fill_t* fill = nullptr;
    ASSERT_EQ(tw_fill_create(&fill), TW_OK);
    ASSERT_EQ(tw_fill_set_text(fill, "months", "1-4"), TW_OK);
    ASSERT_EQ(tw_template_fill(both[i], fill, dev_, connection_), TW_OK);
    grids[i] = GridOf(fill);
    char* bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(tw_fill_write_buffer(fill, nullptr, nullptr, "csv", &bytes, &size), TW_OK);
    csv[i].assign(bytes, size);
    tw_free(bytes);
    EXPECT_EQ(tw_fill_free(fill), TW_OK);
  }
  EXPECT_EQ(grids[0], grids[1]);
  EXPECT_EQ(csv[0], csv[1]);
  // 期末 1001 over months 1 to 4: 1000 + 200.25 + 50.5 (its sub-subject); 本期 6001 from M1=1.
  EXPECT_THAT(grids[0],
              ElementsAre("项目", "期末", "本期", "现金", "=12507500", "=10002500", "银行",
                          "=53000000", "=25015000", "合计", "=65507500", "=10000!"));
  EXPECT_THAT(csv[0], HasSubstr("合计,\"6,550.75\",1.00\r\n"));
  EXPECT_EQ(tw_template_free(by_path), TW_OK);
  EXPECT_EQ(tw_template_free(by_bytes), TW_OK);
}

// What stops a fill, and what fails in it, is said in the fill's messages as the command says it.
TEST_F(CTemplateTest, FaultsAndFailedFiguresAreItsMessages) {
  tw_template_t* tmpl = nullptr;
  char* error = nullptr;
  const std::string bad = "a,\"=期末(\"\"1001\"\", M1=x)\"\n";
  EXPECT_EQ(tw_template_open_bytes("bad.csv", bad.data(), bad.size(), &tmpl, &error),
            TW_ERROR_TEMPLATE);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error),
            "bad.csv:B1: M1 takes a whole number from -32768 to 32767 at character 16");
  tw_free(error);

  ASSERT_EQ(tw_template_open(path_.c_str(), &tmpl, nullptr), TW_OK);
  tw_fill_t* fill = nullptr;
  ASSERT_EQ(tw_fill_create(&fill), TW_OK);
  EXPECT_EQ(tw_fill_write(fill, nullptr, nullptr, "csv", dir_.File("early.csv").c_str()),
            TW_ERROR_MISUSE);  // nothing is filled yet
  ASSERT_EQ(tw_template_fill(tmpl, fill, dev_, connection_), TW_OK);
  EXPECT_THAT(TextsOf(fill, "failed"), ElementsAre("C4"));
  EXPECT_THAT(TextsOf(fill, "messages"), ElementsAre("1 figure failed: " + path_ + ":C4"));
  EXPECT_EQ(TextsOf(fill, "warnings").size(), 1u);
  EXPECT_EQ(TextsOf(fill, "findings").size(), 0u);
  EXPECT_EQ(tw_fill_write(fill, nullptr, nullptr, "pdf", dir_.File("x.pdf").c_str()),
            TW_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tw_fill_write(fill, nullptr, nullptr, "xlsx", dir_.File("x.xlsx").c_str()), TW_OK);

  // A cell that cannot be computed stops the fill.
  tw_template_t* zero = nullptr;
  const std::string divided = "a,1,\"=B1/0\"\n";
  ASSERT_EQ(tw_template_open_bytes("zero.csv", divided.data(), divided.size(), &zero, nullptr),
            TW_OK);
  EXPECT_EQ(tw_template_fill(zero, fill, dev_, connection_), TW_ERROR_TEMPLATE);
  EXPECT_THAT(TextsOf(fill, "messages"), ElementsAre("zero.csv:C1: division by zero"));
  EXPECT_EQ(tw_fill_write(fill, nullptr, nullptr, "csv", dir_.File("zero.out").c_str()),
            TW_ERROR_MISUSE);

  // A finding warns; with "strict" it refuses the fill.
  const std::string unknown = "a,\"=期末(\"\"8888\"\")\"\n";
  tw_template_t* finds = nullptr;
  ASSERT_EQ(tw_template_open_bytes("find.csv", unknown.data(), unknown.size(), &finds, nullptr),
            TW_OK);
  ASSERT_EQ(tw_template_check(finds, fill, dev_, connection_), TW_OK);
  ASSERT_EQ(TextsOf(fill, "findings").size(), 1u);
  EXPECT_THAT(TextOf(fill, "findings", 0), HasSubstr("find.csv:B1: subject 8888"));
  ASSERT_EQ(tw_fill_set_bool(fill, "strict", TW_TRUE), TW_OK);
  EXPECT_EQ(tw_template_fill(finds, fill, dev_, connection_), TW_ERROR_TEMPLATE);
  EXPECT_THAT(TextsOf(fill, "messages"), ElementsAre("1 finding in find.csv; nothing is filled"));

  EXPECT_EQ(tw_fill_free(fill), TW_OK);
  EXPECT_EQ(tw_template_free(tmpl), TW_OK);
  EXPECT_EQ(tw_template_free(zero), TW_OK);
  EXPECT_EQ(tw_template_free(finds), TW_OK);
}

// A template's check formulas through the getters: listed by a check, their results after a
// fill, which fails no call.
TEST_F(CTemplateTest, ChecksAreListedAndTheirResultsRead) {
  const std::string text =
      "a,\"=期末(\"\"1001\"\")\"\r\n"
      "b,\"=审核(B1 = 期末(\"\"1001\"\"), \"\"两者相等\"\")\",\"=审核(B1 < 0)\"\r\n";
  tw_template_t* tmpl = nullptr;
  ASSERT_EQ(tw_template_open_bytes("checks.csv", text.data(), text.size(), &tmpl, nullptr), TW_OK);
  tw_fill_t* fill = nullptr;
  ASSERT_EQ(tw_fill_create(&fill), TW_OK);
  const auto field = [&](size_t index, const char* name) {
    char buffer[512];
    EXPECT_EQ(tw_fill_check_get_text(fill, index, name, buffer, sizeof buffer, nullptr), TW_OK)
        << name;
    return std::string(buffer);
  };
  const auto flag = [&](size_t index, const char* name) {
    int16_t value = -2;
    EXPECT_EQ(tw_fill_check_get_bool(fill, index, name, &value), TW_OK) << name;
    return value;
  };
  ASSERT_EQ(tw_template_check(tmpl, fill, dev_, connection_), TW_OK);
  size_t count = 0;
  ASSERT_EQ(tw_fill_get_count(fill, "checks", &count), TW_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(field(0, "cell"), "B2");
  EXPECT_EQ(field(0, "text"), "两者相等");
  EXPECT_EQ(field(0, "statement"), "B1 = 期末(\"1001\")");
  EXPECT_EQ(flag(0, "evaluated"), TW_FALSE);

  ASSERT_EQ(tw_template_fill(tmpl, fill, dev_, connection_), TW_OK);
  ASSERT_EQ(tw_fill_get_count(fill, "checks", &count), TW_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(flag(0, "evaluated"), TW_TRUE);
  EXPECT_EQ(flag(0, "ok"), TW_TRUE);
  EXPECT_EQ(field(0, "message"), "");
  EXPECT_EQ(field(0, "shown"), "通过");
  EXPECT_EQ(flag(1, "ok"), TW_FALSE);
  EXPECT_THAT(field(1, "message"), HasSubstr("checks.csv:C2: B1 < 0 does not hold: B1 is "));
  EXPECT_THAT(field(1, "shown"), HasSubstr("不通过：差额 "));
  EXPECT_THAT(GridOf(fill), ::testing::Contains("通过"));
  // Names of the other kind, unknown names and indexes past the end.
  int16_t value = 0;
  char buffer[16];
  EXPECT_EQ(tw_fill_check_get_bool(fill, 0, "cell", &value), TW_ERROR_WRONG_KIND);
  EXPECT_EQ(tw_fill_check_get_text(fill, 0, "ok", buffer, sizeof buffer, nullptr),
            TW_ERROR_WRONG_KIND);
  EXPECT_EQ(tw_fill_check_get_text(fill, 0, "colour", buffer, sizeof buffer, nullptr),
            TW_ERROR_UNKNOWN_NAME);
  EXPECT_EQ(tw_fill_check_get_bool(fill, 2, "ok", &value), TW_ERROR_OUT_OF_RANGE);
  EXPECT_EQ(tw_fill_check_get_text(fill, 2, "cell", buffer, sizeof buffer, nullptr),
            TW_ERROR_OUT_OF_RANGE);
  EXPECT_EQ(tw_fill_free(fill), TW_OK);
  EXPECT_EQ(tw_template_free(tmpl), TW_OK);
}

// Options are set by name and kind, as request parameters are; a default goes to the figure
// calls that do not name it.
TEST_F(CTemplateTest, OptionsByNameAndKind) {
  tw_fill_t* fill = nullptr;
  ASSERT_EQ(tw_fill_create(&fill), TW_OK);
  EXPECT_EQ(tw_fill_set_text(fill, "months", "2 - 4"), TW_OK);
  EXPECT_EQ(tw_fill_set_text(fill, "months", "4-x"), TW_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tw_fill_set_text(fill, "months", "99999999999999999999"), TW_ERROR_OUT_OF_RANGE);
  EXPECT_EQ(tw_fill_set_int(fill, "M1", 40000), TW_ERROR_OUT_OF_RANGE);
  EXPECT_EQ(tw_fill_set_int(fill, "Project", 1), TW_ERROR_WRONG_KIND);
  EXPECT_EQ(tw_fill_set_int(fill, "strict", 1), TW_ERROR_WRONG_KIND);
  EXPECT_EQ(tw_fill_set_text(fill, "Sid", "1001"), TW_ERROR_UNKNOWN_NAME);
  EXPECT_EQ(tw_fill_set_bool(fill, "Nothing", TW_TRUE), TW_ERROR_UNKNOWN_NAME);
  EXPECT_EQ(tw_fill_set_text(fill, "Project", "\xC3\x28"), TW_ERROR_INVALID_UTF8);
  ASSERT_EQ(tw_fill_set_text(fill, "Project", "P1"), TW_OK);
  ASSERT_EQ(tw_fill_set_int(fill, "M1", 1), TW_OK);

  // 本期 6001 of project P1 from month 1 (the default) to 4 (the months' last), beside the same
  // call naming its own project.
  const std::string text = "\"=本期(\"\"6001\"\")\",\"=本期(\"\"6001\"\", Project=\"\"\"\")\"\n";
  tw_template_t* tmpl = nullptr;
  ASSERT_EQ(tw_template_open_bytes("p.csv", text.data(), text.size(), &tmpl, nullptr), TW_OK);
  ASSERT_EQ(tw_template_fill(tmpl, fill, dev_, connection_), TW_OK);
  EXPECT_THAT(GridOf(fill), ElementsAre("=2002500", "=10002500"));
  EXPECT_EQ(tw_fill_free(fill), TW_OK);
  EXPECT_EQ(tw_fill_free(fill), TW_ERROR_MISUSE);
  EXPECT_EQ(tw_fill_set_bool(fill, "strict", TW_TRUE), TW_ERROR_MISUSE);
  EXPECT_EQ(tw_template_free(tmpl), TW_OK);
  EXPECT_EQ(tw_template_free(tmpl), TW_ERROR_MISUSE);
  EXPECT_EQ(tw_template_free(nullptr), TW_OK);
}

// A fill keeps its template; the lines sheet walks the lines on the Dev and connection given.
TEST_F(CTemplateTest, AFillKeepsItsTemplateAndWritesTheLinesOnTheBooksGiven) {
  tw_template_t* tmpl = nullptr;
  ASSERT_EQ(tw_template_open(path_.c_str(), &tmpl, nullptr), TW_OK);
  tw_fill_t* fill = nullptr;
  ASSERT_EQ(tw_fill_create(&fill), TW_OK);
  ASSERT_EQ(tw_fill_set_bool(fill, "with_lines", TW_TRUE), TW_OK);
  ASSERT_EQ(tw_template_fill(tmpl, fill, dev_, connection_), TW_OK);
  EXPECT_EQ(tw_template_free(tmpl), TW_OK);
  const std::string out = dir_.File("lines.xlsx");
  EXPECT_EQ(tw_fill_write(fill, nullptr, nullptr, "xlsx", out.c_str()), TW_ERROR_NULL_HANDLE);
  ASSERT_EQ(tw_fill_write(fill, dev_, connection_, "xlsx", out.c_str()), TW_OK);
  // A zip package names its parts as they are: 报表, then 明细.
  EXPECT_THAT(tallyweave::testing::ReadFile(out), HasSubstr("xl/worksheets/sheet2.xml"));
  EXPECT_EQ(tw_fill_free(fill), TW_OK);
}

}  // namespace
