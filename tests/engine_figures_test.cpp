// The figure of every report data type on the 2007 books, on each way of storing them: the
// period rules, the 1900 entries, carry-down rules, per-side sums, dimension filters, the
// positive-balance types and the year tables.
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "engine_books.h"

namespace tallyweave::testing {
namespace {

using enum ReportDataType;

// Rows fill this by position, so the field order is part of the table: a new field belongs at the
// end with a default, or the later values of existing rows shift to other fields. The defaults
// stand for no filter, money figures, dates taken from the months and the default year.
struct Case {
  const char* what;
  // A subject takes in the codes that start with its own, so 1002 counts the lines of 100201, but
  // the code needs a subject row itself: 51 gives 0 although 5101 has lines.
  const char* Sid;
  // The type decides which lines count and on which side. For 5101 over the whole year the closing
  // balance is 1787 credit less 1602 debit, 185, while the accumulated figure is 1787, with
  // neither the 1600 carry-down nor the 1900 debit of 2.
  ReportDataType rdt;
  int16_t M1;
  int16_t M2;
  // Decimal text, positive on the subject's own balance side: a credit subject such as 5101 shows
  // its credits as positive, and a debit subject such as 1001 shows 7 + 100 - 300 as -193.
  const char* expected;
  // The four code filters narrow the lines to a code and those below it in its tree, and an empty
  // one does not filter. The positive-balance types ignore them: 2202 keeps its 1650 with all four
  // set.
  const char* Project = "";
  const char* Department = "";
  const char* Goods = "";
  const char* Company = "";
  // Selects the lines of one currency and, by default, sums their foreign amounts: 60 + 100 gives
  // 160 for USD. The line with debit 20 and credit 5 adds its 3 dollars to both sides and so
  // cancels out.
  const char* ForeignCur = "";
  // A quantity counts on each side whose money is not zero: 8 + 10 + 5 + 2 - 2 gives 23, and the
  // quantity 4 of the 0/0 line counts nowhere.
  bool isQuantity = false;
  // Keeps the currency as a filter but sums local money, so USD gives 400 + 700 + 20 - 5 = 1115
  // instead of 160.
  bool isFCur2RMB = false;
  // A given date replaces the start that M1 would set, yet M1 still decides on the 1900 entries:
  // from 2007-02-01 with M1 1 the figure is 7 - 300 = -293.
  const char* Dx1 = "";
  // The last day counted, whatever its time of day: 2007-03-19 leaves out the -300 of March 20 and
  // gives 1107, while 2007-03-20 13:45:00 takes it in and gives 807.
  const char* Dx2 = "";
  // 0 takes the default year, 2007 in these books. A year without tables, such as 2005, gives 0
  // and no warning.
  int16_t YY = 0;
};

// Lines of 1001: opening +1000, 1900-01-01 +7, 01-15 +100, 03-20 -300, 07-07 +5.
// 1002 and its sub-subjects: opening +8000, 02-10 +2000, 03-10 +180, 04-01 -40, 07-07 +6.
// 5101 (credit, under the rule 5101,5102 -> 3131): 1900-01-01 credit 7 and debit 2, 01-15 credit
// 100, 02-10 credit 1500 (510101, P01, D01), 03-10 credits 180 by project, and the carry-down
// voucher of 12-31 debit 1600 that also posts to 3131.
// 5102 (also under 510101,,5102, -> 4001): 02-10 credit 500, 03-05 credit 60 in a voucher posting
// to 4001, 12-31 debit 500.
const Case kCases[] = {
    {"opening of the year", "1001", 年初, 1, 3, "1000"},
    {"start of January holds the opening and 1900 entries", "1001", 期初, 1, 3, "1007"},
    {"start of February", "1001", 期初, 2, 3, "1107"},
    {"January to March with the 1900 entries", "1001", 本期, 1, 3, "-193"},
    {"this month is this period", "1001", 本月, 1, 3, "-193"},
    {"February to March without the 1900 entries", "1001", 本期, 2, 3, "-300"},
    {"end of March leaves out April 1st", "1001", 期末, 1, 3, "807"},
    {"accumulated is the closing balance without a rule", "1001", 累计, 1, 3, "807"},
    {"end of the year", "1001", 期末, 1, 12, "812"},
    {"debit turnover with the 1900 entries", "1001", 借方, 1, 3, "107"},
    {"debit turnover from February", "1001", 借方, 2, 3, "0"},
    {"credit turnover", "1001", 贷方, 1, 3, "300"},
    {"sub-subjects count in their parent", "1002", 期末, 1, 3, "10180"},
    {"a movement of April alone", "1002", 本期, 4, 4, "-40"},
    {"a sub-subject alone", "100201", 期末, 1, 12, "7006"},
    {"carry-down subject: the period and its 1900 credits", "5101", 本期, 1, 3, "1787"},
    {"carry-down subject this month", "5101", 本月, 1, 3, "1787"},
    {"carry-down subject from February: no 1900 entries", "5101", 本期, 2, 3, "1680"},
    {"accumulated leaves out the carry-down voucher", "5101", 累计, 1, 12, "1787"},
    {"closing balance keeps the carry-down voucher", "5101", 期末, 1, 12, "185"},
    {"closing balance of March, 1900 entries on both sides", "5101", 期末, 1, 3, "1785"},
    {"start of April", "5101", 期初, 4, 4, "1785"},
    {"debit turnover of the year", "5101", 借方, 1, 12, "1602"},
    {"credit turnover of the year", "5101", 贷方, 1, 12, "1787"},
    {"credit turnover from February", "5101", 贷方, 2, 12, "1680"},
    {"no opening entries", "5101", 年初, 1, 3, "0"},
    {"two rules match: the voucher posting to 4001 goes", "5102", 本期, 1, 3, "500"},
    {"the closing balance reads no rules", "5102", 期末, 1, 3, "560"},
    {"a direction written 借方 is debit", "5501", 本期, 1, 4, "340"},
    {"an empty direction is credit", "6001", 期末, 1, 12, "-9"},
    {"a code without a subject row", "1003", 期末, 1, 12, "0"},
    {"a parent code that is not a subject", "51", 期末, 1, 12, "0"},
    {"purchases have no figure", "1001", 采购, 1, 12, "0"},
    {"wages have no figure", "1001", 工资, 1, 12, "0"},
    // 1403: opening 400 (qty 8, USD 60, G01), 06-30 700 (qty 10, USD 100, G01, C01) and 350 (qty
    // 5, EUR 50, G0101), 05-05 debit 20 credit 5 (qty 2, USD 3, G02) and 0/0 (qty 4, USD 6, G02).
    {"money balance", "1403", 期末, 1, 12, "1465"},
    {"quantities per side: both sides of 20/5, neither of 0/0", "1403", 期末, 1, 12, "23", "", "",
     "", "", "", true},
    {"US dollars per side", "1403", 期末, 1, 12, "160", "", "", "", "", "USD"},
    {"US dollars in local money", "1403", 期末, 1, 12, "1115", "", "", "", "", "USD", false, true},
    {"euros", "1403", 期末, 1, 12, "50", "", "", "", "", "EUR"},
    {"the currency is trimmed", "1403", 期末, 1, 12, "160", "", "", "", "", " USD "},
    {"quantities of May and June", "1403", 本期, 5, 6, "15", "", "", "", "", "", true},
    {"opening quantity", "1403", 年初, 1, 3, "8", "", "", "", "", "", true},
    {"debit quantities leave out the opening entries", "1403", 借方, 1, 12, "17", "", "", "", "",
     "", true},
    {"credit turnover in dollars", "1403", 贷方, 1, 12, "3", "", "", "", "", "USD"},
    {"goods and the goods below them", "1403", 期末, 1, 12, "1450", "", "", "G01"},
    {"goods XY are not below X", "1403", 期末, 1, 12, "15", "", "", "G02"},
    {"a company tree", "1403", 期末, 1, 12, "700", "", "", "", "C01"},
    {"project tree 01 takes 01.01", "5101", 本期, 1, 3, "1500", "P01"},
    {"project 011 is not below 01", "5101", 本期, 1, 3, "11", "P011"},
    {"a project code holding - that its table holds", "5101", 本期, 1, 3, "13", "A-B"},
    {"a project its table does not hold", "5101", 本期, 1, 3, "23", "P09"},
    {"a project with a null node", "5101", 本期, 1, 3, "29", "P05"},
    {"a project with an empty node", "5101", 本期, 1, 3, "31", "P06"},
    {"a project holding a quote", "5101", 本期, 1, 3, "37", "P'Q"},
    {"only the text before the first blank", "5101", 本期, 1, 3, "1500", "P01 主项目"},
    {"a leading blank leaves no project", "5101", 本期, 1, 3, "1787", " P01"},
    {"department tree", "5101", 本期, 1, 3, "1500", "", "D01"},
    {"department of an expense", "5501", 本期, 1, 4, "300", "", "D02"},
    // 1122 keeps counterparty accounts: opening C01 +800, C02 +200, C03 -150; 01-15 C01 -50;
    // 06-30 C02 +30. 2202: 220201 opening -600 and 06-30 -1050, 220202 opening +100.
    {"positive debit balances per company", "1122", 借余, 1, 3, "950"},
    {"positive debit balances at the end of the year", "1122", 借余, 1, 12, "980"},
    {"positive credit balances per company", "1122", 贷余, 1, 3, "150"},
    {"positive opening debit balances", "1122", 年初借余, 1, 3, "1000"},
    {"positive opening credit balances", "1122", 年初贷余, 1, 3, "150"},
    {"the counterparty balances net in the closing balance", "1122", 期末, 1, 3, "800"},
    {"positive credit balances per sub-subject", "2202", 贷余, 1, 12, "1650"},
    {"positive debit balances per sub-subject", "2202", 借余, 1, 12, "100"},
    {"positive opening credit balances per sub-subject", "2202", 年初贷余, 1, 3, "600"},
    {"positive opening debit balances per sub-subject", "2202", 年初借余, 1, 3, "100"},
    {"the sub-subjects net in the closing balance", "2202", 期末, 1, 12, "1550"},
    {"positive balances ignore filters", "2202", 贷余, 1, 12, "1650", "P01", "D01", "G01", "C01",
     "USD", true},
    {"a start date in February with M1 1 keeps the 1900 entries", "1001", 本期, 1, 3, "-293", "",
     "", "", "", "", false, false, "2007-02-01"},
    {"both dates given", "1001", 本期, 3, 3, "-200", "", "", "", "", "", false, false, "2007-01-15",
     "2007-03-20"},
    {"an end date excludes the next day", "1001", 期末, 1, 3, "1107", "", "", "", "", "", false,
     false, "", "2007-03-19"},
    {"a time of day does not move the end", "1001", 期末, 1, 1, "807", "", "", "", "", "", false,
     false, "", "2007-03-20 13:45:00"},
    {"a start date written without leading zeros", "1001", 期初, 5, 5, "1107", "", "", "", "", "",
     false, false, "2007-1-16"},
    {"another year's tables", "1001", 期末, 1, 12, "95", "", "", "", "", "", false, false, "", "",
     2006},
    {"another year's opening", "1001", 年初, 1, 12, "40", "", "", "", "", "", false, false, "", "",
     2006},
    {"another year's March", "1001", 本期, 3, 3, "55", "", "", "", "", "", false, false, "", "",
     2006},
    {"a year without tables", "1001", 期末, 1, 12, "0", "", "", "", "", "", false, false, "", "",
     2005},
};

// The parameter is a backend, a kind of books and a date delimiter, and the test builds its own
// books from them instead of using the shared EngineTest fixture.
class FiguresTest : public ::testing::TestWithParam<std::tuple<Backend, BookKind, std::string>> {};

// All rows run against one set of books, so no row may depend on an earlier one or change the
// data. The checks do not stop the loop, and one run reports every wrong figure.
TEST_P(FiguresTest, EveryCaseGivesItsFigureWithoutWarning) {
  // Declared before the books, so it outlives them. Its messages are not cleared between rows and
  // add up until the check at the end.
  WarningCapture warnings(6);
  BooksFixture books(std::get<0>(GetParam()), std::get<1>(GetParam()), {}, std::get<2>(GetParam()));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each row needs a fresh request, because an evaluation writes its defaults back: a YY of 0
    // comes back as 2007.
    ReportRequest request = Request(c.Sid, c.rdt, c.M1, c.M2);
    request.Project = c.Project;
    request.Department = c.Department;
    request.Goods = c.Goods;
    request.Company = c.Company;
    request.ForeignCur = c.ForeignCur;
    request.isQuantity = c.isQuantity;
    request.isFCur2RMB = c.isFCur2RMB;
    request.Dx1 = c.Dx1;
    request.Dx2 = c.Dx2;
    request.YY = c.YY;
    EXPECT_EQ(books.Figure(request).ToString(), M(c.expected).ToString());
  }
  // Needed beside the figures because a failed evaluation can also give 0, which would satisfy the
  // rows that expect 0. A failure here shows the messages but not the row, since the trace has
  // ended by then.
  EXPECT_EQ(warnings.messages, std::vector<std::string>());
}

// Every combination runs the whole table, so an expected figure must hold for each way of storing
// the books. The order of the generators must match the tuple of FiguresTest.
INSTANTIATE_TEST_SUITE_P(Books, FiguresTest,
                         ::testing::Combine(::testing::ValuesIn(TestBackends()),
                                            ::testing::Values(BookKind::kStandard,
                                                              BookKind::kTimestamp,
                                                              BookKind::kLowerCase),
                                            ::testing::ValuesIn(DateDelimiters())),
                         [](const auto& param_info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them unique, so all three parts go in, and the
                           // delimiter by a name instead of its raw text.
                           return BackendName(std::get<0>(param_info.param)) +
                                  BookKindName(std::get<1>(param_info.param)) +
                                  DelimiterName(std::get<2>(param_info.param));
                         });

}  // namespace
}  // namespace tallyweave::testing
