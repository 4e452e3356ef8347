// The application context: its fresh values, GetSplitValue, FormatDateWithBrackets, and how the
// per-thread context comes and goes.
#include "context/app_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tallyweave/dev.h"
#include "test_support.h"

namespace tallyweave {
namespace {

// Each test starts on a thread without a context.
class AppContextTest : public ::testing::Test {
 protected:
  void SetUp() override { modReportDataInterface::Release(); }
  void TearDown() override { modReportDataInterface::Release(); }
};

TEST_F(AppContextTest, AFreshContextHoldsNoSettings) {
  const auto app = modReportDataInterface::App();
  EXPECT_EQ(app->AccountYear(), 0);
  EXPECT_EQ(app->MaxReportRow(), 0);
  EXPECT_EQ(app->MaxReportCol(), 0);
  EXPECT_FALSE(app->IsShowPrintDlg());
  for (const std::string* text : {&app->SysConnectionString(),
                                  &app->DatabaseType(),
                                  &app->LikeOneChr(),
                                  &app->likeAllChr(),
                                  &app->DBConnectionString(),
                                  &app->AccountName(),
                                  &app->AccountSubject(),
                                  &app->AccountCredence(),
                                  &app->AccountCredenceItem(),
                                  &app->AccountBalance(),
                                  &app->DateBrackets(),
                                  &app->TempConnectionString(),
                                  &app->Companyid(),
                                  &app->zAdsText(),
                                  &app->AccountCredenceItemRela(),
                                  &app->AccountBalanceMix(),
                                  &app->AppPath(),
                                  &app->Path_Config(),
                                  &app->AppVersion(),
                                  &app->Path_Data()}) {
    EXPECT_EQ(*text, "");
  }
  ASSERT_NE(app->Finance(), nullptr);
  EXPECT_EQ(app->Finance()->gstrChashFluxSbjs, "");
  EXPECT_EQ(modReportDataInterface::App(), app) << "the same context until it is released";
}

TEST_F(AppContextTest, AccessDBPasswordIsTheConfiguredTextUnchanged) {
  const std::string password = "7abcdefgh    \t\t\t\t\t\t\t";
  ASSERT_EQ(setenv("TALLYWEAVE_ACCESS_DB_PASSWORD", password.c_str(), 1), 0);
  EXPECT_EQ(modReportDataInterface::App()->AccessDBPassword(), password);
  ASSERT_EQ(unsetenv("TALLYWEAVE_ACCESS_DB_PASSWORD"), 0);
  EXPECT_EQ(modReportDataInterface::App()->AccessDBPassword(), "");
}

// RaiseError's error ends inside it: no exception and no warning reach the caller.
TEST_F(AppContextTest, RaiseErrorHasNoEffect) {
  testing::WarningCapture warnings;
  EXPECT_NO_THROW(modReportDataInterface::App()->RaiseError(5, "src", "why"));
  EXPECT_TRUE(warnings.messages.empty());
}

TEST_F(AppContextTest, GetSplitValue) {
  struct Case {
    const char* text;
    int16_t piece;
    const char* delimiter;
    const char* value;
  };
  const Case cases[] = {
      {"P01 Main project", 0, " ", "P01"},
      {"P01", 0, " ", "P01"},
      {"", 0, " ", ""},
      {" P01", 0, " ", ""},
      {" P01", 1, " ", "P01"},
      {"a  b", 1, " ", ""},
      {"a  b", 2, " ", "b"},
      {"a  b", 3, " ", ""},  // the empty piece the appended delimiter makes
      {"a, b ", 1, ",", "b"},
      {"a b", 5, " ", ""},
      {"a b", -1, " ", ""},
      {"x", 0, "", "x"},
      {" x ", 0, "", "x"},
      {"", 0, "", ""},
      {"x", 1, "", ""},
      {"1001\t现金", 0, " ", "1001\t现金"},  // a tab is no blank
      {"甲、乙、丙", 2, "、", "丙"},
      {"a<>b<>c", 1, "<>", "b"},
      {"\xE3\x80\x80x", 0, " ", "\xE3\x80\x80x"},  // the ideographic space is no blank either
  };
  const auto app = modReportDataInterface::App();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.piece) + " / " + c.delimiter);
    EXPECT_EQ(app->GetSplitValue(c.text, c.piece, c.delimiter), c.value);
  }
  EXPECT_EQ(app->GetSplitValue("P01 Main"), "P01") << "defaults: piece 0, delimiter blank";
}

