// Error reporting and single-value queries: the warning texts, where they go, and the reads of
// one value on a caller's connection and on a connection of their own.
#include "reporting/reporting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "data/connection.h"
#include "tallyweave/hooks.h"
#include "test_support.h"

namespace tallyweave {
namespace {

using testing::BuildSqliteDatabase;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WarningCapture;

// Each row is checked twice: WarningText must build the text from the error and location, and
// ShowError must hand that same text to the message box hook. Number 0, or a description of "end"
// in any letter case, gives no message; "ending" shows that the whole description has to match,
// not its start.
TEST(ReportingTest, ShowErrorWarningTexts) {
  struct Case {
    int32_t number;
    const char* description;
    const char* location;
    const char* message;  // empty: no message at all
  };
  // The casts turn hexadecimal codes into the signed numbers the texts print: 0x80040E37 is
  // 2147749431 unsigned, less 4294967296 gives -2147217865. For 0x8007007E the number and
  // description are both replaced by a fixed sentence. An empty location drops the whole "\r\n位置:"
  // part, while an empty description still leaves the blank after the number.
  const Case cases[] = {
      {0, "anything", "GetReportData()", ""},
      {5, "end", "L", ""},
      {5, "End", "L", ""},
      {static_cast<int32_t>(0x80040E37), "END", "", ""},
      {static_cast<int32_t>(0x8007007E), "module", "L", "组件不存在或者Regsvr失败。\r\n位置:L"},
      {static_cast<int32_t>(0x8007007E), "module", "", "组件不存在或者Regsvr失败。"},
      {static_cast<int32_t>(0x80040E37), "D", "GetCashSbj()", "-2147217865 D\r\n位置:GetCashSbj()"},
      {13, "类型不匹配", "", "13 类型不匹配"},
      {-1, "", "x", "-1 \r\n位置:x"},
      {91, "ending", "", "91 ending"},
      {static_cast<int32_t>(0x80004005), "d", "GetReportData()select 1",
       "-2147467259 d\r\n位置:GetReportData()select 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CaughtError err(c.number, "src", c.description);
    EXPECT_EQ(support::WarningText(err, c.location), c.message);
    WarningCapture warnings;
    support::ShowError(err, c.location);
    if (*c.message == '\0') {
      EXPECT_TRUE(warnings.messages.empty());
    } else {
      // ElementsAre also fixes the count: one error shows exactly one message.
      EXPECT_THAT(warnings.messages, ElementsAre(c.message));
    }
  }
}

TEST(ReportingTest, MessagesWithoutAHookGoToStandardErrorAndAFailingHookIsIgnored) {
  ::testing::internal::CaptureStderr();
  // No WarningCapture is alive here, as one would take the message before it could reach standard
  // error.
  support::ShowError(CaughtError(7, "s", "内存不足"), "here");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "7 内存不足\r\n位置:here\n");

  PlatformHooks hooks;
  hooks.message_box = [](const std::string&) { throw std::runtime_error("no screen"); };
  // The throwing hook stays installed to the end of the test, so both calls below meet it.
  ScopedHooks scoped(std::move(hooks));
  EXPECT_NO_THROW(support::ShowError(CaughtError(7, "s", "x"), "here"));
  EXPECT_NO_THROW(support::ShowMessage("y"));
}

class OneValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildSqliteDatabase(path_, {"data_layer.sql"});
    connection_ = Connection::Open(connection_string());
    ASSERT_NE(connection_, nullptr);
  }
  std::string connection_string() const { return "sqlite:" + path_; }

  // The order of these members matters: path_ is initialized from dir_, and connection_, declared
  // last, is destroyed first, so the database is closed before its directory object goes.
  TempDir dir_;
  std::string path_ = dir_.File("books.db");
  std::unique_ptr<Connection> connection_;
};

