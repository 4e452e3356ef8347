// The trial balance through the C interface: options set and read by name and refused as a
// request's are, every row read through the getters equal to the request objects' figures of its
// subject, the footer, and the calls that make no trial balance.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallyweave/tallyweave.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;

// Receives each message the library shows. The user_data pointer is the vector registered with
// tw_set_message_box, and push_back copies the text into a std::string, so nothing here depends on
// how long the message pointer stays valid.
void CollectWarning(void* user_data, const char* message) {
  static_cast<std::vector<std::string>*>(user_data)->push_back(message);
}

// Gives each test its own books database, connection, dev and trial balance, so options set by one
// test never reach the next. Messages shown by the library land in warnings_, which a test clears
// just before the call whose messages it wants to see.
class CApiTrialBalanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string books = dir_.File("books.db");
    tallyweave::testing::BuildSqliteDatabase(books, {"cabi_books.sql"});
    const std::string connection_string = "sqlite:" + books;
    ASSERT_EQ(tw_set_message_box(&CollectWarning, &warnings_), TW_OK);
    // Pins the current month to April, so a month option of 0 resolves to 4 whatever day the test
    // runs.
    ASSERT_EQ(tw_set_current_month(4), TW_OK);
    ASSERT_EQ(tw_connection_open(connection_string.c_str(), &connection_, nullptr), TW_OK);
    ASSERT_EQ(tw_dev_create(&dev_), TW_OK);
    const tw_variant iYear = tw_variant_integer(2007);
    const tw_variant sys_db = tw_variant_text("");
    const tw_variant acc_db = tw_variant_text(connection_string.c_str());
    // Differs from tw_dev_create above only by its capital C: that call makes the handle, this one
    // gives it the year 2007 and the databases to work on.
    ASSERT_EQ(tw_dev_Create(dev_, &iYear, &sys_db, &acc_db, nullptr, nullptr), TW_OK);
    ASSERT_EQ(tw_trial_balance_create(&tb_), TW_OK);
  }
  // Runs even when an ASSERT in SetUp stops it early; tb_ is then still null, which
  // tw_trial_balance_free accepts. The message box and the current month are set without a handle,
  // so they would outlast the fixture: the callback would keep a pointer to the destroyed
  // warnings_ if it were not cleared here.
  void TearDown() override {
    EXPECT_EQ(tw_trial_balance_free(tb_), TW_OK);
    EXPECT_EQ(tw_dev_release(dev_), TW_OK);
    tw_connection_close(connection_);
    tw_set_message_box(nullptr, nullptr);
    tw_set_current_month(0);
  }

  std::string RowText(size_t row, const char* name) {
    char buffer[256];
    EXPECT_EQ(tw_trial_balance_row_get_text(tb_, row, name, buffer, sizeof buffer, nullptr), TW_OK);
    return buffer;
  }
  // Money comes back as an integer in ten-thousandths, so 50.50 reads as 505000. The start value
  // of -1 keeps a getter that fails without writing from passing for a zero figure, and the name
  // is printed because callers loop over several fields.
  int64_t RowMoney(size_t row, size_t period, const char* name) {
    int64_t value = -1;
    EXPECT_EQ(tw_trial_balance_row_get_money(tb_, row, period, name, &value), TW_OK) << name;
    return value;
  }
  size_t Count(const char* name) {
    // Starts at SIZE_MAX so that a failed call cannot look like the count of 0 that some tests
    // expect.
    size_t count = SIZE_MAX;
    EXPECT_EQ(tw_trial_balance_get_count(tb_, name, &count), TW_OK);
    return count;
  }

  // The figure and warnings of one request alone, through a request object.
  int64_t Figure(const std::string& code, const char* rdt, int64_t M1, int64_t M2,
                 std::vector<std::string>* warnings) {
    tw_request_t* request = nullptr;
    EXPECT_EQ(tw_request_create(&request), TW_OK);
    EXPECT_EQ(tw_request_set_text(request, "Sid", code.c_str()), TW_OK);
    EXPECT_EQ(tw_request_set_text(request, "rdt", rdt), TW_OK);
    EXPECT_EQ(tw_request_set_int(request, "M1", M1), TW_OK);
    EXPECT_EQ(tw_request_set_int(request, "M2", M2), TW_OK);
    // Drops what earlier requests showed, so the loop below sees the warnings of this request
    // only.
    warnings_.clear();
    EXPECT_EQ(tw_dev_get_report_data(dev_, connection_, request), TW_OK);
    int64_t value = -1;
    EXPECT_EQ(tw_request_get_value(request, &value), TW_OK);
    // Adds each distinct warning once, in the order first seen. The caller passes the same vector
    // for all sixteen requests of a row and then compares it element by element with the row's own
    // list, so both the order and the removal of repeats matter.
    for (const std::string& warning : warnings_) {
      if (std::find(warnings->begin(), warnings->end(), warning) == warnings->end()) {
        warnings->push_back(warning);
      }
    }
    tw_request_free(request);
    return value;
  }

  tallyweave::testing::TempDir dir_;
  std::vector<std::string> warnings_;
  tw_connection_t* connection_ = nullptr;
  tw_dev_t* dev_ = nullptr;
  tw_trial_balance_t* tb_ = nullptr;
};