TEST_F(AppContextTest, FormatDateWithBrackets) {
  struct Case {
    const char* brackets;
    const char* date;
    const char* result;
    const char* rewritten;
  };
  const Case cases[] = {
      {"'", "1900-1-1", "'1900-01-01'", "1900-01-01"},
      {"#", "1900-1-1", "#1900-01-01#", "1900-01-01"},
      {"", "2007-3-5", "2007-03-05", "2007-03-05"},
      {"'", "", "''", ""},
      {"'", "2007-12-31 23:59:59", "'2007-12-31'", "2007-12-31"},
      {"'", "2007/6/30", "'2007-06-30'", "2007-06-30"},
      {"'", "2007-2-30", "'2007-2-30'", "2007-2-30"},  // no such day: unchanged
      {"'", "next week", "'next week'", "next week"},
      {"'", "39083", "'39083'", "39083"},
  };
  const auto app = modReportDataInterface::App();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    app->DateBrackets(c.brackets);
    std::string mydate = c.date;
    EXPECT_EQ(app->FormatDateWithBrackets(mydate), c.result);
    EXPECT_EQ(mydate, c.rewritten);
  }
}

TEST_F(AppContextTest, ReleasingAnyDevDiscardsTheThreadsContext) {
  auto first = std::make_unique<Dev>();
  auto second = std::make_unique<Dev>();
  first->Create(Variant(int32_t{2007}), Variant("sys"), Variant("acc"));
  const auto held = modReportDataInterface::App();
  EXPECT_EQ(held->AccountYear(), 2007);
  EXPECT_EQ(held->likeAllChr(), "%");

  second.reset();
  // Whoever still holds the old context keeps it whole; every new use finds a fresh one.
  EXPECT_EQ(held->AccountYear(), 2007);
  EXPECT_EQ(held->DBConnectionString(), "acc");
  const auto fresh = modReportDataInterface::App();
  EXPECT_NE(fresh, held);
  EXPECT_EQ(fresh->AccountYear(), 0);
  EXPECT_EQ(fresh->likeAllChr(), "");
  EXPECT_EQ(fresh->DateBrackets(), "");
  ASSERT_NE(fresh->Finance(), nullptr);
  EXPECT_NE(fresh->Finance(), held->Finance());

  first->Create(Variant(int32_t{2008}), Variant("sys"), Variant("acc"));
  EXPECT_EQ(modReportDataInterface::App()->AccountYear(), 2008);
  EXPECT_EQ(held->AccountYear(), 2007);
  first.reset();
  EXPECT_EQ(modReportDataInterface::App()->AccountYear(), 0);
}

TEST_F(AppContextTest, EveryThreadHasAContextOfItsOwn) {
  Dev dev;
  dev.Create(Variant(int32_t{2007}), Variant("sys"), Variant("acc-main"));
  int16_t seen_in_thread = -1;
  int16_t after_create_in_thread = -1;
  std::thread worker([&] {
    seen_in_thread = modReportDataInterface::App()->AccountYear();
    Dev other;
    other.Create(Variant(int32_t{2010}), Variant("sys"), Variant("acc-thread"));
    after_create_in_thread = modReportDataInterface::App()->AccountYear();
  });  // `other` is released in its own thread: only that thread's context goes
  worker.join();
  EXPECT_EQ(seen_in_thread, 0);
  EXPECT_EQ(after_create_in_thread, 2010);
  EXPECT_EQ(modReportDataInterface::App()->AccountYear(), 2007);
  EXPECT_EQ(modReportDataInterface::App()->DBConnectionString(), "acc-main");
}

}  // namespace
}  // namespace tallyweave
