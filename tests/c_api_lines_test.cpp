// The lines behind a figure through the C interface: the callback sees each line through the
// getters, a callback that stops the walk stops it, and the request and line getters refuse what
// they do not know.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "books.h"
#include "support/convert.h"
#include "support/exact_decimal.h"
#include "tallyweave/tallyweave.h"
#include "test_support.h"

namespace {

// user_data is the vector registered with tw_set_message_box. push_back builds a std::string from
// the message, so the test keeps its own copy after the callback returns.
void CollectWarning(void* user_data, const char* message) {
  static_cast<std::vector<std::string>*>(user_data)->push_back(message);
}

// What the callback saw: each line's fields as read through the getters.
struct Seen {
  struct Line {
    std::string credence_id, credence_date, subject_id, subject_name, part, exact_amount;
    int64_t amount = 0;
    int16_t group = 0;
    int16_t rounding = 0;
  };
  std::vector<Line> lines;
  // SIZE_MAX stands for no limit: OnLine compares the number of lines with it, and the walk runs
  // to its end.
  size_t stop_after = SIZE_MAX;
  std::vector<tw_status> errors;  // getters that did not answer TW_OK
};

// Reads one text field and notes a bad status in seen.errors rather than failing on the spot, so
// the test can check the whole walk at once. A null text becomes "", since a std::string cannot be
// built from a null pointer.
std::string Text(const tw_line_t* line, const char* name, Seen& seen) {
  const char* text = nullptr;
  const tw_status status = tw_line_get_text(line, name, &text);
  if (status != TW_OK) seen.errors.push_back(status);
  return text != nullptr ? text : "";
}

int OnLine(void* context, const tw_line_t* line) {
  Seen& seen = *static_cast<Seen*>(context);
  Seen::Line got;
  got.credence_id = Text(line, "credence_id", seen);
  got.credence_date = Text(line, "credence_date", seen);
  got.subject_id = Text(line, "subject_id", seen);
  got.subject_name = Text(line, "subject_name", seen);
  got.part = Text(line, "part", seen);
  Text(line, "摘要", seen);
  got.exact_amount = Text(line, "exact_amount", seen);
  if (tw_line_get_bool(line, "rounding", &got.rounding) != TW_OK)
    seen.errors.push_back(TW_ERROR_INTERNAL);
  if (tw_line_get_money(line, "amount", &got.amount) != TW_OK)
    seen.errors.push_back(TW_ERROR_INTERNAL);
  if (tw_line_get_bool(line, "group", &got.group) != TW_OK)
    seen.errors.push_back(TW_ERROR_INTERNAL);
  seen.lines.push_back(got);
  return seen.lines.size() >= seen.stop_after ? 1 : 0;
}

class CApiLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    books_ = dir_.File("books.db");
    tallyweave::testing::BuildSqliteDatabase(books_, {"cabi_books.sql"});
    const std::string connection_string = "sqlite:" + books_;
    // The callback is set before the other calls, so a warning from any of them is collected. The
    // month is fixed at 4 to keep defaulted months independent of the day the test runs.
    ASSERT_EQ(tw_set_message_box(&CollectWarning, &warnings_), TW_OK);
    ASSERT_EQ(tw_set_current_month(4), TW_OK);
    ASSERT_EQ(tw_connection_open(connection_string.c_str(), &connection_, nullptr), TW_OK);
    ASSERT_EQ(tw_dev_create(&dev_), TW_OK);
    const tw_variant iYear = tw_variant_integer(2007);
    const tw_variant sys_db = tw_variant_text("");
    const tw_variant acc_db = tw_variant_text(connection_string.c_str());
    ASSERT_EQ(tw_dev_Create(dev_, &iYear, &sys_db, &acc_db, nullptr, nullptr), TW_OK);
    ASSERT_EQ(tw_request_create(&request_), TW_OK);
  }
  // The callback is taken off because it points at warnings_, which dies with the fixture, and
  // month 0 replaces the fixed month 4 for the tests that follow.
  void TearDown() override {
    tw_request_free(request_);
    EXPECT_EQ(tw_dev_release(dev_), TW_OK);
    tw_connection_close(connection_);
    tw_set_message_box(nullptr, nullptr);
    tw_set_current_month(0);
  }

  // Sets the request's subject code, type and months.
  void Ask(const char* Sid, const char* rdt, int M1, int M2) {
    ASSERT_EQ(tw_request_set_text(request_, "Sid", Sid), TW_OK);
    ASSERT_EQ(tw_request_set_text(request_, "rdt", rdt), TW_OK);
    ASSERT_EQ(tw_request_set_int(request_, "M1", M1), TW_OK);
    ASSERT_EQ(tw_request_set_int(request_, "M2", M2), TW_OK);
  }

  // The figure of the request alone, through the request object.
  int64_t Figure() {
    // Starts at -1 so that a getter that wrote nothing is not mistaken for a figure of 0.
    int64_t value = -1;
    EXPECT_EQ(tw_dev_get_report_data(dev_, connection_, request_), TW_OK);
    EXPECT_EQ(tw_request_get_value(request_, &value), TW_OK);
    return value;
  }

  tallyweave::testing::TempDir dir_;
  std::string books_;
  std::vector<std::string> warnings_;
  tw_connection_t* connection_ = nullptr;
  tw_dev_t* dev_ = nullptr;
  tw_request_t* request_ = nullptr;
};

