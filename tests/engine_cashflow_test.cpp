// Cash inflow and outflow, the cash-subject list and the sub-subject probe of clsFinance.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/app_context.h"
#include "engine/finance.h"
#include "engine_books.h"

namespace tallyweave::testing {
namespace {

using enum ReportDataType;

struct Case {
  const char* what;
  const char* Sid;
  ReportDataType rdt;
  int16_t M1;
  int16_t M2;
  const char* expected;
  const char* Project = "";
  const char* Dx1 = "";
  const char* Dx2 = "";
};

// Cash vouchers of 2007 with the setting "1001 现金": 01-15 (5101 credit 100, 1122 credit 50),
// 03-20 (5501 debit 300, 6002 debit 1), 07-07 (1001 and 100201 debit, 4001 credit 11). On
// 1900-01-01: the opening entries and the voucher with 5101 credit 7 and debit 2.
const Case kSettingCases[] = {
    {"inflow is the credit in cash vouchers", "5101", 流入, 1, 12, "100"},
    {"the debit does not reduce the inflow", "4001", 流入, 1, 12, "11"},
    {"outflow is the debit in cash vouchers", "5501", 流出, 1, 12, "300"},
    {"no debit in cash vouchers", "5101", 流出, 1, 12, "0"},
    {"a counterparty subject", "1122", 流入, 1, 12, "50"},
    {"January adds no 1900 entries", "5101", 流入, 1, 3, "100"},
    {"a period of 1900-01-01 takes them in", "5101", 流入, 1, 1, "7", "", "1900-01-01",
     "1900-01-01"},
    {"and their debits", "5101", 流出, 1, 1, "2", "", "1900-01-01", "1900-01-01"},
    {"a code without a subject row", "9999", 流入, 1, 12, "0"},
};

// With the cash subjects taken from the subject names (1001, 1002, 1012), 02-10 (510101 credit
// 1500 of P01), 03-10 (5101 credits 180), 04-01 (5501 debit 40) are cash vouchers too.
const Case kNameCases[] = {
    {"inflow from the bank vouchers too", "5101", 流入, 1, 12, "1780"},
    {"outflow from the bank vouchers too", "5501", 流出, 1, 12, "340"},
    {"a voucher with two cash lines counts once", "4001", 流入, 1, 12, "11"},
    {"a project filter", "5101", 流入, 1, 12, "1500", "P01"},
    {"the period ends before April", "5501", 流出, 1, 3, "300"},
};

class CashFlowTest : public EngineTest {
 protected:
  void Expect(const Case& c) {
    SCOPED_TRACE(c.what);
    ReportRequest request = Request(c.Sid, c.rdt, c.M1, c.M2);
    request.Project = c.Project;
    request.Dx1 = c.Dx1;
    request.Dx2 = c.Dx2;
    EXPECT_EQ(Figure(request).ToString(), M(c.expected).ToString());
  }

