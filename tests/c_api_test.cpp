// The C interface as a host sees it: this test links libtallyweave.so itself and calls only the
// tw_* functions (the books are made with the test helpers).
#include "tallyweave/tallyweave.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "books.h"
#include "private_postgres.h"
#include "test_support.h"

#if defined(TALLYWEAVE_WITH_POSTGRES)
#include <libpq-fe.h>
#endif

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Plays the host's message box. user_data must be the address of a live vector of strings; the
// text is copied into a new std::string, so the vector keeps its own copy after the callback
// returns.
void CollectWarning(void* user_data, const char* message) {
  static_cast<std::vector<std::string>*>(user_data)->push_back(message);
}

// One GetReportData call with every optional parameter given as a variable of the caller, so
// that what the library writes back can be read afterwards.
struct Call {
  // The defaults ask for the closing balance of subject 1001 over months 1 to 3, with YY 0 so that
  // the year comes from Create. Most tests change only the one field they are about.
  std::string sid = "1001";
  tw_ReportDataType rdt = TW_期末;
  int16_t M1 = 1;
  int16_t M2 = 3;
  int16_t YY = 0;
  // No test expects -1, so a figure of 0 read afterwards shows that the call really wrote it.
  int64_t result = -1;
  char sid_buffer[64] = {};

  // Passes the addresses of the members, so after the call rdt, M1, M2 and YY hold whatever the
  // library wrote. A second Run on the same Call therefore starts from those values, while the Sid
  // is copied afresh from sid. The ten nullptr arguments are the optional filters and flags left
  // out.
  tw_status Run(tw_dev_t* dev, tw_connection_t* connection) {
    // Copies at most 63 bytes into the 64-byte buffer, so the last byte keeps its zero and the
    // text stays terminated. The untrimmed sid is left alone for a later Run.
    std::strncpy(sid_buffer, sid.c_str(), sizeof sid_buffer - 1);
    return tw_dev_GetReportData(dev, connection, sid_buffer, sizeof sid_buffer, &rdt, &M1, &M2, &YY,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, &result);
  }
};

// Gives each test its own SQLite books in a temporary directory, one open connection and one Dev
// on the main thread. Create is not called here: a test that needs the year and the wildcard calls
// CreateBooks itself, since some tests look at the settings before or without it.
class CApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    books_ = dir_.File("books.db");
    tallyweave::testing::BuildSqliteDatabase(books_, {"cabi_books.sql"});
    connection_string_ = "sqlite:" + books_;
    // Registered before the connection and the Dev are made, so a warning raised while they are
    // set up would be collected too.
    ASSERT_EQ(tw_set_message_box(&CollectWarning, &warnings_), TW_OK);
    // Pins the current month to April, because months left out or out of range are replaced by it.
    // Without this the expected figures would depend on the day the test runs.
    ASSERT_EQ(tw_set_current_month(4), TW_OK);
    ASSERT_EQ(tw_connection_open(connection_string_.c_str(), &connection_, nullptr), TW_OK);
    ASSERT_EQ(tw_dev_create(&dev_), TW_OK);
  }

  // GoogleTest runs this even when SetUp or the test body failed, and some tests have already
  // released both handles and set the pointers to nullptr. That works because releasing a null Dev
  // returns TW_OK and closing a null connection does nothing.
  void TearDown() override {
    EXPECT_EQ(tw_dev_release(dev_), TW_OK);
    tw_connection_close(connection_);
    // The registered user_data points into this fixture or into a local of the test body, so both
    // callbacks must be taken out before the next test runs.
    tw_set_message_box(nullptr, nullptr);
    tw_set_process_events(nullptr, nullptr);
    tw_set_current_month(0);
  }

  // Create for the books' year with the optional arguments left out.
  tw_status CreateBooks(tw_dev_t* dev, int64_t year = 2007) {
    // The year given here is the one an evaluation takes when its YY is 0. It is a setting of the
    // calling thread, so it has to be made again after any Dev has been released on that thread.
    const tw_variant iYear = tw_variant_integer(year);
    const tw_variant sys_db = tw_variant_text("");
    const tw_variant acc_db = tw_variant_text(connection_string_.c_str());
    return tw_dev_Create(dev, &iYear, &sys_db, &acc_db, nullptr, nullptr);
  }

  tallyweave::testing::TempDir dir_;
  std::string books_;
  std::string connection_string_;
  // Warnings pile up over the whole test in the order they were shown; a test that expects an
  // exact list clears it between calls.
  std::vector<std::string> warnings_;
  // Null from the start, so that TearDown has something valid to pass on when SetUp stops at a
  // failed assertion.
  tw_connection_t* connection_ = nullptr;
  tw_dev_t* dev_ = nullptr;
};

// Closing balance of cash for January to March: opening 1000 plus 200.25 in January.
constexpr int64_t kCashClosingMarch = 12002500;
// Cash movement of April, posted to the sub-subject 100101: found only through the wildcard.
constexpr int64_t kCashMovementApril = 505000;

// The Sid, the months and the year are in-out parameters: the caller's variables must end up
// holding the values that were really used, not the ones passed in.
TEST_F(CApiTest, WritesTheTrimmedSidAndTheDefaultedYearAndMonthsBack) {
  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  Call call;
  call.sid = "  1001 ";
  call.M1 = 13;  // outside 1 to 12: the current month, with a warning
  call.M2 = 0;   // left out: the current month
  call.YY = 0;   // the year of Create
  call.rdt = TW_本月;
  ASSERT_EQ(call.Run(dev_, connection_), TW_OK);
  EXPECT_STREQ(call.sid_buffer, "1001");
  EXPECT_EQ(call.YY, 2007);
  EXPECT_EQ(call.M1, 4);
  EXPECT_EQ(call.M2, 4);
  // Figures are whole numbers of one ten-thousandth, so 505000 stands for 50.5000.
  EXPECT_EQ(call.result, kCashMovementApril);
  // Comparing the whole list also shows that M2 0 and YY 0, which count as left out, raise no
  // warning; only the month 13 does.
  EXPECT_EQ(warnings_, std::vector<std::string>{"-2147024809 M1 13 is not a month from 1 to 12: "
                                                "the current month, 4, is taken\r\n"
                                                "位置:GetReportData()"});
  // Cleared so that the empty list checked at the end speaks for the second call alone.
  warnings_.clear();

  // The counterpart: months already within 1 to 12 come back unchanged and without a warning, even
  // though the current month is 4.
  Call march;
  ASSERT_EQ(march.Run(dev_, connection_), TW_OK);
  EXPECT_EQ(march.result, kCashClosingMarch);
  EXPECT_EQ(march.M1, 1);
  EXPECT_EQ(march.M2, 3);
  EXPECT_TRUE(warnings_.empty());
}

// Create takes "'" and "#" (and NULL, the default "'"); any other delimiter is refused with
// TW_ERROR_INVALID_ARGUMENT and a warning, the other settings are made, and the figures keep the
// delimiter set before: no text of the delimiter reaches a statement.
TEST_F(CApiTest, CreateRefusesDelimitersThatAreNoDateLiteral) {
  const tw_variant iYear = tw_variant_integer(2007);
  const tw_variant sys_db = tw_variant_text("");
  const tw_variant acc_db = tw_variant_text(connection_string_.c_str());
  // NULL and the empty text are different cases: NULL selects the default and is accepted, while
  // "" is a delimiter that was given and is refused. The accepted entries come first, so each
  // refused one follows a delimiter that was validly set.
  const struct {
    const char* brackets;
    tw_status status;
  } cases[] = {
      {"'", TW_OK},
      {"#", TW_OK},
      {nullptr, TW_OK},
      {"", TW_ERROR_INVALID_ARGUMENT},
      {"''", TW_ERROR_INVALID_ARGUMENT},
      {"\"", TW_ERROR_INVALID_ARGUMENT},
      {"0 and (select count(*) from sqlite_master where name like 'sys%')>0 --",
       TW_ERROR_INVALID_ARGUMENT},
      {"0 or 1=1 --", TW_ERROR_INVALID_ARGUMENT},
      {"'; --", TW_ERROR_INVALID_ARGUMENT},
  };
  // One Dev runs through all the cases, so after a refused Create the figure is computed with the
  // delimiter left by an earlier case. It must still be 12002500.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brackets == nullptr ? "NULL" : c.brackets);
    warnings_.clear();
    EXPECT_EQ(tw_dev_Create(dev_, &iYear, &sys_db, &acc_db, "%", c.brackets), c.status);
    EXPECT_EQ(warnings_.size(), c.status == TW_OK ? 0u : 1u);
    Call march;
    ASSERT_EQ(march.Run(dev_, connection_), TW_OK);
    EXPECT_EQ(march.result, kCashClosingMarch);
    // The count has not moved since Create: a refusal is reported once, when it is made, and the
    // evaluation that follows adds nothing.
    EXPECT_EQ(warnings_.size(), c.status == TW_OK ? 0u : 1u);
  }
}