TEST_F(CApiLinesTest, TheLinesAddUpToTheFigureAndStoppingStopsTheWalk) {
  Ask("1001+1002", "期末", 1, 4);
  const int64_t figure = Figure();

  Seen all;
  ASSERT_EQ(tw_dev_get_lines(dev_, connection_, request_, &OnLine, &all), TW_OK);
  EXPECT_EQ(all.errors, std::vector<tw_status>());
  ASSERT_GT(all.lines.size(), 2u);
  int64_t sum = 0;
  for (const Seen::Line& line : all.lines) sum += line.amount;
  EXPECT_EQ(sum, figure);
  int64_t value = 0;
  ASSERT_EQ(tw_request_get_value(request_, &value), TW_OK);
  EXPECT_EQ(value, figure);
  EXPECT_EQ(all.lines.front().part, "+1001");
  EXPECT_EQ(all.lines.front().subject_name, "现金");
  EXPECT_EQ(all.lines.front().credence_date.size(), 10u);
  EXPECT_EQ(all.lines.front().group, TW_FALSE);

  Seen one;
  one.stop_after = 1;
  ASSERT_EQ(tw_dev_get_lines(dev_, connection_, request_, &OnLine, &one), TW_OK);
  ASSERT_EQ(one.lines.size(), 1u);
  ASSERT_EQ(tw_request_get_value(request_, &value), TW_OK);
  EXPECT_EQ(value, one.lines[0].amount);
  EXPECT_EQ(warnings_, std::vector<std::string>());
}

// Books whose money has a fifth decimal: each row's "exact_amount" is exact, a rounding row
// ("rounding") after a statement's lines carries what rounding its sum changed, and the exact
// amounts add up to the request's value, which is the figure; the rounded amounts do not.
TEST_F(CApiLinesTest, ExactAmountsAddUpToTheFigureOnBooksOfMoreDecimals) {
  tallyweave::testing::RunSqlite(
      books_,
      "UPDATE D2007CredenceItem SET lender_money = lender_money + 0.00006 WHERE "
      "lender_money <> 0");
  Ask("1001+1002", "期末", 1, 12);
  const int64_t figure = Figure();
  Seen all;
  ASSERT_EQ(tw_dev_get_lines(dev_, connection_, request_, &OnLine, &all), TW_OK);
  EXPECT_EQ(all.errors, std::vector<tw_status>());
  tallyweave::support::ExactDecimal exact;
  int64_t rounded = 0;
  int rounding_rows = 0;
  for (const Seen::Line& line : all.lines) {
    EXPECT_TRUE(exact.Add(line.exact_amount)) << line.exact_amount;
    rounded += line.amount;
    rounding_rows += line.rounding == TW_TRUE ? 1 : 0;
  }
  EXPECT_GT(rounding_rows, 0);
  char text[TALLYWEAVE_MONEY_TEXT_SIZE];
  ASSERT_EQ(tw_money_format(figure, text, sizeof text), TW_OK);
  EXPECT_EQ(tallyweave::support::PlainDecimalText(exact.Text()),
            tallyweave::support::PlainDecimalText(text));
  EXPECT_NE(rounded, figure);
  int64_t value = 0;
  ASSERT_EQ(tw_request_get_value(request_, &value), TW_OK);
  EXPECT_EQ(value, figure);
}