TEST_F(CApiTrialBalanceTest, OptionsAreSetAndReadByNameAndRefusedAsARequestsAre) {
  enum Kind { kText, kInt, kBool };
  struct Case {
    Kind kind;
    const char* name;
    const char* text;
    int64_t number;
    tw_status status;
  };
  // The cases run in order on one handle, and the getters after the loop read what the accepted
  // ones left behind. Refused values follow accepted ones on purpose: "week" after "quarter" and a
  // depth of -1 after 2 show that a refusal keeps the old value. The byte \xff can never occur in
  // UTF-8.
  const std::vector<Case> cases = {
      {kText, "Project", "P1", 0, TW_OK},
      {kText, "ForeignCur", "USD", 0, TW_OK},
      {kText, "columns", "quarter", 0, TW_OK},
      {kText, "columns", "week", 0, TW_ERROR_INVALID_ARGUMENT},
      {kText, "Department", "\xff", 0, TW_ERROR_INVALID_UTF8},
      {kText, "M1", "3", 0, TW_ERROR_WRONG_KIND},
      {kText, "Sid", "1001", 0, TW_ERROR_UNKNOWN_NAME},
      {kInt, "M1", nullptr, 2, TW_OK},
      {kInt, "YY", nullptr, 2007, TW_OK},
      {kInt, "M2", nullptr, 40000, TW_ERROR_OUT_OF_RANGE},
      {kInt, "depth", nullptr, 2, TW_OK},
      {kInt, "depth", nullptr, -1, TW_ERROR_OUT_OF_RANGE},
      {kInt, "nonzero", nullptr, 1, TW_ERROR_WRONG_KIND},
      {kBool, "nonzero", nullptr, 1, TW_OK},
      {kBool, "isQuantity", nullptr, 0, TW_OK},
      {kBool, "ties", nullptr, 1, TW_ERROR_WRONG_KIND},
      {kBool, "Project", nullptr, 1, TW_ERROR_WRONG_KIND},
      // A months text, read as --months reads it, sets M1 and M2.
      {kText, "months", " 4 - 9", 0, TW_OK},
      {kText, "months", "4-x", 0, TW_ERROR_INVALID_ARGUMENT},
      {kInt, "months", nullptr, 4, TW_ERROR_WRONG_KIND},
      {kInt, "M1", nullptr, 2, TW_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Computed for every case but used only by the kBool ones, whose numbers are 0 or 1; the 40000
    // of the M2 case would not fit in an int16_t.
    const int16_t flag = static_cast<int16_t>(c.number);
    // The kind picks the setter, not the option, which lets a case offer a known name to the wrong
    // setter and expect TW_ERROR_WRONG_KIND.
    const tw_status status = c.kind == kText  ? tw_trial_balance_set_text(tb_, c.name, c.text)
                             : c.kind == kInt ? tw_trial_balance_set_int(tb_, c.name, c.number)
                                              : tw_trial_balance_set_bool(tb_, c.name, flag);
    EXPECT_EQ(status, c.status);
  }
  char text[64];
  EXPECT_EQ(tw_trial_balance_get_text(tb_, "Project", text, sizeof text, nullptr), TW_OK);
  EXPECT_STREQ(text, "P1");
  EXPECT_EQ(tw_trial_balance_get_text(tb_, "columns", text, sizeof text, nullptr), TW_OK);
  EXPECT_STREQ(text, "quarter");
  int64_t number = 0;
  EXPECT_EQ(tw_trial_balance_get_int(tb_, "M1", &number), TW_OK);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(tw_trial_balance_get_int(tb_, "M2", &number), TW_OK);
  EXPECT_EQ(number, 9);  // from the months text; the refused values left it as it was
  // This text was never set as such. " 4 - 9" made M1 4 and M2 9, "4-x" changed nothing, and the
  // last case set M1 to 2, so the text is put together from the current pair as "2-9".
  EXPECT_EQ(tw_trial_balance_get_text(tb_, "months", text, sizeof text, nullptr), TW_OK);
  EXPECT_STREQ(text, "2-9");
  EXPECT_EQ(tw_trial_balance_get_int(tb_, "depth", &number), TW_OK);
  EXPECT_EQ(number, 2);
  int16_t flag = 0;
  EXPECT_EQ(tw_trial_balance_get_bool(tb_, "nonzero", &flag), TW_OK);
  EXPECT_EQ(flag, TW_TRUE);
  EXPECT_EQ(tw_trial_balance_set_text(nullptr, "Project", "P1"), TW_ERROR_NULL_HANDLE);
  EXPECT_EQ(tw_trial_balance_set_text(tb_, nullptr, "P1"), TW_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(tw_trial_balance_set_text(tb_, "Project", nullptr), TW_ERROR_NULL_ARGUMENT);
}

// Uses single requests as the reference: for each row, four months by four figures are asked for
// one at a time through Figure and must equal what the trial balance holds, warnings included.
TEST_F(CApiTrialBalanceTest, EveryRowReadThroughTheGettersIsTheFiguresOfItsSubject) {
  ASSERT_EQ(tw_trial_balance_set_int(tb_, "M1", 1), TW_OK);
  ASSERT_EQ(tw_trial_balance_set_int(tb_, "M2", 0), TW_OK);  // the current month, April
  ASSERT_EQ(tw_trial_balance_set_text(tb_, "columns", "month"), TW_OK);
  warnings_.clear();
  ASSERT_EQ(tw_dev_get_trial_balance(dev_, connection_, tb_), TW_OK);
  EXPECT_THAT(warnings_, ::testing::IsEmpty());  // nothing shown: the rows hold the warnings
  int64_t number = 0;
  // The call writes the resolved month back into the option: 0 was set, 4 is read.
  EXPECT_EQ(tw_trial_balance_get_int(tb_, "M2", &number), TW_OK);
  EXPECT_EQ(number, 4);
  EXPECT_EQ(tw_trial_balance_get_int(tb_, "YY", &number), TW_OK);
  EXPECT_EQ(number, 2007);
  // Months 1 to 4 with a column for each month give four periods. These two counts are ASSERTs
  // because the loops below index with the literal 7 and 4.
  ASSERT_EQ(Count("periods"), 4u);
  ASSERT_EQ(Count("rows"), 7u);

  // The two arrays run in parallel: types[t] is the rdt a request takes for the figure that a row
  // holds under fields[t].
  const char* const types[] = {"期初", "借方", "贷方", "期末"};
  const char* const fields[] = {"opening", "debit", "credit", "closing"};
  for (size_t row = 0; row < 7; ++row) {
    const std::string code = RowText(row, "code");
    SCOPED_TRACE(code);
    std::vector<std::string> alone;
    for (size_t period = 0; period < 4; ++period) {
      int64_t M1 = 0;
      int64_t M2 = 0;
      ASSERT_EQ(tw_trial_balance_period_get_int(tb_, period, "M1", &M1), TW_OK);
      ASSERT_EQ(tw_trial_balance_period_get_int(tb_, period, "M2", &M2), TW_OK);
      EXPECT_EQ(M1, static_cast<int64_t>(period) + 1);
      EXPECT_EQ(M2, M1);
      for (size_t t = 0; t < 4; ++t) {
        EXPECT_EQ(RowMoney(row, period, fields[t]), Figure(code, types[t], M1, M2, &alone))
            << fields[t] << " of month " << M1;
      }
    }
    size_t count = 0;
    ASSERT_EQ(tw_trial_balance_row_get_warning_count(tb_, row, &count), TW_OK);
    std::vector<std::string> got(count);
    for (size_t i = 0; i < count; ++i) {
      size_t needed = 0;
      // A null buffer of size 0 asks only for the length. The size returned includes the
      // terminating null, since a buffer of exactly that size is then enough.
      EXPECT_EQ(tw_trial_balance_row_get_warning(tb_, row, i, nullptr, 0, &needed),
                TW_ERROR_BUFFER_TOO_SMALL);
      std::vector<char> buffer(needed);
      ASSERT_EQ(tw_trial_balance_row_get_warning(tb_, row, i, buffer.data(), needed, nullptr),
                TW_OK);
      got[i] = buffer.data();
    }
    EXPECT_EQ(got, alone);
    int16_t failed = 0;
    ASSERT_EQ(tw_trial_balance_row_get_bool(tb_, row, "failed", &failed), TW_OK);
    // Only 9999 fails, yet its figures and warnings were compared above like those of any other
    // row.
    EXPECT_EQ(failed, code == "9999" ? TW_TRUE : TW_FALSE);
  }

  // The tree and the sides of the rows of 1001 and 100101.
  EXPECT_EQ(RowText(0, "code"), "1001");
  EXPECT_EQ(RowText(0, "side"), "借");
  EXPECT_EQ(RowText(1, "code"), "100101");
  EXPECT_EQ(RowText(1, "parent"), "1001");
  EXPECT_EQ(RowText(1, "name"), "现金-人民币");
  int64_t level = 0;
  EXPECT_EQ(tw_trial_balance_row_get_int(tb_, 1, "level", &level), TW_OK);
  EXPECT_EQ(level, 2);
  int16_t has_children = 0;
  EXPECT_EQ(tw_trial_balance_row_get_bool(tb_, 0, "has_children", &has_children), TW_OK);
  EXPECT_EQ(has_children, TW_TRUE);
  EXPECT_EQ(RowText(4, "code"), "2202");
  EXPECT_EQ(RowText(4, "side"), "贷");
  // 2202 is a credit-side subject, so its opening figure appears whole in the credit column and
  // the debit column stays 0.
  EXPECT_EQ(RowMoney(4, 0, "opening_credit"), RowMoney(4, 0, "opening"));
  EXPECT_EQ(RowMoney(4, 0, "opening_debit"), 0);

  // Every voucher balances: each month's totals tie, opening with 6000.00 a side.
  int16_t ties = 0;
  EXPECT_EQ(tw_trial_balance_get_bool(tb_, "ties", &ties), TW_OK);
  EXPECT_EQ(ties, TW_TRUE);
  EXPECT_EQ(Count("differences"), 0u);
  int64_t total = 0;
  EXPECT_EQ(tw_trial_balance_total_get_money(tb_, 0, "opening_debit", &total), TW_OK);
  EXPECT_EQ(total, 60000000);
  EXPECT_EQ(tw_trial_balance_total_get_money(tb_, 0, "opening_credit", &total), TW_OK);
  EXPECT_EQ(total, 60000000);
  // Periods count from 0, so index 3 is April.
  EXPECT_EQ(tw_trial_balance_total_get_money(tb_, 3, "debit", &total), TW_OK);
  EXPECT_EQ(total, 505000);  // April: 100101 debit 50.50
  int16_t failed = 0;
  EXPECT_EQ(tw_trial_balance_get_bool(tb_, "failed", &failed), TW_OK);
  EXPECT_EQ(failed, TW_TRUE);  // 9999's figures

  // Getters refuse what they do not know.
  int64_t money = 0;
  // Rows run from 0 to 6 and periods from 0 to 3, so 7 and 4 are the first indexes past the end.
  // "code" is a known field but a text, hence the wrong kind, while "balance" is no field at all.
  EXPECT_EQ(tw_trial_balance_row_get_money(tb_, 7, 0, "opening", &money), TW_ERROR_OUT_OF_RANGE);
  EXPECT_EQ(tw_trial_balance_row_get_money(tb_, 0, 4, "opening", &money), TW_ERROR_OUT_OF_RANGE);
  EXPECT_EQ(tw_trial_balance_row_get_money(tb_, 0, 0, "code", &money), TW_ERROR_WRONG_KIND);
  EXPECT_EQ(tw_trial_balance_row_get_money(tb_, 0, 0, "balance", &money), TW_ERROR_UNKNOWN_NAME);
  // A row has "opening", but the totals hold the opening by side only, as opening_debit and
  // opening_credit.
  EXPECT_EQ(tw_trial_balance_total_get_money(tb_, 0, "opening", &money), TW_ERROR_UNKNOWN_NAME);
  EXPECT_EQ(tw_trial_balance_total_get_money(tb_, 4, "debit", &money), TW_ERROR_OUT_OF_RANGE);
  EXPECT_EQ(tw_trial_balance_get_message(tb_, "differences", 0, nullptr, 0, nullptr),
            TW_ERROR_OUT_OF_RANGE);
  size_t count = 0;
  EXPECT_EQ(tw_trial_balance_get_count(tb_, "lines", &count), TW_ERROR_UNKNOWN_NAME);
}

TEST_F(CApiTrialBalanceTest, ACallThatMakesNoTrialBalanceSaysWhyAndLeavesNone) {
  // Succeeds first so that rows exist; the failing calls below must then empty the same handle,
  // not merely leave it unfilled.
  ASSERT_EQ(tw_dev_get_trial_balance(dev_, connection_, tb_), TW_OK);
  ASSERT_GT(Count("rows"), 0u);
  struct Case {
    const char* name;
    int64_t YY, M1, M2;
    tw_status status;
    const char* says;
  };
  // Each case sets all three options, so the backward months of the first do not reach the second,
  // where valid months 1 to 12 leave the year as the only reason to fail.
  const std::vector<Case> cases = {
      {"months backwards", 0, 5, 3, TW_ERROR_INVALID_ARGUMENT,
       "-2147024809 months 5-3: the first month is after the last"},
      {"a year without books", 2030, 1, 12, TW_ERROR_UNREADABLE_BOOKS, "year 2030 has no chart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tw_trial_balance_set_int(tb_, "YY", c.YY), TW_OK);
    ASSERT_EQ(tw_trial_balance_set_int(tb_, "M1", c.M1), TW_OK);
    ASSERT_EQ(tw_trial_balance_set_int(tb_, "M2", c.M2), TW_OK);
    EXPECT_EQ(tw_dev_get_trial_balance(dev_, connection_, tb_), c.status);
    char error[512];
    ASSERT_EQ(tw_trial_balance_get_error(tb_, error, sizeof error, nullptr), TW_OK);
    EXPECT_THAT(error, HasSubstr(c.says));
    EXPECT_EQ(Count("rows"), 0u);
    EXPECT_EQ(Count("periods"), 0u);
  }
  EXPECT_STREQ(tw_status_text(TW_ERROR_UNREADABLE_BOOKS), "the books lack what the call reads");
  EXPECT_EQ(tw_dev_get_trial_balance(dev_, connection_, nullptr), TW_ERROR_NULL_HANDLE);
  EXPECT_EQ(tw_dev_get_trial_balance(dev_, nullptr, tb_), TW_ERROR_NULL_HANDLE);

  // A live trial balance keeps the library in use; a released one is refused.
  tw_trial_balance_t* other = nullptr;
  ASSERT_EQ(tw_trial_balance_create(&other), TW_OK);
  EXPECT_EQ(tw_can_unload_now(), 0);
  ASSERT_EQ(tw_trial_balance_free(other), TW_OK);
  // The released pointer is passed again on purpose: the library must recognise it and answer
  // TW_ERROR_MISUSE, for a second free as well as for a setter.
  EXPECT_EQ(tw_trial_balance_free(other), TW_ERROR_MISUSE);
  EXPECT_EQ(tw_trial_balance_set_int(other, "M1", 1), TW_ERROR_MISUSE);
  EXPECT_EQ(tw_trial_balance_free(nullptr), TW_OK);
}

}  // namespace
