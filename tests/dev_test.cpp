// Dev: its stored properties, the password setting, and what Create writes into the context.
#include "tallyweave/dev.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "test_support.h"

namespace tallyweave {
namespace {

// Checks Dev through the context that its Create call fills: a test sets properties or calls
// Create, then reads the outcome back from modReportDataInterface::App(). That context is shared
// state which outlives a single Create call, so a second call works on what the first one left.
// Releasing it before and after each test keeps years, connection strings and delimiters from
// leaking between tests. Expected warnings are compared as whole message lists, so an extra
// message fails a test just as a missing one does.
class DevTest : public ::testing::Test {
 protected:
  void SetUp() override { modReportDataInterface::Release(); }
  void TearDown() override { modReportDataInterface::Release(); }
  static std::shared_ptr<MyAppClone> App() { return modReportDataInterface::App(); }
};

TEST_F(DevTest, ANewDevHoldsZeroesAndItsPropertiesTouchNothingElse) {
  Dev dev;
  EXPECT_EQ(dev.AccYear(), 0);
  EXPECT_EQ(dev.MonthBegin(), 0);
  EXPECT_EQ(dev.MonthEnd(), 0);
  // Serial 0 is 1899-12-30, so this line and the next check the same zero date, once as a calendar
  // day and once as a number.
  EXPECT_EQ(dev.DateBegin().civil(), (CivilDate{1899, 12, 30}));
  EXPECT_EQ(dev.DateEnd().serial(), 0);

  // Create runs before the setters so that the context holds 2007, a year that AccYear(2010) would
  // visibly overwrite if it reached that far.
  dev.Create(Variant(int32_t{2007}), Variant("sys"), Variant("acc"));
  dev.AccYear(2010);
  dev.MonthBegin(3);
  dev.MonthEnd(4);
  dev.DateBegin(Date::FromCivil(2010, 1, 1));
  EXPECT_EQ(dev.AccYear(), 2010);
  EXPECT_EQ(dev.MonthBegin(), 3);
  EXPECT_EQ(dev.MonthEnd(), 4);
  EXPECT_EQ(dev.DateBegin(), Date::FromCivil(2010, 1, 1));
  EXPECT_EQ(App()->AccountYear(), 2007) << "only Create sets the context's year";
  EXPECT_EQ(App()->AccountSubject(), "D2007subject");
}

// The comparison is exact, so blanks and tabs at the end of the setting must survive. A new Dev is
// built after each change of the environment, and an unset variable gives empty text.
TEST_F(DevTest, AccessDBPasswordComesFromTheSetting) {
  const std::string password = "1abcdefgh    \t\t\t\t\t\t\t";
  ASSERT_EQ(setenv("TALLYWEAVE_ACCESS_DB_PASSWORD", password.c_str(), 1), 0);
  EXPECT_EQ(Dev().AccessDBPassword(), password);
  ASSERT_EQ(unsetenv("TALLYWEAVE_ACCESS_DB_PASSWORD"), 0);
  EXPECT_EQ(Dev().AccessDBPassword(), "");
}

// The first call leaves out the last two arguments to pin their defaults, "%" and "'". The second
// passes all five.
TEST_F(DevTest, CreateWithDefaultsFillsTheContext) {
  Dev dev;
  dev.Create(Variant(int32_t{2007}), Variant("sys-db"), Variant("sqlite:/books.db"));
  const auto app = App();
  EXPECT_EQ(app->AccountYear(), 2007);
  EXPECT_EQ(app->AccountBalance(), "D2007balance");
  EXPECT_EQ(app->AccountSubject(), "D2007subject");
  EXPECT_EQ(app->AccountCredence(), "D2007credence");
  EXPECT_EQ(app->AccountCredenceItem(), "D2007credenceitem");
  EXPECT_EQ(app->AccountCredenceItemRela(), "D2007crditemrelation");
  EXPECT_EQ(app->AccountBalanceMix(), "D2007balancemix");
  EXPECT_EQ(app->DBConnectionString(), "sqlite:/books.db");
  EXPECT_EQ(app->SysConnectionString(), "sys-db");
  EXPECT_EQ(app->likeAllChr(), "%");
  EXPECT_EQ(app->DateBrackets(), "'");

  // `app` was fetched before this call, so the new values seen through it show that the context is
  // changed in place. Numbers given as connection strings are stored as their text: 5 becomes "5"
  // and 1.5 becomes "1.5".
  dev.Create(Variant(int32_t{2008}), Variant(int32_t{5}), Variant(1.5), "*", "#");
  EXPECT_EQ(app, App()) << "Create fills the context there is";
  EXPECT_EQ(app->SysConnectionString(), "5");
  EXPECT_EQ(app->DBConnectionString(), "1.5");
  EXPECT_EQ(app->likeAllChr(), "*");
  EXPECT_EQ(app->DateBrackets(), "#");
}

// Each step ignores its own failure: a year that does not convert leaves the previous one, and
// the table names follow whatever year the context then holds.
TEST_F(DevTest, CreateConvertsTheYearAndSkipsFailingSteps) {
  // `expected` is the year the context holds after the second Create; 2005 there means the
  // conversion failed and the seeded year stayed.
  struct Case {
    const char* name;
    Variant year;
    int16_t expected;
  };
  // Halves round to the even neighbour, so 2006.5 gives 2006 and 2007.5 gives 2008. An empty
  // Variant converts to 0 while Null fails, and 40000 fails because a 16-bit year ends at 32767. A
  // negative year converts, giving names such as "D-1balance".
  const Case cases[] = {
      {"text", Variant("2007"), 2007},
      {"text with blanks", Variant(" 2009 "), 2009},
      {"half down to even", Variant(2006.5), 2006},
      {"half up to even", Variant(2007.5), 2008},
      {"16-bit", Variant(int16_t{2011}), 2011},
      {"empty", Variant(), 0},
      {"null", Variant::Null(), 2005},
      {"out of range", Variant(int32_t{40000}), 2005},
      {"negative", Variant(int32_t{-1}), -1},
      {"not a number", Variant("MMVII"), 2005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modReportDataInterface::Release();
    Dev dev;
    // Seeds every setting with a value that differs from what the next call should leave, so a
    // skipped step cannot pass unnoticed.
    dev.Create(Variant(int32_t{2005}), Variant("old-sys"), Variant("old-acc"), "?", "#");
    dev.Create(c.year, Variant("sys"), Variant("acc"));
    const auto app = App();
    const std::string year = std::to_string(c.expected);
    EXPECT_EQ(app->AccountYear(), c.expected);
    EXPECT_EQ(app->AccountBalance(), "D" + year + "balance");
    EXPECT_EQ(app->AccountSubject(), "D" + year + "subject");
    EXPECT_EQ(app->AccountCredenceItemRela(), "D" + year + "crditemrelation");
    EXPECT_EQ(app->AccountBalanceMix(), "D" + year + "balancemix");
    EXPECT_EQ(app->DBConnectionString(), "acc");
    EXPECT_EQ(app->SysConnectionString(), "sys");
    EXPECT_EQ(app->likeAllChr(), "%");
    EXPECT_EQ(app->DateBrackets(), "'");
  }
}

TEST_F(DevTest, CreateWithNullsOnAFreshContext) {
  Dev dev;
  dev.Create(Variant::Null(), Variant("sys"), Variant("acc"));
  const auto app = App();
  EXPECT_EQ(app->AccountYear(), 0);
  EXPECT_EQ(app->AccountBalance(), "D0balance");
  EXPECT_EQ(app->AccountSubject(), "D0subject");
  EXPECT_EQ(app->AccountCredence(), "D0credence");
  EXPECT_EQ(app->AccountCredenceItem(), "D0credenceitem");
  EXPECT_EQ(app->DBConnectionString(), "acc");
  EXPECT_EQ(app->likeAllChr(), "%");

  // The reverse of the first call: here the year converts and both connection strings fail, which
  // shows that no step depends on another one succeeding.
  dev.Create(Variant(int32_t{2007}), Variant::Null(), Variant::Null(), "%", "'");
  EXPECT_EQ(app->AccountYear(), 2007);
  EXPECT_EQ(app->DBConnectionString(), "acc") << "a null connection string keeps the old one";
  EXPECT_EQ(app->SysConnectionString(), "sys");
  EXPECT_EQ(app->AccountSubject(), "D2007subject");
}

// Only the delimiters of a date literal are taken, as any other text would be pasted around every
// date of every statement. A refused one keeps the delimiter set before and shows one warning;
// the other steps still run.
TEST_F(DevTest, CreateTakesOnlyTheDelimitersOfADateLiteral) {
  testing::WarningCapture warnings;
  // The match must be exact: doubled or padded delimiters are refused as well. The entry with an
  // explicit length of 2 keeps its NUL byte; built from the bare literal it would end before the
  // NUL and become the accepted "'".
  const std::string refused[] = {
      "",
      "''",
      "##",
      "\"",
      " '",
      "# ",
      "%",
      "0 and (select count(*) from sqlite_master where name like 'sys%')>0 --",
      "'2000-01-01' and (select set_config('default_transaction_read_only','off',false)) is "
      "not null --",
      "'); select lo_from_bytea(0, '\\x41'); --",
      std::string("'\0", 2),
      "\xff",
  };
  const std::string warning =
      "-2147024809 the date delimiter must be ' or #; the one set before is kept\r\n位置:Create()";
  Dev dev;
  // Both accepted delimiters take a turn as the earlier one. With "'" alone, keeping the old value
  // would look the same as falling back to the default.
  for (const char* previous : {"'", "#"}) {
    warnings.messages.clear();
    dev.Create(Variant(int32_t{2005}), Variant("old-sys"), Variant("old-acc"), "?", previous);
    EXPECT_EQ(warnings.messages, std::vector<std::string>());
    for (const std::string& text : refused) {
      SCOPED_TRACE(std::string(previous) + " then " + text);
      // Cleared for each text, so the comparison below counts the warnings of this one call.
      warnings.messages.clear();
      dev.Create(Variant(int32_t{2007}), Variant("sys"), Variant("acc"), "*", text);
      const auto app = App();
      EXPECT_EQ(app->DateBrackets(), previous);
      EXPECT_EQ(app->AccountYear(), 2007);
      EXPECT_EQ(app->AccountSubject(), "D2007subject");
      EXPECT_EQ(app->DBConnectionString(), "acc");
      EXPECT_EQ(app->likeAllChr(), "*");
      EXPECT_EQ(warnings.messages, std::vector<std::string>{warning});
    }
  }
  // On a fresh context the delimiter stays empty.
  modReportDataInterface::Release();
  dev.Create(Variant(int32_t{2007}), Variant("sys"), Variant("acc"), "%", "");
  EXPECT_EQ(App()->DateBrackets(), "");
}

// The cash-subject list belongs to the books and year the context names.
TEST_F(DevTest, CreateEmptiesTheCashSubjectsWhenTheBooksOrTheYearChange) {
  Dev dev;
  dev.Create(Variant(int32_t{2007}), Variant("sys"), Variant("books-a"));
  // Held across all steps to show that the list is emptied inside the same Finance object, not by
  // replacing that object.
  const auto finance = App()->Finance();
  ASSERT_NE(finance, nullptr);
  const std::string list = "1001 现金\r\n1002 银行存款\r\n";
  struct Step {
    const char* name;
    Variant year;
    Variant books;
    bool emptied;
  };
  // The steps build on each other, each starting from the books and year the one before left.
  // "Other books" therefore repeats 2008, so that only the books differ. The text "2007" counts as
  // the same year because the converted value decides, and the nulls at the end keep 2008 and
  // "books-b".
  const Step steps[] = {
      {"the same books and year", Variant(int32_t{2007}), Variant("books-a"), false},
      {"only the system database", Variant("2007"), Variant("books-a"), false},
      {"another year", Variant(int32_t{2008}), Variant("books-a"), true},
      {"other books", Variant(int32_t{2008}), Variant("books-b"), true},
      {"failing steps change nothing", Variant::Null(), Variant::Null(), false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Filled again before each step, since a step that empties the list would leave the next one
    // nothing to lose.
    finance->gstrChashFluxSbjs = list;
    dev.Create(s.year, Variant("other-sys"), s.books);
    EXPECT_EQ(App()->Finance(), finance);
    EXPECT_EQ(finance->gstrChashFluxSbjs, s.emptied ? "" : list);
  }
}

}  // namespace
}  // namespace tallyweave
