// The command on a PostgreSQL standby (TALLYWEAVE_TEST_PG_STANDBY, set by
// scripts/with-test-postgres --standby): a report filled there equals the primary's once the
// standby has replayed, and the doctor says which of the two it reads and how far the standby has
// replayed.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "books.h"
#include "books/demo_books.h"
#include "books/doctor.h"
#include "test_support.h"

namespace tallyweave::tool {
namespace {

using testing::CommandResult;
using testing::RunTallyweave;

using ::testing::HasSubstr;
using ::testing::Not;

// Demo books on the test server, and the same books on its standby.
class StandbyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TALLYWEAVE_WITH_POSTGRES
    GTEST_SKIP() << "built without the PostgreSQL driver";
#endif
    const char* server = std::getenv("TALLYWEAVE_TEST_PG");
    if (server == nullptr || *server == '\0' || testing::TestStandby().empty()) {
      GTEST_SKIP() << "needs a test server with a standby: run under "
                      "scripts/with-test-postgres --standby";
    }
    books_ = testing::MakePostgresBooks({});
    DemoOptions options;
    options.lines = 2000;
    GenerateDemoBooks(options, *MakePostgresSink(books_->connection_string()));
    standby_ = testing::OnStandby(*books_);
    ASSERT_FALSE(standby_.empty());
  }

  CommandResult Fill(const std::string& db) {
    return RunTallyweave(dir_, "fill '" + std::string(TW_EXAMPLES_DIR) +
                                   "/balance_sheet.csv' --db \"" + db +
                                   "\" --year 2024 --months 12");
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Books> books_;
  std::string standby_;
};

// The balance sheet from the standby is the primary's, also after a change on the primary once
// the standby has replayed it.
TEST_F(StandbyCommandTest, AReportFromTheStandbyEqualsThePrimarys) {
  const CommandResult primary = Fill(books_->connection_string());
  ASSERT_EQ(primary.status, 0) << primary.err;
  EXPECT_EQ(primary.err, "");
  EXPECT_THAT(primary.out, HasSubstr("\n货币资金,1,\""));  // a figure, not an empty cell
  const CommandResult standby = Fill(standby_);
  EXPECT_EQ(standby.status, 0) << standby.err;
  EXPECT_EQ(standby.err, "");
  EXPECT_EQ(standby.out, primary.out);

  books_->Run(
      "UPDATE d2024credenceitem SET lender_money = lender_money + 1000 WHERE credence_id = "
      "(SELECT min(credence_id) FROM d2024credenceitem WHERE subject_id LIKE '1002%') AND "
      "subject_id LIKE '1002%'");
  // The change unbalances a voucher, which the balance sheet's check says (exit status 1).
  const CommandResult changed = Fill(books_->connection_string());
  ASSERT_EQ(changed.status, 1) << changed.err;
  EXPECT_THAT(changed.err, HasSubstr("C25 = G25 does not hold"));
  ASSERT_NE(changed.out, primary.out);
  ASSERT_TRUE(testing::WaitForStandbyReplay());
  EXPECT_EQ(Fill(standby_).out, changed.out);
}

// The doctor on the primary says so; on the standby it says how far it has replayed and that its
// reports are as of its last replayed transaction, and advises as on the primary: the planner's
// statistics, which ANALYZE writes on the primary, reach the standby with the books.
TEST_F(StandbyCommandTest, TheDoctorSaysPrimaryOrStandby) {
  books_->Run("ANALYZE");
  ASSERT_TRUE(testing::WaitForStandbyReplay());
  std::ostringstream primary_out, primary_err;
  const int primary = RunDoctor(books_->connection_string(), primary_out, primary_err);
  EXPECT_THAT(primary_out.str(), HasSubstr("server   primary"));
  EXPECT_THAT(primary_out.str(), Not(HasSubstr("standby")));

  std::ostringstream standby_out, standby_err;
  const int standby = RunDoctor(standby_, standby_out, standby_err);
  EXPECT_EQ(standby, primary) << standby_out.str() << standby_err.str();
  const std::string text = standby_out.str();
  EXPECT_THAT(text, HasSubstr("server   standby (hot standby, read-only) -- WAL received up to "));
  EXPECT_THAT(text, HasSubstr("last replayed transaction committed "));
  EXPECT_THAT(text, HasSubstr("a report from a standby is as of its last replayed transaction"));
  EXPECT_THAT(text, Not(HasSubstr("MISSING")));
}

}  // namespace
}  // namespace tallyweave::tool