// Compares three ways of calling: all optional parameters NULL, the same values spelled out, and a
// wildcard that is explicitly empty. The first two must agree and the third must differ.
TEST_F(CApiTest, NullOptionalParametersTakeTheirDefaults) {
  ASSERT_EQ(CreateBooks(dev_), TW_OK);  // likeAllChr and DateBrackets left out: "%" and "'"
  // An array and not a literal, because the library writes the trimmed Sid back into this buffer.
  // Its size is 5: four characters and the terminating NUL.
  char sid[] = "1001";
  int64_t left_out = -1;
  ASSERT_EQ(tw_dev_GetReportData(dev_, connection_, sid, sizeof sid, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, &left_out),
            TW_OK);
  // rdt 本月, months of the current month (4), the Create year, no filters, money.
  EXPECT_EQ(left_out, kCashMovementApril);

  const tw_ReportDataType rdt = TW_本月;
  // The months and the year need variables of their own since they are written back. 4, 4 and 2007
  // are what the NULL pointers above stood for: the pinned current month and the year of Create.
  int16_t m1 = 4, m2 = 4, yy = 2007;
  const int16_t no = TW_FALSE;
  int64_t spelled_out = -1;
  ASSERT_EQ(tw_dev_GetReportData(dev_, connection_, sid, sizeof sid, &rdt, &m1, &m2, &yy, "", "",
                                 "", "", "", &no, &no, "", "", &no, &spelled_out),
            TW_OK);
  EXPECT_EQ(spelled_out, left_out);

  // An empty wildcard given explicitly is not the default: the sub-subject is no longer found.
  const tw_variant iYear = tw_variant_integer(2007), empty = tw_variant_empty();
  // Calling Create again on the same Dev replaces the wildcard, here with "". The empty variants
  // take the place of the two database texts.
  ASSERT_EQ(tw_dev_Create(dev_, &iYear, &empty, &empty, "", "'"), TW_OK);
  ASSERT_EQ(tw_dev_GetReportData(dev_, connection_, sid, sizeof sid, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, &left_out),
            TW_OK);
  // The April movement is posted to 100101, not to 1001 itself. Without a wildcard only 1001
  // matches, so the figure drops from 505000 to 0 with status TW_OK.
  EXPECT_EQ(left_out, 0);
  EXPECT_TRUE(warnings_.empty());
}

// There is no getter for the year that Create stored (AccYear is separate), so each conversion is
// observed through YY: a Call starts with 0 there and gets the stored year written back.
TEST_F(CApiTest, CreateTakesEveryVariantKind) {
  struct Case {
    tw_variant year;
    int16_t expected_year;  // as written back into YY
  };
  // The order matters: the null variant keeps the year of the case before it, so it must come
  // after one that set 2007. The empty variant comes last because it resets the year to 0.
  const Case cases[] = {
      {tw_variant_integer(2007), 2007},
      {tw_variant_double(2007.4), 2007},
      {tw_variant_text("2007"), 2007},
      {tw_variant_date(2007.0), 2007},  // a date converts through its serial number
      {tw_variant_null(), 2007},        // a null year keeps the previous one
      {tw_variant_empty(), 0},
  };
  for (const Case& c : cases) {
    const tw_variant text = tw_variant_text(connection_string_.c_str());
    ASSERT_EQ(tw_dev_Create(dev_, &c.year, &text, &text, nullptr, nullptr), TW_OK);
    Call call;
    ASSERT_EQ(call.Run(dev_, connection_), TW_OK);
    EXPECT_EQ(call.YY, c.expected_year) << "variant kind " << c.year.kind;
  }
}

// Settings belong to the thread and a Dev belongs to the thread that made it, while the connection
// is used from both threads here.
TEST_F(CApiTest, EachThreadKeepsItsOwnSettings) {
  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  // The main thread does nothing but wait in join while this runs, so dev_ and connection_ are not
  // used by two threads at once. A failed ASSERT leaves only this lambda, not the test.
  std::thread other([this] {
    // This thread's settings are fresh: year 0, whose tables do not exist, gives 0.
    tw_dev_t* dev = nullptr;
    ASSERT_EQ(tw_dev_create(&dev), TW_OK);
    tw_set_current_month(4);
    Call fresh;
    ASSERT_EQ(fresh.Run(dev, connection_), TW_OK);
    EXPECT_EQ(fresh.YY, 0);
    EXPECT_EQ(fresh.result, 0);

    // The main thread's Dev cannot be used, nor released, here.
    Call foreign;
    // The figure is set to 0 even when the call is refused; it started at -1.
    EXPECT_EQ(foreign.Run(dev_, connection_), TW_ERROR_WRONG_THREAD);
    EXPECT_EQ(foreign.result, 0);
    // The refusal leaves the Dev alive, which is why the main thread can still evaluate with it
    // below and release it in TearDown.
    EXPECT_EQ(tw_dev_release(dev_), TW_ERROR_WRONG_THREAD);

    ASSERT_EQ(CreateBooks(dev), TW_OK);
    Call own;
    ASSERT_EQ(own.Run(dev, connection_), TW_OK);
    EXPECT_EQ(own.result, kCashClosingMarch);
    EXPECT_EQ(tw_dev_release(dev), TW_OK);  // discards this thread's settings only
  });
  // Joined before the main thread evaluates, so the other thread's release has certainly happened
  // by the time the main settings are checked.
  other.join();

  Call call;
  ASSERT_EQ(call.Run(dev_, connection_), TW_OK);
  EXPECT_EQ(call.YY, 2007);
  EXPECT_EQ(call.result, kCashClosingMarch);
}

// The settings hang on the thread and not on the Dev that Create was called with. Releasing a
// second, never configured Dev wipes them, and the first Dev, still valid, then evaluates with
// year 0.
TEST_F(CApiTest, ReleasingAnyDevDiscardsTheThreadsSettings) {
  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  tw_dev_t* second = nullptr;
  ASSERT_EQ(tw_create_instance("Dev", &second), TW_OK);
  ASSERT_EQ(tw_dev_release(second), TW_OK);
  Call call;
  ASSERT_EQ(call.Run(dev_, connection_), TW_OK);
  EXPECT_EQ(call.YY, 0);
  EXPECT_EQ(call.result, 0);
}

// A Sid that cannot be evaluated is no error of the call: the status stays TW_OK, the figure is 0
// and the reason reaches the host only through the callback.
TEST_F(CApiTest, WarningsReachTheHostsCallback) {
  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  Call call;
  call.sid = "9999";  // no balance direction
  ASSERT_EQ(call.Run(dev_, connection_), TW_OK);
  ASSERT_EQ(warnings_.size(), 1u);
  // The warning ends with a second line that names the function it came from, separated by a
  // carriage return and line feed.
  EXPECT_THAT(warnings_[0], HasSubstr("\r\n位置:GetReportData()"));
  EXPECT_EQ(call.result, 0);
}

// The host's event callback runs once per evaluation and may release the very Dev and close the
// very connection that the evaluation is using.
TEST_F(CApiTest, EventCallbackMayReleaseTheObjectsInUse) {
  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  // Holds the addresses of the fixture's pointers, not copies of them, so that the callback can
  // null them and TearDown does not release the same handles twice.
  struct State {
    int turns = 0;
    tw_dev_t** dev;
    tw_connection_t** connection;
  } state{0, &dev_, &connection_};
  // Captures nothing, since only such a lambda converts to the plain function pointer the C
  // interface takes; everything it needs comes through user_data.
  auto on_events = [](void* user_data) {
    auto* s = static_cast<State*>(user_data);
    // Later turns are still counted but do nothing, so the release happens once and the count can
    // be checked afterwards.
    if (++s->turns > 1) return;
    EXPECT_EQ(tw_dev_release(*s->dev), TW_OK);
    tw_connection_close(*s->connection);
    *s->dev = nullptr;
    *s->connection = nullptr;
  };
  ASSERT_EQ(tw_set_process_events(on_events, &state), TW_OK);
  // The call gets copies of the handles, as a host would pass them, and these keep the old
  // addresses after the callback has nulled the fixture's pointers.
  tw_dev_t* dev = dev_;
  tw_connection_t* connection = connection_;
  Call call;
  EXPECT_EQ(call.Run(dev, connection), TW_OK);
  EXPECT_EQ(state.turns, 1);
  // The release discarded the thread's settings at once: the rest of the evaluation saw year 0.
  EXPECT_EQ(call.YY, 0);
  EXPECT_EQ(call.result, 0);
  // Both handles were released while in use, so this also shows that the finished evaluation holds
  // on to neither of them.
  EXPECT_EQ(tw_can_unload_now(), 1);
}