// A figure that ends in a warning has no lines; the warning is in the request and was shown.
TEST_F(CApiLinesTest, AWarningLeavesNoLinesAndIsInTheRequest) {
  ASSERT_EQ(tw_request_set_text(request_, "Sid", "9999"), TW_OK);
  Seen seen;
  // The status is still TW_OK: a warning is reported through the request's warning count and
  // failed flag, not through the return code.
  ASSERT_EQ(tw_dev_get_lines(dev_, connection_, request_, &OnLine, &seen), TW_OK);
  EXPECT_TRUE(seen.lines.empty());
  size_t count = 0;
  ASSERT_EQ(tw_request_get_warning_count(request_, &count), TW_OK);
  EXPECT_EQ(count, 1u);
  int16_t failed = 0;
  ASSERT_EQ(tw_request_get_failed(request_, &failed), TW_OK);
  EXPECT_EQ(failed, TW_TRUE);
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(CApiLinesTest, BadArgumentsGiveTheirCodes) {
  Seen seen;
  EXPECT_EQ(tw_dev_get_lines(nullptr, connection_, request_, &OnLine, &seen), TW_ERROR_NULL_HANDLE);
  EXPECT_EQ(tw_dev_get_lines(dev_, connection_, request_, nullptr, &seen), TW_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(tw_dev_get_lines(dev_, connection_, nullptr, &OnLine, &seen), TW_ERROR_NULL_HANDLE);
  EXPECT_TRUE(seen.lines.empty());

  // The request's own setters refuse unknown names and values out of range.
  EXPECT_EQ(tw_request_set_text(request_, "sid", "1001"), TW_ERROR_UNKNOWN_NAME);
  // 40000 is above 32767, the largest value of the 16-bit month.
  EXPECT_EQ(tw_request_set_int(request_, "M1", 40000), TW_ERROR_OUT_OF_RANGE);
  EXPECT_EQ(tw_request_set_bool(request_, "Sid", TW_TRUE), TW_ERROR_WRONG_KIND);

  // The line getters refuse names they do not know and getters of another kind.
  struct Probe {
    // The codes start as TW_OK, which none of the checks below expects, so a getter whose status
    // was not stored cannot pass unnoticed.
    tw_status unknown = TW_OK, wrong_text = TW_OK, wrong_money = TW_OK, wrong_bool = TW_OK;
    bool called = false;
  } probe;
  // A lambda without captures converts to the C function pointer, so its results travel through
  // context. It returns 1 after the first line because one line is enough for the four probes.
  const auto on_line = [](void* context, const tw_line_t* line) {
    Probe& p = *static_cast<Probe*>(context);
    const char* text = nullptr;
    int64_t money = 0;
    int16_t flag = 0;
    // "Amount" differs from the known "amount" only in its capital letter, which shows that names
    // are matched with their letter case.
    p.unknown = tw_line_get_text(line, "Amount", &text);
    p.wrong_text = tw_line_get_text(line, "amount", &text);
    p.wrong_money = tw_line_get_money(line, "part", &money);
    p.wrong_bool = tw_line_get_bool(line, "balance", &flag);
    p.called = true;
    return 1;
  };
  ASSERT_EQ(tw_request_set_text(request_, "Sid", "1001"), TW_OK);
  ASSERT_EQ(tw_dev_get_lines(dev_, connection_, request_, on_line, &probe), TW_OK);
  // Without a line the probes would keep their starting values, and the checks below would say
  // nothing about the getters.
  ASSERT_TRUE(probe.called);
  EXPECT_EQ(probe.unknown, TW_ERROR_UNKNOWN_NAME);
  EXPECT_EQ(probe.wrong_text, TW_ERROR_WRONG_KIND);
  EXPECT_EQ(probe.wrong_money, TW_ERROR_WRONG_KIND);
  EXPECT_EQ(probe.wrong_bool, TW_ERROR_WRONG_KIND);
}

}  // namespace
