// The C interface of groups as a host sees it: this test links libtallyweave.so itself and calls
// only the tw_* functions. The group is two copies of the same fixture books, so that every group
// figure is a known multiple of one book's.
#include "tallyweave/tallyweave.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives a group of books through the C functions. The fixture builds two databases from one SQL
// script and adds them under the names 甲 and 乙; the tests then ask the group for reports, lines, a
// filled template and a trial balance. Because the books are equal, a sum over both is twice one
// book's figure and 甲 less 乙 is zero. Requests made through the fixture are kept in its list and
// freed at teardown, ahead of the group, while a handle a test creates itself has to be released
// in that test.
std::string Warning(const tw_request_t* request, size_t index) {
  char text[1024];
  EXPECT_EQ(tw_request_get_warning(request, index, text, sizeof text, nullptr), TW_OK);
  return text;
}

class CGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.db", "b.db"}) {
      tallyweave::testing::BuildSqliteDatabase(dir_.File(name), {"cabi_books.sql"});
    }
    ASSERT_EQ(tw_group_create(&group_), TW_OK);
    // The joined string is a temporary that lives until the end of this statement, so its pointer
    // is good only during the call.
    ASSERT_EQ(tw_group_add_books(group_, "甲", ("sqlite:" + dir_.File("a.db")).c_str()), TW_OK);
    ASSERT_EQ(tw_group_add_books(group_, "乙", ("sqlite:" + dir_.File("b.db")).c_str()), TW_OK);
    // Options have to be set before the group is opened; afterwards setting one is a misuse.
    ASSERT_EQ(tw_group_set_int(group_, "year", 2007), TW_OK);
  }

  void TearDown() override {
    for (tw_request_t* request : requests_) EXPECT_EQ(tw_request_free(request), TW_OK);
    // Teardown also runs after a failed SetUp, when the group may still be null; freeing null
    // gives TW_OK.
    EXPECT_EQ(tw_group_free(group_), TW_OK);
    EXPECT_EQ(tw_can_unload_now(), 1);  // every handle was released, the group's threads ended
  }

  // A request of 期末 of `sid`, months 1 to 4, read from `books`.
  tw_request_t* Request(const char* sid, const char* books) {
    tw_request_t* request = nullptr;
    EXPECT_EQ(tw_request_create(&request), TW_OK);
    EXPECT_EQ(tw_request_set_text(request, "Sid", sid), TW_OK);
    EXPECT_EQ(tw_request_set_text(request, "rdt", "期末"), TW_OK);
    EXPECT_EQ(tw_request_set_int(request, "M1", 1), TW_OK);
    EXPECT_EQ(tw_request_set_int(request, "M2", 4), TW_OK);
    // An empty Books stands for all the books of the group, a name for that one, and names joined
    // by + and - for their signed sum.
    EXPECT_EQ(tw_request_set_text(request, "Books", books), TW_OK);
    // The fixture takes ownership here, so a test must not free the request it gets back.
    requests_.push_back(request);
    return request;
  }

  // Figures are in ten-thousandths: 1250.75 reads as 12507500.
  static int64_t Value(const tw_request_t* request) {
    int64_t units = 0;
    EXPECT_EQ(tw_request_get_value(request, &units), TW_OK);
    return units;
  }

  tallyweave::testing::TempDir dir_;
  tw_group_t* group_ = nullptr;
  std::vector<tw_request_t*> requests_;
};