// Each query is read four ways, on the caller's connection and by connection string, in text and
// in numeric mode, and both routes must agree.
TEST_F(OneValueTest, FirstFieldAsTextInBothModes) {
  struct Case {
    const char* sql;
    const char* text;
    const char* numeric;
  };
  // Numeric mode still gives text and doesn't reformat it: ' 1,234.5 ' keeps its blanks and comma.
  // Only a value that is no number, a NULL or a missing row becomes "0"; text mode gives "" for
  // the last two. The final query has two columns and several rows, and just the first field of
  // the first row counts.
  const Case cases[] = {
      {"select 科目代码 from D2007Subject where 科目代码='1002'", "1002", "1002"},
      {"select 科目名称 from D2007Subject where 科目代码='1002'", "银行存款", "0"},
      {"select '12.50'", "12.50", "12.50"},
      {"select ' 1,234.5 '", " 1,234.5 ", " 1,234.5 "},
      {"select 42", "42", "42"},
      {"select 1.5", "1.5", "1.5"},
      {"select NULL", "", "0"},
      {"select x from empty_table", "", "0"},
      {"select 科目代码, 科目名称 from D2007Subject order by 1 desc", "2202", "2202"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    WarningCapture warnings;
    EXPECT_EQ(
        support::GetOneValueFromConnection(c.sql, &data::ConnectionAccess::Driver(*connection_)),
        c.text);
    EXPECT_EQ(support::GetOneValueFromConnection(
                  c.sql, &data::ConnectionAccess::Driver(*connection_), true),
              c.numeric);
    EXPECT_EQ(support::GetOneValueFromDB(c.sql, connection_string()), c.text);
    EXPECT_EQ(support::GetOneValueFromDB(c.sql, connection_string(), true), c.numeric);
    // A NULL or an empty result is an ordinary answer, not an error to show.
    EXPECT_TRUE(warnings.messages.empty());
  }
  EXPECT_TRUE(connection_->IsOpen()) << "the caller's connection stays open";
}

// A failure gives nullopt, which a caller can tell from the "" or "0" of a query that found
// nothing.
TEST_F(OneValueTest, FromConnectionShowsItsFailureAndGivesNoValue) {
  WarningCapture warnings;
  EXPECT_EQ(support::GetOneValueFromConnection("select 代码 from 项目 where 代码='P+1'",
                                               &data::ConnectionAccess::Driver(*connection_)),
            std::nullopt);
  ASSERT_EQ(warnings.messages.size(), 1u);
  EXPECT_THAT(warnings.messages[0], StartsWith("-2147217865 no such table: 项目"));
  EXPECT_THAT(warnings.messages[0], ::testing::EndsWith("\r\n位置:GetOneValueFromConnection()"));

  // A missing or closed connection is reported like any other failure.
  const std::string not_open =
      "-2146824584 对象关闭时，不允许操作。\r\n位置:GetOneValueFromConnection()";
  // Cleared so that the final check counts just the two messages from the null and the closed
  // connection.
  warnings.messages.clear();
  EXPECT_EQ(support::GetOneValueFromConnection("select 1", nullptr, true), std::nullopt);
  connection_->Close();
  EXPECT_EQ(
      support::GetOneValueFromConnection("select 1", &data::ConnectionAccess::Driver(*connection_)),
      std::nullopt);
  EXPECT_THAT(warnings.messages, ElementsAre(not_open, not_open));
}

// Unlike the read on a caller's connection, this one gives "" or "0" even on failure, so the
// messages are the only sign of it. A failed open doesn't end the call: the statement is still
// tried and adds a second message.
TEST_F(OneValueTest, FromDBWordsItsOwnTwoMessages) {
  const std::string cannot_open = "取值错误：-2147467259 不能打开数据库！";
  const std::string statement_on_closed = "错误：-2146824584\r\n对象关闭时，不允许操作。";
  for (const bool numeric : {false, true}) {
    WarningCapture warnings;
    // The file was never made, so opening has to fail rather than create an empty database, as
    // SQLite does by default.
    EXPECT_EQ(support::GetOneValueFromDB("select 1", "sqlite:" + dir_.File("missing.db"), numeric),
              numeric ? "0" : "");
    EXPECT_THAT(warnings.messages, ElementsAre(cannot_open, statement_on_closed));
  }

  WarningCapture warnings;
  // A connection string of an unsupported kind is refused, and the first message must not repeat
  // the password in it.
  EXPECT_EQ(support::GetOneValueFromDB("select 1", "Provider=Jet;Password=hush"), "");
  ASSERT_EQ(warnings.messages.size(), 2u);
  EXPECT_THAT(warnings.messages[0], StartsWith("错误：-2147024770\r\n"));
  EXPECT_THAT(warnings.messages[0], ::testing::Not(HasSubstr("hush")));

  warnings.messages.clear();
  // Here the database opens, so only the statement's own message appears.
  EXPECT_EQ(support::GetOneValueFromDB("select * from nowhere", connection_string(), true), "0");
  ASSERT_EQ(warnings.messages.size(), 1u);
  EXPECT_THAT(warnings.messages[0], StartsWith("错误：-2147217865\r\nno such table: nowhere"));
}

TEST(ReportingTest, TempConnectionStringEventsAndMonth) {
  EXPECT_EQ(support::GetTempConnectionString("C:\\data\\a b.mdb"),
            "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\data\\a b.mdb;Persist Security "
            "Info=False");
  // 11 is the month the captured hook reports, read back through CurrentMonth below.
  WarningCapture warnings(11);

  support::ProcessHostEvents();
  EXPECT_EQ(warnings.event_turns, 1);
  warnings.on_events = [] { throw std::runtime_error("host"); };
  EXPECT_NO_THROW(support::ProcessHostEvents());

  EXPECT_EQ(support::CurrentMonth(), 11);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  warnings.month = 0;  // a hook without a month falls back to the clock
  // tm_mon counts from 0, so March is 2 there and 3 here.
  EXPECT_EQ(support::CurrentMonth(), local.tm_mon + 1);
}

}  // namespace
}  // namespace tallyweave
