// How an evaluation ends when something fails: missing tables give 0 silently, every other
// failure shows one warning with its location and leaves the figure stored so far.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_books.h"

namespace tallyweave::testing {
namespace {

using enum ReportDataType;

// The second line of a warning: its location.
std::string Location(const std::string& message) {
  const size_t at = message.find("\r\n");
  return at == std::string::npos ? std::string() : message.substr(at + 2);
}

// The first line of a warning: the error number and description.
std::string FirstLine(const std::string& message) {
  return message.substr(0, message.find("\r\n"));
}

class ErrorsTest : public EngineTest {};

// The 2008 voucher lines have no quantity column: the figure statement fails, and the warning
// names the statement that failed.
TEST_P(ErrorsTest, AFailingFigureStatementIsShownWithItsText) {
  ReportRequest request = Request("1001", 期末, 1, 12);
  request.YY = 2008;
  request.isQuantity = true;
  EXPECT_EQ(Figure(request), Money());
  ASSERT_EQ(warnings_.messages.size(), 1u);
  EXPECT_EQ(Location(warnings_.messages[0]),
            "位置:GetReportData()select sum(D2008CredenceItem.amount) from "
            "D2008CredenceItem,D2008Credence where D2008CredenceItem.lender_money<>0 and "
            "D2008CredenceItem.credence_id=D2008Credence.credence_id and "
            "D2008CredenceItem.subject_id like '1001%' and D2008Credence.credence_date<" +
                books().DateInStatement("2009-01-01"));

  // The money figure of the same year works.
  request.isQuantity = false;
  EXPECT_EQ(Figure(request), M("10"));
  EXPECT_EQ(warnings_.messages.size(), 1u);
}

// A null balance direction cannot be evaluated; the warning comes before any figure statement,
// so its location is the bare routine name.
TEST_P(ErrorsTest, ANullBalanceDirectionIsAnError) {
  EXPECT_EQ(Figure(Request("6002", 期末, 1, 12)), Money());
  ASSERT_EQ(warnings_.messages.size(), 1u);
  EXPECT_EQ(warnings_.messages[0], "94 无效使用 Null\r\n位置:GetReportData()");
}

// Types without a figure of their own still build the query context, whose statements can fail.
TEST_P(ErrorsTest, TypesWithoutAFigureStillReadTheSubject) {
  EXPECT_EQ(Figure(Request("6002", 采购, 1, 12)), Money());
  EXPECT_EQ(warnings_.messages.size(), 1u);
}

// The cash outflow of 6002 (its debit of 1 in the cash voucher of March 20) is computed before
// the subject lookup fails, and stays the figure.
TEST_P(ErrorsTest, TheFigureSoFarStands) {
  EXPECT_EQ(Figure(Request("6002", 流出, 1, 12)), M("1"));
  ASSERT_EQ(warnings_.messages.size(), 1u);
  EXPECT_EQ(Location(warnings_.messages[0]), "位置:GetReportData()");
}

// Missing tables end a request with 0 and no message.
TEST_P(ErrorsTest, MissingTablesGiveZeroSilently) {
  books().books().Run("DROP TABLE carrydown");
  books().books().Run("DROP TABLE 货品物料");
  struct Case {
    const char* what;
    const char* Sid;
    ReportDataType rdt;
    int16_t M2;
    const char* Goods;
    const char* expected;
  };
  const Case cases[] = {
      {"types that read the carry-down rules", "5101", 本期, 3, "", "0"},
      {"accumulated reads them too", "1001", 累计, 3, "", "0"},
      {"types that do not read them", "5101", 期末, 3, "", "1785"},
      {"the opening balance does not", "1001", 年初, 3, "", "1000"},
      {"nor the start of the period", "1001", 期初, 3, "", "1007"},
      {"nor the turnovers", "5101", 贷方, 12, "", "1787"},
      {"nor positive balances", "1122", 借余, 3, "", "950"},
      {"but the opening positive balances do", "1122", 年初借余, 3, "", "0"},
      {"and so do the cash figures", "5101", 流入, 12, "", "0"},
      {"a goods code without the goods table", "1403", 期末, 12, "G01", "0"},
      {"no goods code", "1403", 期末, 12, "", "1465"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportRequest request = Request(c.Sid, c.rdt, 1, c.M2);
    request.Goods = c.Goods;
    EXPECT_EQ(Figure(request).ToString(), M(c.expected).ToString());
  }
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// A context without a date delimiter writes no statement with a date, which the databases would
// read as arithmetic (SQLite) or refuse (PostgreSQL): a request that names its year ends with the
// warning and 0. Year 0 on a fresh context still finds no tables first and gives 0 silently.
TEST_P(ErrorsTest, NoDateDelimiterWritesNoDatedStatement) {
  const std::string refused =
      "-2147221008 no date delimiter: Create has not been called on this thread";
  const ReportDataType types[] = {年初, 期初, 本期, 累计, 期末, 借方, 贷方, 借余, 年初贷余};

  { Dev released; }  // the thread's context is fresh from here on
  for (const ReportDataType rdt : types) {
    SCOPED_TRACE(static_cast<int>(rdt));
    warnings_.messages.clear();
    ReportRequest request = Request("1001", rdt, 1, 3);
    EXPECT_EQ(Figure(request), Money());
    EXPECT_EQ(request.YY, 0);
    EXPECT_EQ(warnings_.messages, std::vector<std::string>()) << "year 0 has no tables";

    request.YY = 2007;
    EXPECT_EQ(Figure(request), Money());
    ASSERT_FALSE(warnings_.messages.empty());
    EXPECT_EQ(FirstLine(warnings_.messages.back()), refused);
  }

  // A Create on the fresh context whose delimiter is refused leaves it without one.
  books().dev().Create(Variant(int32_t{2007}), Variant(books().books().connection_string()),
                       Variant(books().books().connection_string()), "%", "");
  for (const ReportDataType rdt : {本期, 期末, 流入}) {
    SCOPED_TRACE(static_cast<int>(rdt));
    warnings_.messages.clear();
    EXPECT_EQ(Figure(Request("5101", rdt, 1, 3)), Money());
    ASSERT_FALSE(warnings_.messages.empty());
    for (const std::string& message : warnings_.messages) EXPECT_EQ(FirstLine(message), refused);
  }
}

// A request without a usable connection ends with a warning, not a crash.
TEST_P(ErrorsTest, NoConnection) {
  ReportRequest request = Request("1001", 期末, 1, 3);
  request.dCN = nullptr;
  EXPECT_EQ(books().dev().GetReportData(request), Money());
  ASSERT_EQ(warnings_.messages.size(), 1u);
  EXPECT_EQ(Location(warnings_.messages[0]), "位置:GetReportData()");
}

TEST_P(ErrorsTest, ClosedConnection) {
  books().connection()->Close();
  EXPECT_EQ(Figure(Request("1001", 期末, 1, 3)), Money());
  ASSERT_EQ(warnings_.messages.size(), 1u);
  EXPECT_EQ(Location(warnings_.messages[0]), "位置:GetReportData()");
}

// 9001 holds five lines of 99,999,999,999,999: twice their sum is beyond the money range. The
// combining evaluation warns and gives 0; the evaluation around it goes on with that 0.
TEST_P(ErrorsTest, OverflowWhenCombiningParts) {
  EXPECT_EQ(Figure(Request("9001+9001", 期末, 1, 12)), Money());
  ASSERT_EQ(warnings_.messages.size(), 1u);
  EXPECT_EQ(Location(warnings_.messages[0]), "位置:GetReportData()");
  EXPECT_EQ(FirstLine(warnings_.messages[0]).substr(0, 2), "6 ");

  EXPECT_EQ(Figure(Request("9001+9001-9001", 期末, 1, 12)), M("-499999999999995"));
  EXPECT_EQ(warnings_.messages.size(), 2u);
}

// A literal-code check that fails shows its own warning; the code is then split, and the parts
// meet the missing table silently.
TEST_P(ErrorsTest, AFailingLiteralCheckSplitsTheCode) {
  books().books().Run("DROP TABLE 项目");
  ReportRequest request = Request("5101", 本期, 1, 3);
  request.Project = "A-B";
  EXPECT_EQ(Figure(request), Money());
  ASSERT_EQ(warnings_.messages.size(), 1u);
  EXPECT_EQ(Location(warnings_.messages[0]), "位置:GetOneValueFromConnection()");
}

// A counterparty flag that is no yes/no value ends the positive-balance figure; the flag lookup
// is the statement named.
TEST_P(ErrorsTest, ACounterpartyFlagThatIsNotBoolean) {
  if (GetParam().backend != Backend::kSqlite) GTEST_SKIP() << "a boolean column holds only yes/no";
  books().books().Run("UPDATE D2007Subject SET 核算往来 = 'maybe' WHERE 科目代码 = '1122'");
  EXPECT_EQ(Figure(Request("1122", 借余, 1, 3)), Money());
  ASSERT_EQ(warnings_.messages.size(), 1u);
  EXPECT_EQ(Location(warnings_.messages[0]),
            "位置:GetReportData()select 核算往来 from D2007Subject where 科目代码='1122'");
}

// An empty or null flag is no counterparty: the groups are the sub-subjects alone.
TEST_P(ErrorsTest, AnEmptyCounterpartyFlagIsFalse) {
  books().books().Run("UPDATE D2007Subject SET 核算往来 = NULL WHERE 科目代码 = '1122'");
  EXPECT_EQ(Figure(Request("1122", 借余, 1, 3)), M("800"));
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Books, ErrorsTest, ::testing::ValuesIn(EngineParams()), EngineParamName);

}  // namespace
}  // namespace tallyweave::testing