  // A Dev on the same books whose context starts with an empty cash-subject list.
  void Recreate() {
    { Dev released; }
    books().Create();
  }
};

TEST_P(CashFlowTest, FromTheSetting) {
  for (const Case& c : kSettingCases) Expect(c);
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// A missing entry, an empty one and one of line breaks and blanks all fall back to the names.
TEST_P(CashFlowTest, FromTheSubjectNames) {
  for (const char* sql : {"DELETE FROM sys_setting WHERE var = '现金科目'",
                          "UPDATE sys_setting SET value = '' WHERE var = '现金科目'",
                          "UPDATE sys_setting SET value = '\r\n  \r\n ' WHERE var = '现金科目'"}) {
    SCOPED_TRACE(sql);
    books().books().Run(sql);
    Recreate();
    for (const Case& c : kNameCases) Expect(c);
  }
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// Lines are separated by CR LF; a line counts by the text before its first blank, blank lines
// are skipped, and line feeds alone separate nothing.
TEST_P(CashFlowTest, ListLines) {
  struct Setting {
    const char* value;
    const char* inflow;  // of 5101 over the year
  };
  const Setting settings[] = {
      {"\r\n1002 银行存款 (工行, 建行)\r\n   \r\n", "1680"},
      {"1001\r\n1002", "1780"},
      {"1001\n1002", "0"},
      {"1001 现金\n1002 银行存款", "100"},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.value);
    books().books().Run(std::string("UPDATE sys_setting SET value = '") + s.value +
                        "' WHERE var = '现金科目'");
    Recreate();
    EXPECT_EQ(Figure(Request("5101", 流入, 1, 12)).ToString(), M(s.inflow).ToString());
  }
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// A cash-flow sum of more digits than a double keeps is read exactly.
TEST_P(CashFlowTest, SixteenDigitsAreExact) {
  books().books().Run(
      "INSERT INTO D2007Credence (credence_id, credence_no, credence_date) VALUES "
      "(13, 11, '2007-08-08')");
  books().books().Run(
      "INSERT INTO D2007CredenceItem (credence_id, subject_id, lender_money, debit_money, amount) "
      "VALUES (13, '1001', 123456789012.3456, 0, 0), (13, '5101', 0, 123456789012.3456, 0)");
  EXPECT_EQ(Figure(Request("5101", 流入, 1, 12)).ToString(), "123456789112.3456");
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// The list is read once per context while it is not empty; with no cash subject at all it
// stays empty, no statement runs, and the next request asks again.
TEST_P(CashFlowTest, TheListIsKeptOnceRead) {
  EXPECT_EQ(Figure(Request("5101", 流入, 1, 12)), M("100"));
  books().books().Run("UPDATE sys_setting SET value = '1002' WHERE var = '现金科目'");
  EXPECT_EQ(Figure(Request("5101", 流入, 1, 12)), M("100"));

  books().books().Run("UPDATE sys_setting SET value = '' WHERE var = '现金科目'");
  books().books().Run(
      "UPDATE D2007Subject SET 科目名称 = '现金账' WHERE 科目名称 IN "
      "('现金', '银行存款', '其他货币资金')");
  Recreate();
  EXPECT_EQ(Figure(Request("5101", 流入, 1, 12)), Money());
  books().books().Run("UPDATE sys_setting SET value = '1001' WHERE var = '现金科目'");
  EXPECT_EQ(Figure(Request("5101", 流入, 1, 12)), M("100"));
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// Without the settings table the read fails with one warning and no fallback by names.
TEST_P(CashFlowTest, AFailingCashSubjectRead) {
  books().books().Run("DROP TABLE sys_setting");
  Recreate();
  EXPECT_EQ(Figure(Request("5101", 流入, 1, 12)), Money());
  ASSERT_EQ(warnings_.messages.size(), 1u);
  EXPECT_NE(warnings_.messages[0].find("\r\n位置:GetCashSbj()"), std::string::npos);
  // Asked again on the next request.
  EXPECT_EQ(Figure(Request("5101", 流出, 1, 12)), Money());
  EXPECT_EQ(warnings_.messages.size(), 2u);
}

// A failure inside the cash-flow figure is shown with its own location; the request goes on,
// and here the missing project table then ends it silently.
TEST_P(CashFlowTest, AFailingCashFlowStatement) {
  books().books().Run("DROP TABLE 项目");
  ReportRequest request = Request("5101", 流入, 1, 12);
  request.Project = "P01";
  EXPECT_EQ(Figure(request), Money());
  ASSERT_EQ(warnings_.messages.size(), 1u);
  EXPECT_NE(warnings_.messages[0].find(
                "\r\n位置:现金流量：MyFun.getReportData()->getReportCashFluxData()"),
            std::string::npos);
}

// The subject lookup after the cash-flow figure drops it when the code has no subject row.
TEST_P(CashFlowTest, ACodeWithoutASubjectRowGivesZero) {
  books().books().Run("DELETE FROM D2007Subject WHERE 科目代码 = '5101'");
  EXPECT_EQ(Figure(Request("5101", 流入, 1, 12)), Money());
  EXPECT_EQ(Figure(Request("1122", 流入, 1, 12)), M("50"));
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// Without Create the connection string is empty: the list cannot be read.
TEST_P(CashFlowTest, WithoutCreate) {
  { Dev released; }
  ReportRequest request = Request("5101", 流入, 1, 12);
  request.YY = 2007;
  EXPECT_EQ(Figure(request), Money());
  ASSERT_GE(warnings_.messages.size(), 1u);
  EXPECT_NE(warnings_.messages[0].find("\r\n位置:GetCashSbj()"), std::string::npos);
}

TEST_P(CashFlowTest, SubjectHasChild) {
  const engine::EvaluationSettings settings = engine::ThreadSettings();
  struct Probe {
    const char* Sid;
    bool expected;
  };
  for (const Probe& c : {Probe{"1002", true}, Probe{"5101", true}, Probe{"1001", false},
                         Probe{"9", false}, Probe{"7", false}}) {
    SCOPED_TRACE(c.Sid);
    warnings_.event_turns = 0;
    EXPECT_EQ(engine::isSubjectHaveChild(settings, c.Sid), c.expected);
    EXPECT_EQ(warnings_.event_turns, 1);
  }
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Books, CashFlowTest, ::testing::ValuesIn(EngineParams()), EngineParamName);

}  // namespace
}  // namespace tallyweave::testing