// 期末 1001 over months 1 to 4 is 1250.75 in each book.
TEST_F(CGroupTest, AReportReadsEachRequestFromItsBooks) {
  // 甲-乙+甲 names a book twice and comes to 1250.75 - 1250.75 + 1250.75, one book's figure.
  tw_request_t* list[] = {Request("1001", ""), Request("1001", "甲"), Request("1001", "甲-乙+甲"),
                          Request("1001", "丙")};
  // The unknown book 丙 fails its own request only: the call still gives TW_OK and the other three
  // get their figures.
  ASSERT_EQ(tw_group_get_report(group_, list, 4), TW_OK);
  EXPECT_EQ(Value(list[0]), 2 * 12507500);
  EXPECT_EQ(Value(list[1]), 12507500);
  EXPECT_EQ(Value(list[2]), 12507500);
  int16_t failed = TW_FALSE;
  ASSERT_EQ(tw_request_get_failed(list[3], &failed), TW_OK);
  EXPECT_EQ(failed, TW_TRUE);
  EXPECT_THAT(Warning(list[3], 0), HasSubstr("the group has no book \"丙\" (its books: 甲, 乙)"));
  // The expression reads back as it was written, not reduced to 甲.
  char books[32];
  ASSERT_EQ(tw_request_get_text(list[2], "Books", books, sizeof books, nullptr), TW_OK);
  EXPECT_STREQ(books, "甲-乙+甲");

  // One Dev reads one book: a request that names Books is refused, and none is touched.
  tw_dev_t* dev = nullptr;
  tw_connection_t* connection = nullptr;
  ASSERT_EQ(tw_dev_create(&dev), TW_OK);
  ASSERT_EQ(tw_connection_open(("sqlite:" + dir_.File("a.db")).c_str(), &connection, nullptr),
            TW_OK);
  tw_request_t* plain = Request("1001", "");
  // The plain request stands first, so a call that worked down the list before checking it would
  // have given it 1250.75 instead of the 0 expected below.
  tw_request_t* both[] = {plain, list[1]};
  EXPECT_EQ(tw_dev_get_report(dev, connection, both, 2), TW_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(Value(plain), 0);
  EXPECT_EQ(tw_dev_get_report_data(dev, connection, list[1]), TW_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tw_dev_release(dev), TW_OK);
  tw_connection_close(connection);
}

TEST_F(CGroupTest, OptionsAreSetByNameBeforeTheFirstCall) {
  EXPECT_EQ(tw_group_add_books(group_, "甲", "x.db"), TW_ERROR_INVALID_ARGUMENT);  // twice
  // A plus sign joins names in Books, so a book's name cannot hold one.
  EXPECT_EQ(tw_group_add_books(group_, "甲+乙", "x.db"), TW_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tw_group_add_books(group_, nullptr, "x.db"), TW_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(tw_group_set_int(group_, "jobs", 1), TW_OK);
  EXPECT_EQ(tw_group_set_int(group_, "year", 40000), TW_ERROR_OUT_OF_RANGE);
  // A known option given a value of another type is the wrong kind; a name that is no option at
  // all, as "colour" below, is unknown.
  EXPECT_EQ(tw_group_set_int(group_, "like", 1), TW_ERROR_WRONG_KIND);
  EXPECT_EQ(tw_group_set_text(group_, "brackets", "\""), TW_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tw_group_set_text(group_, "colour", "red"), TW_ERROR_UNKNOWN_NAME);
  // Opening ends the setup: from here on both adding a book and setting an option are refused.
  EXPECT_EQ(tw_group_open(group_, nullptr), TW_OK);
  EXPECT_EQ(tw_group_add_books(group_, "丙", "x.db"), TW_ERROR_MISUSE);
  EXPECT_EQ(tw_group_set_int(group_, "retries", 0), TW_ERROR_MISUSE);
  EXPECT_EQ(tw_group_free(nullptr), TW_OK);

  // A book that cannot be opened: the open names it, and a report fails as a whole.
  tw_group_t* broken = nullptr;
  ASSERT_EQ(tw_group_create(&broken), TW_OK);
  ASSERT_EQ(tw_group_add_books(broken, "甲", ("sqlite:" + dir_.File("a.db")).c_str()), TW_OK);
  // Nothing creates gone.db, yet adding it succeeds: the books are first reached by the open.
  ASSERT_EQ(tw_group_add_books(broken, "丁", ("sqlite:" + dir_.File("gone.db")).c_str()), TW_OK);
  char* error = nullptr;
  EXPECT_EQ(tw_group_open(broken, &error), TW_ERROR_CANNOT_OPEN);
  ASSERT_NE(error, nullptr);
  EXPECT_THAT(error, StartsWith("丁: cannot open the books "));
  // The error text belongs to the caller and is released with tw_free.
  tw_free(error);
  // The first request reads only 甲, which can be opened, and still fails, since the report needs
  // every book of the group open.
  tw_request_t* list[] = {Request("1001", "甲"), Request("1001", "")};
  EXPECT_EQ(tw_group_get_report(broken, list, 2), TW_ERROR_CANNOT_OPEN);
  EXPECT_THAT(Warning(list[0], 0), HasSubstr("丁: cannot open the books "));
  EXPECT_EQ(tw_group_free(broken), TW_OK);
}

// The lines of a group figure name their book; a subtracted book's are turned.
TEST_F(CGroupTest, LinesNameTheirBook) {
  struct Seen {
    std::vector<std::string> books;
    int64_t total = 0;
  } seen;
  const auto visit = [](void* context, const tw_line_t* line) {
    Seen& s = *static_cast<Seen*>(context);
    const char* book = nullptr;
    int64_t amount = 0;
    EXPECT_EQ(tw_line_get_text(line, "book", &book), TW_OK);
    EXPECT_EQ(tw_line_get_money(line, "amount", &amount), TW_OK);
    // A name is recorded only when it changes, so 乙+甲+乙 leaves three entries however many lines
    // each book has, provided the lines come book by book.
    if (s.books.empty() || s.books.back() != book) s.books.push_back(book);
    s.total += amount;
    return 0;
  };
  tw_request_t* request = Request("1001", "乙+甲+乙");
  ASSERT_EQ(tw_group_get_lines(group_, request, visit, &seen), TW_OK);
  EXPECT_THAT(seen.books, ElementsAre("乙", "甲", "乙"));
  EXPECT_EQ(seen.total, 3 * 12507500);
  EXPECT_EQ(Value(request), 3 * 12507500);

  // The visitor adds to what is already there, so the earlier total has to be cleared first.
  seen = Seen();
  ASSERT_EQ(tw_group_get_lines(group_, Request("1001", "甲-乙"), visit, &seen), TW_OK);
  EXPECT_EQ(seen.total, 0);
  // With a single request the unknown book is the call's own error, not a mark on the request as
  // in a report.
  EXPECT_EQ(tw_group_get_lines(group_, Request("1001", "丙"), visit, &seen),
            TW_ERROR_INVALID_ARGUMENT);
}

// A template filled on a group: each call from its Books, written with its lines without a Dev.
TEST_F(CGroupTest, ATemplateIsFilledOnTheGroupAndWrittenWithItsLines) {
  // Doubled quotes are CSV escapes. B1 reads 甲 alone, B2 both books, and B3 takes twice B1 from
  // B2: 25015000 - 2 * 12507500 = 0.
  const std::string text =
      "甲,\"=期末(\"\"1001\"\", Books=\"\"甲\"\")\"\r\n"
      "全部,\"=期末(\"\"1001\"\")\"\r\n"
      "差,\"=B2-B1*2\"\r\n";
  tw_template_t* tmpl = nullptr;
  ASSERT_EQ(tw_template_open_bytes("group.csv", text.data(), text.size(), &tmpl, nullptr), TW_OK);
  tw_request_t* first = Request("", "");
  ASSERT_EQ(tw_template_get_request(tmpl, 0, first), TW_OK);
  char books[16];
  ASSERT_EQ(tw_request_get_text(first, "Books", books, sizeof books, nullptr), TW_OK);
  EXPECT_STREQ(books, "甲");
  tw_fill_t* fill = nullptr;
  ASSERT_EQ(tw_fill_create(&fill), TW_OK);
  // The calls in the template name no months, so they take these.
  ASSERT_EQ(tw_fill_set_text(fill, "months", "1-4"), TW_OK);
  ASSERT_EQ(tw_fill_set_bool(fill, "with_lines", TW_TRUE), TW_OK);
  ASSERT_EQ(tw_template_fill_group(tmpl, fill, group_), TW_OK);
  int64_t units[3] = {};
  for (size_t row = 0; row < 3; ++row) {
    // Rows and columns count from 0, so column 1 is B.
    ASSERT_EQ(tw_fill_get_cell_figure(fill, row, 1, &units[row], nullptr), TW_OK);
  }
  EXPECT_EQ(units[0], 12507500);
  EXPECT_EQ(units[1], 2 * 12507500);
  EXPECT_EQ(units[2], 0);
  char* bytes = nullptr;
  size_t size = 0;
  // Null Dev and connection do here because the fill was made on a group; a fill made on a Dev
  // with "with_lines" set is refused without them.
  EXPECT_EQ(tw_fill_write_buffer(fill, nullptr, nullptr, "xlsx", &bytes, &size), TW_OK);
  EXPECT_GT(size, 0u);
  tw_free(bytes);
  EXPECT_EQ(tw_template_check_group(tmpl, fill, group_), TW_OK);
  EXPECT_EQ(tw_fill_free(fill), TW_OK);
  EXPECT_EQ(tw_template_free(tmpl), TW_OK);
}

TEST_F(CGroupTest, TheTrialBalanceAddsTheBooks) {
  tw_trial_balance_t* one = nullptr;
  tw_trial_balance_t* sum = nullptr;
  for (tw_trial_balance_t** tb : {&one, &sum}) {
    ASSERT_EQ(tw_trial_balance_create(tb), TW_OK);
    ASSERT_EQ(tw_trial_balance_set_int(*tb, "M1", 1), TW_OK);
    ASSERT_EQ(tw_trial_balance_set_int(*tb, "M2", 4), TW_OK);
  }
  // Only this one names a book; the other keeps Books unset and so covers both.
  ASSERT_EQ(tw_trial_balance_set_text(one, "Books", "甲"), TW_OK);
  ASSERT_EQ(tw_group_get_trial_balance(group_, one), TW_OK);
  ASSERT_EQ(tw_group_get_trial_balance(group_, sum), TW_OK);
  size_t rows = 0;
  ASSERT_EQ(tw_trial_balance_get_count(sum, "rows", &rows), TW_OK);
  // Without a row the loop below would pass having compared nothing.
  ASSERT_GT(rows, 0u);
  for (size_t row = 0; row < rows; ++row) {
    int64_t a = 0;
    int64_t b = 0;
    // Rows are paired by index, which holds because equal books give the same rows in the same
    // order.
    ASSERT_EQ(tw_trial_balance_row_get_money(one, row, 0, "closing", &a), TW_OK);
    ASSERT_EQ(tw_trial_balance_row_get_money(sum, row, 0, "closing", &b), TW_OK);
    EXPECT_EQ(b, 2 * a) << row;
  }
  ASSERT_EQ(tw_trial_balance_set_text(sum, "Books", "丙"), TW_OK);
  EXPECT_EQ(tw_group_get_trial_balance(group_, sum), TW_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tw_trial_balance_free(one), TW_OK);
  EXPECT_EQ(tw_trial_balance_free(sum), TW_OK);
}

}  // namespace