// Handles used after their release are refused by their status, without their freed memory
// being read (the sanitizer run would report the read). Nothing is allocated between a release
// and the calls that follow, so no newer handle can take the released address.
TEST_F(CApiTest, ReleasedAndClosedHandlesAreRefused) {
  tw_dev_t* released = nullptr;
  ASSERT_EQ(tw_dev_create(&released), TW_OK);
  ASSERT_EQ(tw_dev_release(released), TW_OK);
  ASSERT_EQ(CreateBooks(dev_), TW_OK);  // after the release, which discarded the settings
  // Opening and closing a further connection does not touch the thread's settings; the figure at
  // the end still comes from year 2007.
  tw_connection_t* closed = nullptr;
  ASSERT_EQ(tw_connection_open(connection_string_.c_str(), &closed, nullptr), TW_OK);
  tw_connection_close(closed);
  // The address of a local variable: readable memory that the library never handed out, so it must
  // be told from a real handle by the address alone.
  int never_handed_out = 0;
  auto* stranger = reinterpret_cast<tw_dev_t*>(&never_handed_out);

  const tw_variant year = tw_variant_integer(2007);
  int16_t number = 0;
  char buffer[8];
  // Each call is wrapped in a function so that it runs inside the loop below, after all the
  // handles have been prepared.
  struct Case {
    const char* what;
    std::function<tw_status()> call;
  };
  const Case cases[] = {
      {"second release", [&] { return tw_dev_release(released); }},
      {"property read", [&] { return tw_dev_get_AccYear(released, &number); }},
      {"property write", [&] { return tw_dev_set_MonthBegin(released, 3); }},
      {"password",
       [&] { return tw_dev_AccessDBPassword(released, buffer, sizeof buffer, nullptr); }},
      {"Create", [&] { return tw_dev_Create(released, &year, &year, &year, nullptr, nullptr); }},
      {"GetReportData on a released Dev",
       [&] {
         Call call;
         const tw_status status = call.Run(released, connection_);
         EXPECT_EQ(call.result, 0);
         return status;
       }},
      {"GetReportData on a closed connection",
       [&] {
         Call call;
         // The leading blank is the probe: an accepted call would trim it and write "1001" back,
         // so finding " 1001" shows that the buffer was left alone.
         call.sid = " 1001";
         const tw_status status = call.Run(dev_, closed);
         EXPECT_EQ(call.result, 0);
         EXPECT_STREQ(call.sid_buffer, " 1001");  // nothing written back
         return status;
       }},
      {"snapshot begun on a closed connection",
       [&] { return tw_connection_begin_snapshot(closed); }},
      {"snapshot ended on a closed connection", [&] { return tw_connection_end_snapshot(closed); }},
      {"a Dev the library never made", [&] { return tw_dev_release(stranger); }},
      {"a connection handle as a Dev",
       [&] { return tw_dev_get_AccYear(reinterpret_cast<tw_dev_t*>(connection_), &number); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), TW_ERROR_MISUSE) << c.what;
  EXPECT_STREQ(tw_status_text(TW_ERROR_MISUSE),
               "handle already released, or not made by the library");

  // Closing returns nothing and so cannot report misuse. What can be checked is that these calls
  // come back and that the live connection still gives the right figure.
  tw_connection_close(closed);  // a second close does nothing
  tw_connection_close(reinterpret_cast<tw_connection_t*>(&never_handed_out));
  Call call;  // the live handles still work
  ASSERT_EQ(call.Run(dev_, connection_), TW_OK);
  EXPECT_EQ(call.result, kCashClosingMarch);
  EXPECT_TRUE(warnings_.empty());
}

// Inside a snapshot a figure keeps the state of its begin while another connection posts (in WAL
// mode the writer commits at once, in rollback-journal mode it waits for the snapshot's end);
// begins nest; an end without its begin, and a NULL handle, are refused.
TEST_F(CApiTest, ASnapshotKeepsTheFiguresOfItsBegin) {
  // Create comes first, and the refusals are tried while no snapshot is open, so an end on the
  // live connection really has no begin.
  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  EXPECT_EQ(tw_connection_begin_snapshot(nullptr), TW_ERROR_NULL_HANDLE);
  EXPECT_EQ(tw_connection_end_snapshot(nullptr), TW_ERROR_NULL_HANDLE);
  EXPECT_EQ(tw_connection_end_snapshot(connection_), TW_ERROR_MISUSE);
  // Starts from a new Call each time so that nothing written back by one evaluation feeds the
  // next. It uses EXPECT because a fatal assertion needs a function returning void.
  const auto cash = [&] {
    Call call;
    EXPECT_EQ(call.Run(dev_, connection_), TW_OK);
    return call.result;
  };
  // Carried from one mode to the next, since both rounds post into the same books: 12002500 at
  // first, 12012500 after the rollback-journal round and 12022500 after the WAL round.
  int64_t expected = kCashClosingMarch;
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "WAL" : "rollback journal");
    // The journal mode has to be switched before the snapshot begins, because SQLite cannot change
    // to or from WAL while another connection is reading.
    tallyweave::testing::RunSqlite(books_,
                                   wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    ASSERT_EQ(tw_connection_begin_snapshot(connection_), TW_OK);
    // The second begin only nests: it takes two ends before newly posted lines become visible.
    ASSERT_EQ(tw_connection_begin_snapshot(connection_), TW_OK);
    // Needs its own thread. In rollback-journal mode the commit waits for the reader to finish,
    // and the reader is this very thread, which must go on to end the snapshot.
    std::thread writer([&] {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(books_.c_str(), &db), SQLITE_OK);
      // Makes the blocked writer retry for up to 30 seconds; without a timeout SQLite would give
      // up at once with SQLITE_BUSY and the line would never be posted.
      sqlite3_busy_timeout(db, 30000);
      // Posts 1 to the cash subject, which is 10000 in the units of the figures.
      EXPECT_EQ(sqlite3_exec(db,
                             "INSERT INTO D2007CredenceItem VALUES "
                             "(2, '1001', 1, 0, 0, 0, '', '', '', '', '')",
                             nullptr, nullptr, nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(db);
      sqlite3_close(db);
    });
    // In WAL mode the commit is waited for before reading, so an unchanged figure is owed to the
    // snapshot and not to a writer that was merely slow.
    if (wal) writer.join();
    EXPECT_EQ(cash(), expected);
    EXPECT_EQ(tw_connection_end_snapshot(connection_), TW_OK);
    EXPECT_EQ(cash(), expected);  // the outer begin still holds
    EXPECT_EQ(tw_connection_end_snapshot(connection_), TW_OK);
    // In rollback-journal mode the join has to come after the outer end. Joining earlier would
    // wait for a writer that is itself waiting for the snapshot.
    if (!wal) writer.join();
    expected += 10000;
    EXPECT_EQ(cash(), expected);
    // Two begins were answered by two ends, so the nesting is back at zero and a third end is
    // refused as at the start.
    EXPECT_EQ(tw_connection_end_snapshot(connection_), TW_ERROR_MISUSE);
  }
  EXPECT_TRUE(warnings_.empty());
}

// The properties are plain storage. They start at 0, return exactly what was written, and have no
// influence on the evaluation.
TEST_F(CApiTest, PropertiesStoreWhatIsWrittenAndNothingElse) {
  // Both start at -1 so that the zeros read next must have been written by the getters.
  int16_t number = -1;
  double date = -1;
  ASSERT_EQ(tw_dev_get_AccYear(dev_, &number), TW_OK);
  EXPECT_EQ(number, 0);
  ASSERT_EQ(tw_dev_get_MonthBegin(dev_, &number), TW_OK);
  EXPECT_EQ(number, 0);
  ASSERT_EQ(tw_dev_get_MonthEnd(dev_, &number), TW_OK);
  EXPECT_EQ(number, 0);
  ASSERT_EQ(tw_dev_get_DateBegin(dev_, &date), TW_OK);
  EXPECT_EQ(date, 0.0);
  ASSERT_EQ(tw_dev_get_DateEnd(dev_, &date), TW_OK);
  EXPECT_EQ(date, 0.0);

  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  ASSERT_EQ(tw_dev_set_AccYear(dev_, 2010), TW_OK);
  ASSERT_EQ(tw_dev_set_MonthBegin(dev_, 2), TW_OK);
  ASSERT_EQ(tw_dev_set_MonthEnd(dev_, 11), TW_OK);
  // The half shows that a date keeps its fraction, the time of day, and is not cut to whole days.
  ASSERT_EQ(tw_dev_set_DateBegin(dev_, 39083.5), TW_OK);
  ASSERT_EQ(tw_dev_set_DateEnd(dev_, 39447.0), TW_OK);
  ASSERT_EQ(tw_dev_get_AccYear(dev_, &number), TW_OK);
  EXPECT_EQ(number, 2010);
  ASSERT_EQ(tw_dev_get_MonthBegin(dev_, &number), TW_OK);
  EXPECT_EQ(number, 2);
  ASSERT_EQ(tw_dev_get_MonthEnd(dev_, &number), TW_OK);
  EXPECT_EQ(number, 11);
  ASSERT_EQ(tw_dev_get_DateBegin(dev_, &date), TW_OK);
  EXPECT_EQ(date, 39083.5);
  ASSERT_EQ(tw_dev_get_DateEnd(dev_, &date), TW_OK);
  EXPECT_EQ(date, 39447.0);

  // YY 0 takes the year that Create stored, 2007, although the AccYear property now says 2010.
  Call call;  // AccYear did not move the year of Create
  ASSERT_EQ(call.Run(dev_, connection_), TW_OK);
  EXPECT_EQ(call.YY, 2007);
}

TEST_F(CApiTest, AccessDBPasswordIsCopiedIntoTheCallersBuffer) {
  // Nine visible characters, four blanks and seven tabs make 20. The trailing white space is there
  // on purpose: it has to come back untrimmed.
  const std::string password = std::string("1abcdefgh") + "    " + std::string(7, '\t');
  ASSERT_EQ(password.size(), 20u);
  ::setenv("TALLYWEAVE_ACCESS_DB_PASSWORD", password.c_str(), 1);
  // Exactly large enough: 20 characters and the NUL. One byte less is tried below and must be
  // refused.
  char buffer[21];
  size_t needed = 0;
  EXPECT_EQ(tw_dev_AccessDBPassword(dev_, buffer, sizeof buffer, &needed), TW_OK);
  EXPECT_EQ(std::string(buffer), password);
  // The reported size counts the NUL, so a buffer of exactly that size is enough. The refused call
  // below reports the same number, which is how a caller learns what to allocate.
  EXPECT_EQ(needed, 21u);
  EXPECT_EQ(tw_dev_AccessDBPassword(dev_, buffer, 20, &needed), TW_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 21u);
  EXPECT_STREQ(buffer, "");  // nothing of the secret is left half-copied
  ::unsetenv("TALLYWEAVE_ACCESS_DB_PASSWORD");
  // With the variable unset the call still succeeds and gives an empty text. The pointer for the
  // needed size may be left out.
  EXPECT_EQ(tw_dev_AccessDBPassword(dev_, buffer, sizeof buffer, nullptr), TW_OK);
  EXPECT_STREQ(buffer, "");
}

// The host opens and closes the SQLite handle itself, and the library only borrows it. Wrapping
// must change neither how the host's own statements behave nor who closes the handle.
TEST_F(CApiTest, WrappedSqliteHandleStaysTheHosts) {
  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  sqlite3* db = nullptr;
  // Opened read-only, so the evaluation over this handle has to manage without writing to the
  // books.
  ASSERT_EQ(sqlite3_open_v2(books_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The host's own statements keep SQLite's sum(), whose result over REAL money is REAL.
  const auto host_sum_type = [db] {
    // Stays empty if the statement fails, and then the comparison with "real" fails as well, so
    // the ignored return value of sqlite3_exec hides nothing.
    std::string type;
    sqlite3_exec(
        db, "select typeof(sum(lender_money)) from D2007CredenceItem",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
          // Zero tells sqlite3_exec to go on; any other value would abort the statement.
          return 0;
        },
        &type, nullptr);
    return type;
  };
  // The baseline, taken before the library has seen the handle. The same question is put again
  // while it is wrapped and after the wrapper is closed.
  ASSERT_EQ(host_sum_type(), "real");
  tw_connection_t* wrapped = nullptr;
  ASSERT_EQ(tw_connection_wrap_sqlite(db, &wrapped, nullptr), TW_OK);
  Call call;
  ASSERT_EQ(call.Run(dev_, wrapped), TW_OK);
  EXPECT_EQ(call.result, kCashClosingMarch);
  EXPECT_EQ(host_sum_type(), "real") << "while wrapped";
  tw_connection_close(wrapped);
  EXPECT_EQ(host_sum_type(), "real") << "after tw_connection_close";
  // Closing the wrapper must not have closed the host's handle: it still runs a statement.
  EXPECT_EQ(sqlite3_exec(db, "select count(*) from D2007Subject", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // sqlite3_close returns SQLITE_BUSY while a prepared statement is left unfinalized, so SQLITE_OK
  // here is the proof.
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);  // nothing of the library's is left open on it
}

#if defined(TALLYWEAVE_WITH_POSTGRES)
// The PostgreSQL counterpart of the test above, extended by a snapshot. Besides the handle itself,
// its transaction state has to be handed back as it was found.
TEST_F(CApiTest, WrappedPostgresHandleStaysTheHosts) {
  if (std::getenv("TALLYWEAVE_TEST_PG") == nullptr) {
    GTEST_SKIP() << "TALLYWEAVE_TEST_PG names no PostgreSQL test server";
  }
  const auto books =
      tallyweave::testing::MakeBooks(tallyweave::testing::Backend::kPostgres, {"cabi_books.sql"});
  const std::string conninfo = books->connection_string();
  // The host's own connection, made apart from the books object. The test must finish it itself,
  // because closing the wrapper does not.
  PGconn* pg = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
  tw_connection_t* wrapped = nullptr;
  ASSERT_EQ(tw_connection_wrap_postgres(pg, &wrapped, nullptr), TW_OK);
  const tw_variant iYear = tw_variant_integer(2007);
  const tw_variant acc_db = tw_variant_text(conninfo.c_str());
  ASSERT_EQ(tw_dev_Create(dev_, &iYear, &acc_db, &acc_db, nullptr, nullptr), TW_OK);
  Call call;
  ASSERT_EQ(call.Run(dev_, wrapped), TW_OK);
  EXPECT_EQ(call.result, kCashClosingMarch);
  // A snapshot on the host's idle connection: a line posted meanwhile is not read until its end,
  // and the end leaves the host's connection idle.
  ASSERT_EQ(tw_connection_begin_snapshot(wrapped), TW_OK);
  books->Run("INSERT INTO D2007CredenceItem VALUES (2, '1001', 1, 0, 0, 0, '', '', '', '', '')");
  // The same Call is run again, so the months 1 and 3 and the year written back by the first run
  // are now passed explicitly; they ask for the same figure.
  ASSERT_EQ(call.Run(dev_, wrapped), TW_OK);
  EXPECT_EQ(call.result, kCashClosingMarch);
  EXPECT_EQ(tw_connection_end_snapshot(wrapped), TW_OK);
  // PQTRANS_IDLE means that no transaction block is open, so the host can begin one of its own.
  EXPECT_EQ(PQtransactionStatus(pg), PQTRANS_IDLE);
  ASSERT_EQ(call.Run(dev_, wrapped), TW_OK);
  EXPECT_EQ(call.result, kCashClosingMarch + 10000);
  tw_connection_close(wrapped);
  EXPECT_EQ(PQstatus(pg), CONNECTION_OK);
  // A round trip to the server, because PQstatus alone reports only what the client last knew of
  // the connection.
  PGresult* still_open = PQexec(pg, "select 1");
  EXPECT_EQ(PQresultStatus(still_open), PGRES_TUPLES_OK);
  PQclear(still_open);
  PQfinish(pg);
  EXPECT_TRUE(warnings_.empty());
}
#endif

// Every refusal has to come before any work: the figure becomes 0, but the Sid, the months and the
// year stay as the caller passed them.
TEST_F(CApiTest, BadArgumentsGiveTheirCodesAndWriteNothing) {
  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  const tw_ReportDataType rdt = TW_期末;
  // Month 13 is the probe. An evaluation would replace it by 4 and raise a warning, so a month
  // still at 13 and an empty warning list show that none took place.
  int16_t m1 = 13, m2 = 13, yy = 0;
  struct Case {
    const char* what;
    std::function<tw_status(char* sid, size_t size, int64_t* result)> call;
    tw_status expected;
  };
  // Builds the call for one case. The handles and texts are captured by value since the parameters
  // are gone when the returned lambda runs; the months and the year are captured by reference so
  // that the loop can reset and inspect them.
  auto get = [&](tw_dev_t* dev, tw_connection_t* connection, const char* project, const char* dx1) {
    return [=, &m1, &m2, &yy](char* sid, size_t size, int64_t* result) {
      return tw_dev_GetReportData(dev, connection, sid, size, &rdt, &m1, &m2, &yy, project, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, dx1, nullptr,
                                  nullptr, result);
    };
  };
  // The last two entries cover different faults in UTF-8: the byte 0xff, which can never occur in
  // it, and a three-byte character of which only two bytes are present.
  const Case cases[] = {
      {"no Dev", get(nullptr, connection_, nullptr, nullptr), TW_ERROR_NULL_HANDLE},
      {"no connection", get(dev_, nullptr, nullptr, nullptr), TW_ERROR_NULL_HANDLE},
      {"no Sid",
       [&](char*, size_t size, int64_t* result) {
         return get(dev_, connection_, nullptr, nullptr)(nullptr, size, result);
       },
       TW_ERROR_NULL_ARGUMENT},
      {"Sid without its NUL",
       [&](char* sid, size_t, int64_t* result) {
         // The Sid "  1001 " has seven characters, and seven is passed as the buffer size, so the
         // NUL lies just outside of what the library may read.
         return get(dev_, connection_, nullptr, nullptr)(sid, std::strlen(sid), result);
       },
       TW_ERROR_BUFFER_TOO_SMALL},
      {"empty Sid buffer",
       [&](char* sid, size_t, int64_t* result) {
         return get(dev_, connection_, nullptr, nullptr)(sid, 0, result);
       },
       TW_ERROR_BUFFER_TOO_SMALL},
      {"project not UTF-8", get(dev_, connection_, "P\xff", nullptr), TW_ERROR_INVALID_UTF8},
      {"date cut inside a character", get(dev_, connection_, nullptr, "2007-\xe5\xb9"),
       TW_ERROR_INVALID_UTF8},
  };
  for (const Case& c : cases) {
    char sid[16] = "  1001 ";
    int64_t result = 77;
    // Set again for each case, so that a value changed by one call cannot be mistaken for the work
    // of the next.
    m1 = m2 = 13;
    yy = 0;
    EXPECT_EQ(c.call(sid, sizeof sid, &result), c.expected) << c.what;
    EXPECT_EQ(result, 0) << c.what;
    EXPECT_STREQ(sid, "  1001 ") << c.what;
    EXPECT_EQ(m1, 13) << c.what;
    EXPECT_EQ(yy, 0) << c.what;
  }

  // Apart from the table because the fault is in the Sid itself, while the loop always passes a
  // valid one. 0x80 is a continuation byte with no lead byte before it.
  char bad_sid[] = "10\x80";
  int64_t result = 77;
  EXPECT_EQ(get(dev_, connection_, nullptr, nullptr)(bad_sid, sizeof bad_sid, &result),
            TW_ERROR_INVALID_UTF8);
  char sid[] = "1001";
  // Without a place for the figure the call is refused, although every other argument left out
  // here has a default.
  EXPECT_EQ(tw_dev_GetReportData(dev_, connection_, sid, sizeof sid, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr),
            TW_ERROR_NULL_ARGUMENT);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(CApiTest, BadArgumentsOutsideGetReportData) {
  const tw_variant year = tw_variant_integer(2007);
  // 0xc3 announces a two-byte character, but the parenthesis after it is no continuation byte.
  const tw_variant bad_text = tw_variant_text("\xc3(");
  const tw_variant no_text = tw_variant_text(nullptr);
  // Starts as a valid variant so that all its other fields are set, and then gets a kind that the
  // library does not know.
  tw_variant unknown_kind = tw_variant_empty();
  unknown_kind.kind = 99;
  int16_t number = 0;
  // Too small on purpose: -12345 is written "-1.2345", which needs eight bytes with its NUL.
  char buffer[4];
  tw_connection_t* connection = nullptr;
  tw_dev_t* dev = nullptr;
  struct Case {
    const char* what;
    tw_status status;
    tw_status expected;
  };
  // The calls run while this table is being filled, one after the other; the loop below only
  // compares the collected statuses.
  const Case cases[] = {
      {"Create on no Dev", tw_dev_Create(nullptr, &year, &year, &year, nullptr, nullptr),
       TW_ERROR_NULL_HANDLE},
      {"Create without a year", tw_dev_Create(dev_, nullptr, &year, &year, nullptr, nullptr),
       TW_ERROR_NULL_ARGUMENT},
      {"Create with bad text", tw_dev_Create(dev_, &year, &bad_text, &year, nullptr, nullptr),
       TW_ERROR_INVALID_UTF8},
      {"Create with NULL text", tw_dev_Create(dev_, &year, &year, &no_text, nullptr, nullptr),
       TW_ERROR_NULL_ARGUMENT},
      {"Create with an unknown kind",
       tw_dev_Create(dev_, &unknown_kind, &year, &year, nullptr, nullptr),
       TW_ERROR_INVALID_ARGUMENT},
      {"Create with a bad wildcard", tw_dev_Create(dev_, &year, &year, &year, "\x80", nullptr),
       TW_ERROR_INVALID_UTF8},
      {"property of no Dev", tw_dev_get_AccYear(nullptr, &number), TW_ERROR_NULL_HANDLE},
      {"property into NULL", tw_dev_get_MonthEnd(dev_, nullptr), TW_ERROR_NULL_ARGUMENT},
      {"property write on no Dev", tw_dev_set_MonthBegin(nullptr, 1), TW_ERROR_NULL_HANDLE},
      {"password of no Dev", tw_dev_AccessDBPassword(nullptr, buffer, sizeof buffer, nullptr),
       TW_ERROR_NULL_HANDLE},
      {"money into a small buffer", tw_money_format(-12345, buffer, sizeof buffer),
       TW_ERROR_BUFFER_TOO_SMALL},
      {"open bad UTF-8", tw_connection_open("sqlite:\xff", &connection, nullptr),
       TW_ERROR_INVALID_UTF8},
      {"open without out", tw_connection_open("sqlite:x", nullptr, nullptr),
       TW_ERROR_NULL_ARGUMENT},
      {"wrap no handle", tw_connection_wrap_sqlite(nullptr, &connection, nullptr),
       TW_ERROR_NULL_HANDLE},
      {"wrap no PGconn", tw_connection_wrap_postgres(nullptr, &connection, nullptr),
       TW_ERROR_NULL_HANDLE},
      {"create into NULL", tw_dev_create(nullptr), TW_ERROR_NULL_ARGUMENT},
      {"factory without a name", tw_create_instance(nullptr, &dev), TW_ERROR_NULL_ARGUMENT},
      {"month 13", tw_set_current_month(13), TW_ERROR_INVALID_ARGUMENT},
      {"month -1", tw_set_current_month(-1), TW_ERROR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // All failed calls that were given these variables left them null, so a host cannot pick up a
  // half-made handle.
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(dev, nullptr);
  // Null is accepted by both, so a host can clean up without checking first; TearDown relies on
  // it.
  EXPECT_EQ(tw_dev_release(nullptr), TW_OK);
  tw_connection_close(nullptr);
}

// The directory does not exist, so SQLite can neither open nor create the file. The caller gets a
// status and, if it asked for one, a text with the reason.
TEST_F(CApiTest, OpenFailureHandsBackTheReason) {
  const std::string missing = "sqlite:" + dir_.File("no/such/books.db");
  tw_connection_t* connection = nullptr;
  char* error = nullptr;
  EXPECT_EQ(tw_connection_open(missing.c_str(), &connection, &error), TW_ERROR_CANNOT_OPEN);
  EXPECT_EQ(connection, nullptr);
  ASSERT_NE(error, nullptr);
  // The text begins with the error number and a blank, in the same form as the warnings.
  EXPECT_THAT(std::string(error), StartsWith("-2147467259 "));
  // The error text belongs to the caller and goes back through tw_free, because the library
  // allocated it.
  tw_free(error);
  // The reason is optional: with nullptr in its place the status alone reports the failure.
  EXPECT_EQ(tw_connection_open(missing.c_str(), &connection, nullptr), TW_ERROR_CANNOT_OPEN);
}

TEST(CApiServer, ClassFactoryKnowsDevByNameAndClassId) {
  struct Case {
    const char* name;
    tw_status expected;
  };
  // A class id is accepted with or without braces and in either letter case, but the short name is
  // compared exactly, so "dev" is unknown. The id ending in 11 differs from the right one in its
  // last digit only.
  const Case cases[] = {
      {"Dev", TW_OK},
      {TALLYWEAVE_PROGID, TW_OK},
      {TALLYWEAVE_CLSID_DEV, TW_OK},
      {"{5d6c0e1a-8f3b-4b7e-9a21-3c4d7e8f9a10}", TW_OK},
      {"5D6C0E1A-8F3B-4B7E-9A21-3C4D7E8F9A10", TW_OK},
      {"dev", TW_ERROR_UNKNOWN_CLASS},
      {"", TW_ERROR_UNKNOWN_CLASS},
      {"{5D6C0E1A-8F3B-4B7E-9A21-3C4D7E8F9A11}", TW_ERROR_UNKNOWN_CLASS},
      {"clsFinance", TW_ERROR_UNKNOWN_CLASS},
  };
  for (const Case& c : cases) {
    tw_dev_t* dev = nullptr;
    EXPECT_EQ(tw_create_instance(c.name, &dev), c.expected) << c.name;
    EXPECT_EQ(dev != nullptr, c.expected == TW_OK) << c.name;
    // Serves the refused names as well: dev is null for them and releasing null returns TW_OK.
    EXPECT_EQ(tw_dev_release(dev), TW_OK);
  }
}

// Does without the fixture, whose Dev and connection would be alive throughout and keep the
// library from ever being unloadable.
TEST(CApiServer, CanUnloadOnlyWhenNoHandleIsAlive) {
  tallyweave::testing::TempDir dir;
  const std::string books = dir.File("books.db");
  tallyweave::testing::BuildSqliteDatabase(books, {"cabi_books.sql"});

  // Counts on every earlier test in this process having released its handles, so a handle leaked
  // elsewhere can show up here.
  EXPECT_EQ(tw_can_unload_now(), 1);
  tw_dev_t* dev = nullptr;
  ASSERT_EQ(tw_create_instance("Dev", &dev), TW_OK);
  EXPECT_EQ(tw_can_unload_now(), 0);
  tw_connection_t* connection = nullptr;
  // A bare path, without the "sqlite:" prefix that the fixture uses, is accepted too.
  ASSERT_EQ(tw_connection_open(books.c_str(), &connection, nullptr), TW_OK);
  EXPECT_EQ(tw_dev_release(dev), TW_OK);
  EXPECT_EQ(tw_can_unload_now(), 0);  // the connection is still open
  tw_connection_close(connection);
  EXPECT_EQ(tw_can_unload_now(), 1);

  // A failed open leaves nothing alive.
  EXPECT_EQ(tw_connection_open(dir.File("missing/x.db").c_str(), &connection, nullptr),
            TW_ERROR_CANNOT_OPEN);
  EXPECT_EQ(tw_can_unload_now(), 1);
}

TEST(CApiServer, VersionAndMoneyText) {
  EXPECT_STREQ(tw_version(), "1.0.0");
  EXPECT_EQ(tw_version_number(), 10000);
  struct Case {
    int64_t units;
    const char* text;
  };
  // Money has four decimals, so -5 needs leading zeros and a sign: "-0.0005". INT64_MIN is
  // included because it has no positive counterpart in 64 bits, so negating it first would
  // overflow.
  const Case cases[] = {
      {0, "0.0000"},
      {12345, "1.2345"},
      {-5, "-0.0005"},
      {12002500, "1200.2500"},
      {INT64_MIN, "-922337203685477.5808"},
      {INT64_MAX, "922337203685477.5807"},
  };
  for (const Case& c : cases) {
    // Has to hold the longest text, that of INT64_MIN: 21 characters and the NUL.
    char buffer[TALLYWEAVE_MONEY_TEXT_SIZE];
    ASSERT_EQ(tw_money_format(c.units, buffer, sizeof buffer), TW_OK);
    EXPECT_STREQ(buffer, c.text);
    // Tries the boundary: "1.2345" fits in 7 bytes, and with 6 it is refused, since the NUL must
    // fit as well.
    const size_t exact = std::strlen(c.text) + 1;
    EXPECT_EQ(tw_money_format(c.units, buffer, exact), TW_OK);
    EXPECT_EQ(tw_money_format(c.units, buffer, exact - 1), TW_ERROR_BUFFER_TOO_SMALL);
  }
  EXPECT_STREQ(tw_status_text(TW_ERROR_INVALID_UTF8), "text is not valid UTF-8");
}

// ---- Request objects and the whole-report call ----

// A request object that frees itself.
struct RequestHandle {
  RequestHandle() { EXPECT_EQ(tw_request_create(&request), TW_OK); }
  // Expects TW_OK, so a test must not free this request by hand: the second free would return
  // TW_ERROR_MISUSE and fail here.
  ~RequestHandle() { EXPECT_EQ(tw_request_free(request), TW_OK); }
  // A copy would free the same request a second time in its destructor.
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  tw_request_t* request = nullptr;
};

// What a call left in a request object.
struct Answer {
  int64_t value = -1;
  std::string Sid;
  int64_t YY = -1, M1 = -1, M2 = -1;
  std::vector<std::string> warnings;
  bool failed = false;
};

// Reads a text in two steps. A null buffer of size 0 is always too small, but it yields the needed
// size; then the text is fetched into a string of that size. For "1001" the size is 5 with the
// NUL, and the last resize cuts it back to 4. The name must be that of a text parameter.
std::string TextOf(const tw_request_t* request, const char* name) {
  size_t needed = 0;
  EXPECT_EQ(tw_request_get_text(request, name, nullptr, 0, &needed), TW_ERROR_BUFFER_TOO_SMALL);
  std::string text(needed, '\0');
  EXPECT_EQ(tw_request_get_text(request, name, text.data(), text.size(), nullptr), TW_OK);
  text.resize(needed - 1);
  return text;
}

// Gathers all that a report leaves in a request into one value, so that it can be compared field
// by field with a call made another way. It only reads, so it can be repeated on the same request.
Answer AnswerOf(const tw_request_t* request) {
  Answer answer;
  EXPECT_EQ(tw_request_get_value(request, &answer.value), TW_OK);
  answer.Sid = TextOf(request, "Sid");
  EXPECT_EQ(tw_request_get_int(request, "YY", &answer.YY), TW_OK);
  EXPECT_EQ(tw_request_get_int(request, "M1", &answer.M1), TW_OK);
  EXPECT_EQ(tw_request_get_int(request, "M2", &answer.M2), TW_OK);
  size_t count = 0;
  EXPECT_EQ(tw_request_get_warning_count(request, &count), TW_OK);
  // Each warning is fetched by its index with the same two steps as in TextOf: first the size,
  // then the text.
  for (size_t i = 0; i < count; ++i) {
    size_t needed = 0;
    EXPECT_EQ(tw_request_get_warning(request, i, nullptr, 0, &needed), TW_ERROR_BUFFER_TOO_SMALL);
    std::string text(needed, '\0');
    EXPECT_EQ(tw_request_get_warning(request, i, text.data(), text.size(), nullptr), TW_OK);
    text.resize(needed - 1);
    answer.warnings.push_back(text);
  }
  int16_t failed = 0;
  EXPECT_EQ(tw_request_get_failed(request, &failed), TW_OK);
  answer.failed = failed == TW_TRUE;
  return answer;
}

#if defined(TALLYWEAVE_WITH_POSTGRES)
// A whole report whose server has stopped fails as a whole: TW_ERROR_CONNECTION_LOST, and every
// request failed with the figure 0 and the call's one warning, -2147014842 and the cause. The
// server is a private one, stopped at once.
TEST(CApiLostServerTest, AWholeReportWhoseServerStopsFailsAsAWhole) {
  if (std::getenv("TALLYWEAVE_TEST_PG") == nullptr) {
    GTEST_SKIP() << "TALLYWEAVE_TEST_PG names no PostgreSQL test server";
  }
  // A cluster of its own, since stopping the shared test server would break the other tests that
  // use it.
  tallyweave::testing::PrivatePostgres server;
  ASSERT_TRUE(server.ok()) << "the private PostgreSQL cluster could not be started";
  const std::unique_ptr<tallyweave::testing::Books> books = server.MakeBooks({"cabi_books.sql"});
  ASSERT_NE(books, nullptr);
  ASSERT_TRUE(server.Checkpoint());
  std::vector<std::string> warnings;
  // The vector is a local, so the callback has to be taken out again before the test ends.
  ASSERT_EQ(tw_set_message_box(&CollectWarning, &warnings), TW_OK);
  tw_connection_t* connection = nullptr;
  ASSERT_EQ(tw_connection_open(books->connection_string().c_str(), &connection, nullptr), TW_OK);
  tw_dev_t* dev = nullptr;
  ASSERT_EQ(tw_dev_create(&dev), TW_OK);
  const tw_variant year = tw_variant_integer(2007);
  const std::string connection_string = books->connection_string();
  const tw_variant books_string = tw_variant_text(connection_string.c_str());
  ASSERT_EQ(tw_dev_Create(dev, &year, &books_string, &books_string, nullptr, nullptr), TW_OK);
  std::vector<tw_request_t*> requests(4);
  for (tw_request_t*& request : requests) {
    ASSERT_EQ(tw_request_create(&request), TW_OK);
    ASSERT_EQ(tw_request_set_text(request, "Sid", "1001"), TW_OK);
    ASSERT_EQ(tw_request_set_text(request, "rdt", "期末"), TW_OK);
    ASSERT_EQ(tw_request_set_int(request, "M1", 1), TW_OK);
    ASSERT_EQ(tw_request_set_int(request, "M2", 3), TW_OK);
  }
  // The first report shows that the books, the settings and the requests are in order, so the
  // failure below can only come from the stopped server.
  EXPECT_EQ(tw_dev_get_report(dev, connection, requests.data(), requests.size()), TW_OK);
  EXPECT_EQ(AnswerOf(requests[0]).value, kCashClosingMarch);

  // The report's statements are few grouped ones, read before the first event turn, so the
  // server is stopped between the two reports: the connection is found lost as the second one
  // begins. A loss between the statements of one report is shown in the cluster tests.
  ASSERT_TRUE(server.Stop());
  EXPECT_EQ(tw_dev_get_report(dev, connection, requests.data(), requests.size()),
            TW_ERROR_CONNECTION_LOST);
  EXPECT_STREQ(tw_status_text(TW_ERROR_CONNECTION_LOST),
               "the connection was lost during the report");
  // The requests still hold the good figures of the first report, so a 0 here shows that the
  // failed report overwrote them.
  for (tw_request_t* request : requests) {
    const Answer answer = AnswerOf(request);
    EXPECT_EQ(answer.value, 0);
    EXPECT_TRUE(answer.failed);
    ASSERT_EQ(answer.warnings.size(), 1u);
    EXPECT_THAT(answer.warnings[0],
                StartsWith("-2147014842 the connection to the books was lost during the report"));
    EXPECT_EQ(tw_request_free(request), TW_OK);
  }
  // Nothing was shown through the callback, because a report keeps its warnings in the requests.
  // The text after the operator is evaluated only when the check fails, that is when there is a
  // first warning.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  tw_connection_close(connection);
  EXPECT_EQ(tw_dev_release(dev), TW_OK);
  tw_set_message_box(nullptr, nullptr);
  EXPECT_TRUE(server.Restart());  // for the books to be dropped
}
#endif  // TALLYWEAVE_WITH_POSTGRES

// A setter checks the name, the kind and the range before it stores anything, so a refused value
// leaves the earlier one in place.
TEST_F(CApiTest, RequestSettersRefuseUnknownNamesWrongKindsAndValuesOutOfRange) {
  RequestHandle handle;
  tw_request_t* r = handle.request;
  // These two values are the witnesses: several refused calls below aim at M1 and Sid, and both
  // are read again afterwards.
  ASSERT_EQ(tw_request_set_int(r, "M1", 3), TW_OK);
  ASSERT_EQ(tw_request_set_text(r, "Sid", "1001"), TW_OK);
  int64_t number = 0;
  int16_t flag = 0;
  char buffer[8];
  struct Case {
    const char* what;
    std::function<tw_status()> call;
    tw_status expected;
  };
  // Names are compared with their letter case, and kinds are not converted: a month takes no text
  // and a flag no number. The limits are tried one step outside: 32768 and -32769 for 16 bits,
  // 2147483648 for the 32 bits of rdt.
  const Case cases[] = {
      {"name in another letter case", [&] { return tw_request_set_text(r, "sid", "1"); },
       TW_ERROR_UNKNOWN_NAME},
      {"no such parameter", [&] { return tw_request_set_int(r, "Month", 1); },
       TW_ERROR_UNKNOWN_NAME},
      {"getter of no such parameter", [&] { return tw_request_get_int(r, "dCN", &number); },
       TW_ERROR_UNKNOWN_NAME},
      {"number for a text", [&] { return tw_request_set_int(r, "Sid", 1001); },
       TW_ERROR_WRONG_KIND},
      {"text for a month", [&] { return tw_request_set_text(r, "M1", "4"); }, TW_ERROR_WRONG_KIND},
      {"yes/no for a year", [&] { return tw_request_set_bool(r, "YY", TW_TRUE); },
       TW_ERROR_WRONG_KIND},
      {"number for a flag", [&] { return tw_request_set_int(r, "isQuantity", 1); },
       TW_ERROR_WRONG_KIND},
      {"text getter of a month",
       [&] { return tw_request_get_text(r, "M1", buffer, sizeof buffer, nullptr); },
       TW_ERROR_WRONG_KIND},
      {"flag getter of rdt", [&] { return tw_request_get_bool(r, "rdt", &flag); },
       TW_ERROR_WRONG_KIND},
      {"month above 16 bits", [&] { return tw_request_set_int(r, "M1", 32768); },
       TW_ERROR_OUT_OF_RANGE},
      {"year below 16 bits", [&] { return tw_request_set_int(r, "YY", -32769); },
       TW_ERROR_OUT_OF_RANGE},
      {"rdt above 32 bits", [&] { return tw_request_set_int(r, "rdt", int64_t{1} << 31); },
       TW_ERROR_OUT_OF_RANGE},
      {"text that is not UTF-8", [&] { return tw_request_set_text(r, "Sid", "10\xff"); },
       TW_ERROR_INVALID_UTF8},
      {"rdt text that is no member", [&] { return tw_request_set_text(r, "rdt", "期中"); },
       TW_ERROR_INVALID_ARGUMENT},
      {"null name", [&] { return tw_request_set_int(r, nullptr, 1); }, TW_ERROR_NULL_ARGUMENT},
      {"null text", [&] { return tw_request_set_text(r, "Sid", nullptr); }, TW_ERROR_NULL_ARGUMENT},
      {"null request", [&] { return tw_request_set_int(nullptr, "M1", 1); }, TW_ERROR_NULL_HANDLE},
      {"warning of a request never asked for",
       [&] { return tw_request_get_warning(r, 0, buffer, sizeof buffer, nullptr); },
       TW_ERROR_OUT_OF_RANGE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // Nothing refused was stored.
  EXPECT_EQ(tw_request_get_int(r, "M1", &number), TW_OK);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(TextOf(r, "Sid"), "1001");

  // What is accepted: the limits of each range, rdt by name, number or text of a number, and
  // any non-zero yes.
  EXPECT_EQ(tw_request_set_int(r, "YY", -32768), TW_OK);
  // As a number, rdt is checked only against its 32 bits, so -1 is stored; a text, by contrast,
  // has to be the name of a member or a number.
  EXPECT_EQ(tw_request_set_int(r, "rdt", -1), TW_OK);
  EXPECT_EQ(tw_request_set_text(r, "rdt", "期末"), TW_OK);
  EXPECT_EQ(tw_request_get_int(r, "rdt", &number), TW_OK);
  EXPECT_EQ(number, TW_期末);
  EXPECT_EQ(tw_request_set_text(r, "rdt", "7"), TW_OK);
  EXPECT_EQ(tw_request_get_int(r, "rdt", &number), TW_OK);
  EXPECT_EQ(number, TW_贷方);
  // A flag is stored as yes or no, not as the number given: 5 is read back as TW_TRUE.
  EXPECT_EQ(tw_request_set_bool(r, "isFCur2RMB", 5), TW_OK);
  EXPECT_EQ(tw_request_get_bool(r, "isFCur2RMB", &flag), TW_OK);
  EXPECT_EQ(flag, TW_TRUE);

  EXPECT_STREQ(tw_status_text(TW_ERROR_UNKNOWN_NAME), "no request parameter of that name");
  EXPECT_STREQ(tw_status_text(TW_ERROR_OUT_OF_RANGE), "value out of range");
  EXPECT_STREQ(tw_status_text(TW_ERROR_WRONG_KIND), "value of the wrong kind for the parameter");
}

// A report of several requests in one call gives each request what GetReportData gives it alone,
// and keeps the warnings in the requests instead of showing them; tw_dev_get_report_data is
// GetReportData through the object.
TEST_F(CApiTest, AReportGivesEachRequestItsOwnFigure) {
  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  struct Case {
    const char* Sid;
    tw_ReportDataType rdt;
    int16_t M1, M2, YY;
    const char* Project;
  };
  // The requests mix blanks and defaults to be written back, one that raises a warning, a project,
  // a year other than that of Create and a Sid that combines three subjects. A mix-up between
  // requests would show as a wrong field.
  const Case cases[] = {
      {"1001", TW_期末, 1, 3, 0, ""},    {"  1001 ", TW_本月, 0, 0, 0, ""},
      {"9999", TW_期末, 1, 3, 0, ""},    {"6001", TW_贷方, 1, 4, 0, "P1"},
      {"1001", TW_期末, 1, 3, 1999, ""}, {"1001+1002-2202", TW_期末, 1, 4, 2007, ""},
  };
  // Held through pointers because a RequestHandle can be neither copied nor moved when the vector
  // grows. requests lists the same objects, in the same order, as the plain array the C call
  // takes.
  std::vector<std::unique_ptr<RequestHandle>> handles;
  std::vector<tw_request_t*> requests;
  std::vector<Answer> alone;
  for (const Case& c : cases) {
    handles.push_back(std::make_unique<RequestHandle>());
    tw_request_t* r = handles.back()->request;
    requests.push_back(r);
    ASSERT_EQ(tw_request_set_text(r, "Sid", c.Sid), TW_OK);
    ASSERT_EQ(tw_request_set_int(r, "rdt", c.rdt), TW_OK);
    ASSERT_EQ(tw_request_set_int(r, "M1", c.M1), TW_OK);
    ASSERT_EQ(tw_request_set_int(r, "M2", c.M2), TW_OK);
    ASSERT_EQ(tw_request_set_int(r, "YY", c.YY), TW_OK);
    ASSERT_EQ(tw_request_set_text(r, "Project", c.Project), TW_OK);

    // The same request through the positional GetReportData.
    warnings_.clear();
    char sid[64] = {};
    std::strncpy(sid, c.Sid, sizeof sid - 1);
    // Copies, because the call writes the values it used back into them and the table is constant.
    tw_ReportDataType rdt = c.rdt;
    int16_t M1 = c.M1, M2 = c.M2, YY = c.YY;
    Answer answer;
    ASSERT_EQ(tw_dev_GetReportData(dev_, connection_, sid, sizeof sid, &rdt, &M1, &M2, &YY,
                                   c.Project, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, &answer.value),
              TW_OK);
    answer.Sid = sid;
    answer.YY = YY;
    answer.M1 = M1;
    answer.M2 = M2;
    answer.warnings = warnings_;
    // The positional call has no flag for failure, so here a request counts as failed when it
    // raised a warning.
    answer.failed = !warnings_.empty();
    alone.push_back(answer);
  }
  EXPECT_EQ(alone[0].value, kCashClosingMarch);
  EXPECT_EQ(alone[1].value, kCashMovementApril);
  EXPECT_TRUE(alone[2].failed);
  warnings_.clear();

  ASSERT_EQ(tw_dev_get_report(dev_, connection_, requests.data(), requests.size()), TW_OK);
  EXPECT_TRUE(warnings_.empty());  // kept in the requests, not shown
  // Checks each request against the answer it got on its own. It is used after every way of
  // asking, and the trace names the way and the request.
  auto expect_alone = [&](const char* call) {
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(std::string(call) + ", request " + std::to_string(i));
      const Answer got = AnswerOf(requests[i]);
      EXPECT_EQ(got.value, alone[i].value);
      EXPECT_EQ(got.Sid, alone[i].Sid);
      EXPECT_EQ(got.YY, alone[i].YY);
      EXPECT_EQ(got.M1, alone[i].M1);
      EXPECT_EQ(got.M2, alone[i].M2);
      EXPECT_EQ(got.warnings, alone[i].warnings);
      EXPECT_EQ(got.failed, alone[i].failed);
    }
  };
  expect_alone("tw_dev_get_report");

  // One by one through the object (the requests hold the written-back variables now, which give
  // the same figures again); the warnings are also shown.
  for (tw_request_t* r : requests) {
    ASSERT_EQ(tw_dev_get_report_data(dev_, connection_, r), TW_OK);
  }
  expect_alone("tw_dev_get_report_data");
  // Of the six requests only the one for 9999 warns, and the list was empty after the report, so
  // it must now hold exactly that request's warnings.
  EXPECT_EQ(warnings_, alone[2].warnings);

  // Asked again, from the Dev's memory and read afresh: the same answers.
  for (const int reuse : {1, 1, 0}) {
    ASSERT_EQ(tw_dev_set_reuse_reports(dev_, reuse), TW_OK);
    ASSERT_EQ(tw_dev_get_report(dev_, connection_, requests.data(), requests.size()), TW_OK);
    expect_alone(reuse != 0 ? "tw_dev_get_report again" : "tw_dev_get_report afresh");
  }
  EXPECT_EQ(tw_dev_set_reuse_reports(nullptr, 1), TW_ERROR_NULL_HANDLE);

  // An empty report needs no array: null with a count of 0 is accepted, while null with a count of
  // 1 is refused.
  EXPECT_EQ(tw_dev_get_report(dev_, connection_, nullptr, 0), TW_OK);
}

TEST_F(CApiTest, ReleasedRequestsAreRefused) {
  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  // Valid but never evaluated. It goes along in the refused reports to show that they leave it
  // untouched.
  RequestHandle live;
  ASSERT_EQ(tw_request_set_text(live.request, "Sid", "1001"), TW_OK);
  tw_request_t* freed = nullptr;
  ASSERT_EQ(tw_request_create(&freed), TW_OK);
  ASSERT_EQ(tw_request_free(freed), TW_OK);
  tw_connection_t* closed = nullptr;
  ASSERT_EQ(tw_connection_open(connection_string_.c_str(), &closed, nullptr), TW_OK);
  tw_connection_close(closed);

  int64_t number = 0;
  // The valid request comes first, so a library that evaluated the list while still checking it
  // would already have filled it in before meeting the bad one.
  tw_request_t* with_freed[] = {live.request, freed};
  tw_request_t* with_null[] = {live.request, nullptr};
  tw_request_t* just_live[] = {live.request};
  struct Case {
    const char* what;
    std::function<tw_status()> call;
    tw_status expected;
  };
  const Case cases[] = {
      {"second free", [&] { return tw_request_free(freed); }, TW_ERROR_MISUSE},
      {"setter", [&] { return tw_request_set_int(freed, "M1", 1); }, TW_ERROR_MISUSE},
      {"getter", [&] { return tw_request_get_value(freed, &number); }, TW_ERROR_MISUSE},
      {"report with a freed request",
       [&] { return tw_dev_get_report(dev_, connection_, with_freed, 2); }, TW_ERROR_MISUSE},
      {"report with a null request",
       [&] { return tw_dev_get_report(dev_, connection_, with_null, 2); }, TW_ERROR_NULL_ARGUMENT},
      {"report without its list", [&] { return tw_dev_get_report(dev_, connection_, nullptr, 1); },
       TW_ERROR_NULL_ARGUMENT},
      {"report on a closed connection",
       [&] { return tw_dev_get_report(dev_, closed, just_live, 1); }, TW_ERROR_MISUSE},
      {"report without a connection",
       [&] { return tw_dev_get_report(dev_, nullptr, just_live, 1); }, TW_ERROR_NULL_HANDLE},
      {"one request, freed", [&] { return tw_dev_get_report_data(dev_, connection_, freed); },
       TW_ERROR_MISUSE},
      {"a Dev handle as a request",
       [&] { return tw_request_get_value(reinterpret_cast<tw_request_t*>(dev_), &number); },
       TW_ERROR_MISUSE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // No refused call evaluated the live request.
  EXPECT_EQ(tw_request_get_value(live.request, &number), TW_OK);
  EXPECT_EQ(number, 0);
  // An evaluation would have written 2007 here, so 0 shows that none took place even where the
  // figure itself might have been 0.
  EXPECT_EQ(tw_request_get_int(live.request, "YY", &number), TW_OK);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(tw_request_free(nullptr), TW_OK);
}

// The event callback may free a request of the report, release the Dev and close the connection
// in the middle of the call: the call finishes, and what it leaves goes only to live requests.
TEST_F(CApiTest, EventCallbackMayReleaseWhatAReportUses) {
  ASSERT_EQ(CreateBooks(dev_), TW_OK);
  tw_request_t* first = nullptr;
  tw_request_t* second = nullptr;
  ASSERT_EQ(tw_request_create(&first), TW_OK);
  ASSERT_EQ(tw_request_create(&second), TW_OK);
  ASSERT_EQ(tw_request_set_text(first, "Sid", "1001"), TW_OK);
  ASSERT_EQ(tw_request_set_text(second, "Sid", "1001"), TW_OK);
  // Points to the variables that hold the handles, so that the callback can null them after
  // releasing and TearDown finds nothing left to release.
  struct State {
    int turns = 0;
    tw_dev_t** dev;
    tw_connection_t** connection;
    tw_request_t** second;
  } state{0, &dev_, &connection_, &second};
  auto on_events = [](void* user_data) {
    auto* s = static_cast<State*>(user_data);
    if (++s->turns > 1) return;
    // This request is still on the list the running report was given, so the library has to notice
    // that it is gone before it stores an answer.
    EXPECT_EQ(tw_request_free(*s->second), TW_OK);
    EXPECT_EQ(tw_dev_release(*s->dev), TW_OK);
    tw_connection_close(*s->connection);
    *s->second = nullptr;
    *s->dev = nullptr;
    *s->connection = nullptr;
  };
  ASSERT_EQ(tw_set_process_events(on_events, &state), TW_OK);
  // The array has its own copies of the pointers: nulling second in the callback does not change
  // the list the library is reading.
  tw_request_t* requests[] = {first, second};
  EXPECT_EQ(tw_dev_get_report(dev_, connection_, requests, 2), TW_OK);
  // The report goes on giving the host turns after the first one has released everything, so the
  // call did not simply stop there.
  EXPECT_GE(state.turns, 2);
  // The release discarded the settings at the first turn: year 0, no tables, 0.
  const Answer answer = AnswerOf(first);
  EXPECT_EQ(answer.value, 0);
  EXPECT_EQ(answer.YY, 0);
  // Only the first request is freed here; the second was freed in the callback.
  EXPECT_EQ(tw_request_free(first), TW_OK);
  // With the last request freed nothing is alive any more: the report kept neither the Dev, the
  // connection nor the second request.
  EXPECT_EQ(tw_can_unload_now(), 1);
}

}  // namespace
