// The trial balance: the chart's code tree and the periods, every row against GetReportData of
// its subject alone (figures and warnings) under each kind of filter, the footer and the
// difference it names, depth and nonzero, the refusals; on demo books of two seeds on every
// backend, that parents add up to their children where the chart holds all the lines, that each
// row and each period chain, that the totals tie, and that the whole chart costs a few statements.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/trial_balance.h"
#include "engine_books.h"

namespace tallyweave::testing {
namespace {

using ::testing::HasSubstr;

// ---- the tree and the periods ------------------------------------------------------------------

TEST(TrialBalanceTreeTest, EachCodeFindsTheLongestCodeItBeginsWith) {
  // The codes come in no order, with 1002 twice, so PlaceInTree has to sort and drop as well as
  // link. Some lengths are left out on purpose: there is no 100 between 10 and 1001, and no 220
  // between 22 and 2202.
  std::vector<engine::ChartSubject> chart;
  for (const char* code : {"2202", "100101", "1002", "10", "1", "100201", "1001", "1002", "2",
                           "10010101", "22", "9"}) {
    chart.push_back({code, code == std::string("1002") ? "first" : "", BalanceSide::kDebit});
  }
  chart[7].name = "second";  // the same code again: the first one read stays
  // Works in place: the vector comes back in code order with level, parent and has_children filled
  // in, and parent is an index into this same vector, so it holds only for the order PlaceInTree
  // leaves.
  engine::PlaceInTree(chart);
  struct Expected {
    const char* code;
    int level;
    const char* parent;
    bool has_children;
  };
  // A level counts the codes of the chart above a subject, not its digits: 1001 begins with 1 and
  // 10, both listed, so it stands on level 3. String order puts a code right before the longer
  // codes that begin with it, so parents precede children.
  const std::vector<Expected> expected = {{"1", 1, "", true},
                                          {"10", 2, "1", true},
                                          {"1001", 3, "10", true},
                                          {"100101", 4, "1001", true},
                                          {"10010101", 5, "100101", false},
                                          {"1002", 3, "10", true},
                                          {"100201", 4, "1002", false},
                                          {"2", 1, "", true},
                                          {"22", 2, "2", true},
                                          {"2202", 3, "22", false},
                                          {"9", 1, "", false}};
  // Twelve codes went in and eleven come out, as the second 1002 is gone. A fatal check, because
  // the loop below indexes expected with the chart's positions.
  ASSERT_EQ(chart.size(), expected.size());
  for (size_t i = 0; i < chart.size(); ++i) {
    SCOPED_TRACE(expected[i].code);
    EXPECT_EQ(chart[i].code, expected[i].code);
    EXPECT_EQ(chart[i].level, expected[i].level);
    // A negative parent marks a top-level subject; it must be tested before the cast to size_t,
    // which would turn it into a huge index.
    EXPECT_EQ(
        chart[i].parent < 0 ? std::string() : chart[static_cast<size_t>(chart[i].parent)].code,
        expected[i].parent);
    EXPECT_EQ(chart[i].has_children, expected[i].has_children);
  }
  // Position 5 is 1002 after sorting. The name shows that sorting and dropping kept equal codes in
  // the order they were read.
  EXPECT_EQ(chart[5].name, "first");
}

TEST(TrialBalanceTreeTest, PeriodsOfEachKindOfColumns) {
  struct Case {
    int16_t M1, M2;
    PeriodColumns columns;
    std::vector<std::pair<int, int>> periods;
  };
  // Quarters are those of the calendar, cut to the months asked for, not runs of three months from
  // M1: months 2 to 7 give 2-3, 4-6 and 7-7. Both ends of a period are inclusive.
  const std::vector<Case> cases = {
      {1, 12, PeriodColumns::kNone, {{1, 12}}},
      {3, 5, PeriodColumns::kMonth, {{3, 3}, {4, 4}, {5, 5}}},
      {1, 12, PeriodColumns::kQuarter, {{1, 3}, {4, 6}, {7, 9}, {10, 12}}},
      {2, 7, PeriodColumns::kQuarter, {{2, 3}, {4, 6}, {7, 7}}},
      {5, 5, PeriodColumns::kQuarter, {{5, 5}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, int>> got;
    for (const TrialBalancePeriod& p : PeriodsOf(c.M1, c.M2, c.columns)) {
      got.emplace_back(p.M1, p.M2);
    }
    EXPECT_EQ(got, c.periods) << c.M1 << "-" << c.M2;
  }
}

// ---- the engine's books ------------------------------------------------------------------------

// The four figures of a subject over a period asked for alone, with the warnings they showed.
struct Alone {
  TrialBalanceFigures figures;
  std::vector<std::string> warnings;  // each once
};

// Builds the expected side of the comparison from four separate GetReportData calls that carry the
// same filters as the trial balance. It empties the captured messages first and leaves its own
// behind, so a caller that checks the message box must clear it again.
Alone FiguresAlone(BooksFixture& books, WarningCapture& warnings, const std::string& code,
                   int16_t year, const TrialBalancePeriod& period,
                   const TrialBalanceOptions& options) {
  Alone alone;
  warnings.messages.clear();
  // Each type is paired with the address of the field it fills, so the loop writes straight into
  // alone. A figure added to the comparison needs its line here.
  const std::pair<ReportDataType, Money*> types[] = {
      {ReportDataType::期初, &alone.figures.opening},
      {ReportDataType::借方, &alone.figures.debit},
      {ReportDataType::贷方, &alone.figures.credit},
      {ReportDataType::期末, &alone.figures.closing}};
  for (const auto& [rdt, figure] : types) {
    ReportRequest request = Request(code, rdt, period.M1, period.M2);
    // The caller passes the year the trial balance reports, not the one in the options, which may
    // be 0 for the year of Create.
    request.YY = year;
    request.Project = options.Project;
    request.Department = options.Department;
    request.Goods = options.Goods;
    request.Company = options.Company;
    request.ForeignCur = options.ForeignCur;
    request.isQuantity = options.isQuantity;
    request.isFCur2RMB = options.isFCur2RMB;
    *figure = books.Figure(request);
  }
  // One cause can make several of the four figures fail with the same text. Each text is kept
  // once, in the order it was first shown.
  for (const std::string& message : warnings.messages) {
    if (std::find(alone.warnings.begin(), alone.warnings.end(), message) == alone.warnings.end()) {
      alone.warnings.push_back(message);
    }
  }
  return alone;
}

// A balance signed on the debit side.
Money DebitSigned(Money balance, BalanceSide side) {
  // Balances are given on the subject's own side, so a credit subject's is negated: a credit
  // balance of 150 becomes -150, and an overdrawn one of -40 becomes 40.
  return side == BalanceSide::kDebit ? balance : Money().TrySubtract(balance).value();
}

// Every row's figures and warnings are those of its subject asked for alone, and its two
// balances stand on the column their sign gives them.
void ExpectRowsAreTheFigures(BooksFixture& books, WarningCapture& warnings, const TrialBalance& tb,
                             const TrialBalanceOptions& options) {
  // Asks for every figure of every row again, so the cost is rows times periods times four
  // requests. The fatal check on the number of figures keeps the inner loop from indexing past the
  // end of a row.
  for (const TrialBalanceRow& row : tb.rows) {
    ASSERT_EQ(row.figures.size(), tb.periods.size());
    for (size_t p = 0; p < tb.periods.size(); ++p) {
      SCOPED_TRACE(
          fmt::format("subject {} months {}-{}", row.code, tb.periods[p].M1, tb.periods[p].M2));
      const Alone alone = FiguresAlone(books, warnings, row.code, tb.YY, tb.periods[p], options);
      const TrialBalanceFigures& got = row.figures[p];
      EXPECT_EQ(got.opening, alone.figures.opening);
      EXPECT_EQ(got.debit, alone.figures.debit);
      EXPECT_EQ(got.credit, alone.figures.credit);
      EXPECT_EQ(got.closing, alone.figures.closing);
      // Only containment is checked, because a row collects the warnings of all its periods while
      // alone holds those of one period.
      for (const std::string& warning : alone.warnings) {
        EXPECT_THAT(row.warnings, ::testing::Contains(warning));
      }
      if (!alone.warnings.empty()) {
        EXPECT_TRUE(row.failed);
      }
      // The sign decides the column, not the subject's side: a credit subject with a balance of
      // -40 has a net of 40 and shows 40 under debit and 0 under credit. At most one of the two
      // columns is not 0.
      for (const auto& [balance, sides] :
           {std::pair{got.opening, got.opening_sides}, std::pair{got.closing, got.closing_sides}}) {
        const Money net = DebitSigned(balance, row.side);
        EXPECT_EQ(sides.debit, net > Money() ? net : Money());
        EXPECT_EQ(sides.credit, net < Money() ? Money().TrySubtract(net).value() : Money());
      }
    }
    // Checked once per row after all its periods: a row has failed exactly when it carries a
    // warning, so neither can be set without the other.
    EXPECT_EQ(row.failed, !row.warnings.empty()) << row.code;
  }
}

// Runs on the engine's fixture books once for each engine parameter. Tests should ask through Get,
// which adds the check that nothing reached the message box.
class TrialBalanceTest : public EngineTest {
 protected:
  std::optional<TrialBalance> Get(const TrialBalanceOptions& options,
                                  CaughtError* error = nullptr) {
    // Messages left by an earlier FiguresAlone or Figure call would otherwise be taken for the
    // trial balance's own.
    warnings_.messages.clear();
    std::optional<TrialBalance> tb =
        books().dev().GetTrialBalance(*books().connection(), options, error);
    EXPECT_THAT(warnings_.messages, ::testing::IsEmpty()) << "a trial balance shows nothing";
    return tb;
  }
};

// Sets the months and columns only; the year, depth, filters and flags keep their defaults, and
// tests change them on the returned copy.
TrialBalanceOptions Months(int16_t M1, int16_t M2, PeriodColumns columns = PeriodColumns::kNone) {
  TrialBalanceOptions options;
  options.M1 = M1;
  options.M2 = M2;
  options.columns = columns;
  return options;
}

TEST_P(TrialBalanceTest, EveryRowIsTheFiguresOfItsSubjectUnderEveryFilter) {
  struct Case {
    const char* name;
    TrialBalanceOptions options;
  };
  // The filters are set by position below, so a case inserted in the middle shifts them onto the
  // wrong names. Add new cases at the end.
  std::vector<Case> cases = {{"the year", Months(1, 12)},
                             {"months", Months(1, 4, PeriodColumns::kMonth)},
                             {"quarters", Months(2, 12, PeriodColumns::kQuarter)},
                             {"project", Months(1, 12)},
                             {"department and company", Months(3, 12)},
                             {"quantities of a currency", Months(1, 12)},
                             {"a currency in local money", Months(1, 12)},
                             {"goods and a composite project", Months(1, 12)}};
  cases[3].options.Project = "P01";
  cases[4].options.Department = "D01";
  cases[4].options.Company = "C01";
  cases[5].options.ForeignCur = "USD";
  cases[5].options.isQuantity = true;
  cases[6].options.ForeignCur = "USD";
  cases[6].options.isFCur2RMB = true;
  cases[7].options.Goods = "G01";
  // A composite code in a filter, together with a plain goods filter, so the bulk evaluation must
  // agree with single requests on both at once.
  cases[7].options.Project = "P01-P0101";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TrialBalance> tb = Get(c.options);
    ASSERT_TRUE(tb.has_value());
    // None of the cases sets a year, so this is the year of Create, resolved and handed back in
    // the result.
    EXPECT_EQ(tb->YY, 2007);
    EXPECT_EQ(tb->rows.size(), 19u);  // every subject of the chart
    ExpectRowsAreTheFigures(books(), warnings_, *tb, c.options);
  }
}

TEST_P(TrialBalanceTest, RowsCarryTheChartsTreeSidesAndFailures) {
  const std::optional<TrialBalance> tb = Get(Months(1, 12));
  ASSERT_TRUE(tb.has_value());
  std::map<std::string, const TrialBalanceRow*> rows;
  // The map points into tb->rows, so tb must outlive it and its rows must not be changed or moved.
  for (const TrialBalanceRow& row : tb->rows) rows[row.code] = &row;
  struct Expected {
    const char* code;
    const char* name;
    BalanceSide side;
    int level;
    const char* parent;
    bool failed;  // a null balance direction fails the subject's figures
  };
  // The picks cover both levels, both sides and the irregular ways a balance direction is written
  // in the chart. An empty direction gives a credit subject that works, while a null one also
  // lands on the credit side but fails.
  for (const Expected& e : std::vector<Expected>{
           {"1002", "银行存款", BalanceSide::kDebit, 1, "", false},
           {"100202", "建行", BalanceSide::kDebit, 2, "1002", false},
           {"220201", "应付甲", BalanceSide::kCredit, 2, "2202", false},
           {"510101", "产品收入", BalanceSide::kCredit, 2, "5101", false},
           {"5102", "其他业务收入", BalanceSide::kCredit, 1, "", false},
           {"5501", "管理费用", BalanceSide::kDebit, 1, "", false},  // written 借方
           {"6001", "待定甲", BalanceSide::kCredit, 1, "", false},   // written empty
           {"6002", "待定乙", BalanceSide::kCredit, 1, "", true}}) {
    SCOPED_TRACE(e.code);
    // Must come before the lookup: operator[] on a missing code would insert a null pointer, which
    // the next line would dereference.
    ASSERT_EQ(rows.count(e.code), 1u);
    const TrialBalanceRow& row = *rows[e.code];
    EXPECT_EQ(row.name, e.name);
    EXPECT_EQ(row.side, e.side);
    EXPECT_EQ(row.level, e.level);
    EXPECT_EQ(row.parent, e.parent);
    EXPECT_EQ(row.failed, e.failed);
    EXPECT_EQ(row.warnings.empty(), !e.failed);
  }
  EXPECT_TRUE(rows["1002"]->has_children);
  EXPECT_FALSE(rows["1001"]->has_children);
  // One failed row, here 6002, is enough to mark the whole trial balance as failed.
  EXPECT_TRUE(tb->failed);
  // Each row's parent comes before it.
  std::set<std::string> seen;
  // Lets a reader build the tree in a single pass, since a parent is already known when its child
  // arrives.
  for (const TrialBalanceRow& row : tb->rows) {
    if (!row.parent.empty()) {
      EXPECT_EQ(seen.count(row.parent), 1u) << row.code;
    }
    seen.insert(row.code);
  }
}

// The fixture's voucher of January 15 does not balance (five lines of 99999999999999 on 9001
// against 150), so every total from January on names its difference.
TEST_P(TrialBalanceTest, TheFooterAddsTheTopLevelRowsAndNamesWhatDoesNotTie) {
  const std::optional<TrialBalance> tb = Get(Months(1, 12, PeriodColumns::kQuarter));
  ASSERT_TRUE(tb.has_value());
  ASSERT_EQ(tb->totals.size(), 4u);
  for (size_t p = 0; p < tb->periods.size(); ++p) {
    // The footer is worked out again from the rows, one set of sums for each quarter, all starting
    // from 0.
    TrialBalanceTotals sums;
    for (const TrialBalanceRow& row : tb->rows) {
      // A parent's figures already hold the lines of its sub-subjects, so adding deeper rows would
      // count those lines twice.
      if (row.level != 1) continue;
      const TrialBalanceFigures& f = row.figures[p];
      // The balances are added by column, not netted: a top-level subject of 40 on the debit side
      // and one of 150 on the credit side give 40 and 150, not a single -110. TryAdd has no value
      // when a sum leaves the range of Money; the fixture's sums stay within it.
      sums.opening.debit = *sums.opening.debit.TryAdd(f.opening_sides.debit);
      sums.opening.credit = *sums.opening.credit.TryAdd(f.opening_sides.credit);
      sums.turnover.debit = *sums.turnover.debit.TryAdd(f.debit);
      sums.turnover.credit = *sums.turnover.credit.TryAdd(f.credit);
      sums.closing.debit = *sums.closing.debit.TryAdd(f.closing_sides.debit);
      sums.closing.credit = *sums.closing.credit.TryAdd(f.closing_sides.credit);
    }
    const TrialBalanceTotals& totals = tb->totals[p];
    EXPECT_EQ(totals.opening.debit, sums.opening.debit) << p;
    EXPECT_EQ(totals.opening.credit, sums.opening.credit) << p;
    EXPECT_EQ(totals.turnover.debit, sums.turnover.debit) << p;
    EXPECT_EQ(totals.turnover.credit, sums.turnover.credit) << p;
    EXPECT_EQ(totals.closing.debit, sums.closing.debit) << p;
    EXPECT_EQ(totals.closing.credit, sums.closing.credit) << p;
  }
  // One period that does not tie makes the whole trial balance not tie.
  EXPECT_FALSE(tb->totals[0].ties());
  EXPECT_FALSE(tb->ties());
  const TrialBalanceTotals& q1 = tb->totals[0];
  // Built from the totals themselves, so the text must repeat the footer's amounts exactly. The
  // difference is debit less credit, and is negative when the credit side is larger.
  const std::string turnover = fmt::format(
      "months 1-3: the debit and credit turnover do not tie: debit {}, credit {}, "
      "difference {}",
      q1.turnover.debit.ToString(), q1.turnover.credit.ToString(),
      q1.turnover.debit.TrySubtract(q1.turnover.credit)->ToString());
  EXPECT_THAT(tb->differences, ::testing::Contains(turnover));
  // The next quarter opens with what the first closed with, so its opening is off too.
  EXPECT_THAT(tb->differences,
              ::testing::Contains(HasSubstr("months 4-6: the opening balances do not tie")));
}

TEST_P(TrialBalanceTest, TotalsBeyondTheRangeOfMoneyAreAWarning) {
  // 9002 needs its own chart entry to become a second top-level row beside 9001, and its lines
  // need voucher 99 to have a date within the year.
  for (const char* sql : {"INSERT INTO D2007Subject VALUES ('9002', 'more', '借', '0')",
                          "INSERT INTO D2007Credence VALUES (99, 99, '2007-02-02')"}) {
    books().books().Run(sql);
  }
  // Five lines of 99999999999999 make 499999999999995, which a row can still hold, as 9001 does
  // with the same sum. Only the footer's total of the two, 999999999999990, leaves the range.
  for (int i = 0; i < 5; ++i) {
    books().books().Run(
        "INSERT INTO D2007CredenceItem VALUES (99, '9002', 99999999999999, 0, 0, 0, NULL, NULL, "
        "NULL, NULL, NULL)");
  }
  const std::optional<TrialBalance> tb = Get(Months(1, 12));
  ASSERT_TRUE(tb.has_value());
  EXPECT_TRUE(tb->failed);
  // The overflow belongs to the footer, so its warning stands on the trial balance and not on a
  // row. With a single period there is exactly one.
  ASSERT_EQ(tb->warnings.size(), 1u);
  EXPECT_THAT(tb->warnings[0], HasSubstr("months 1-12: the totals are beyond the range of money"));
  EXPECT_THAT(tb->differences, ::testing::Contains(HasSubstr("beyond the range of money")));
  // A period whose totals could not be added up must not pass for one that ties.
  EXPECT_FALSE(tb->ties());
}

// depth lists the levels down to it; nonzero leaves out a row only when it and every row listed
// below it are all 0 (and it has not failed).
TEST_P(TrialBalanceTest, DepthAndNonzeroChooseTheRows) {
  // A subject without lines under one with lines, and one without lines whose figures fail.
  books().books().Run("INSERT INTO D2007Subject VALUES ('100203', '农行', '借', '0')");
  // The null direction makes this subject fail like 6002, so its zeros are not real ones and the
  // row has to stay.
  books().books().Run("INSERT INTO D2007Subject VALUES ('6003', '待定丙', NULL, '0')");
  // The unfiltered list is the reference for both filters below. It is asked for after the two
  // inserts so that it holds the new subjects.
  const std::optional<TrialBalance> all = Get(Months(3, 3));
  ASSERT_TRUE(all.has_value());
  for (const int depth : {1, 2}) {
    TrialBalanceOptions options = Months(3, 3);
    options.depth = depth;
    const std::optional<TrialBalance> tb = Get(options);
    ASSERT_TRUE(tb.has_value());
    std::vector<std::string> expected;
    for (const TrialBalanceRow& row : all->rows) {
      if (row.level <= depth) expected.push_back(row.code);
    }
    std::vector<std::string> got;
    for (const TrialBalanceRow& row : tb->rows) got.push_back(row.code);
    EXPECT_EQ(got, expected) << depth;
    ASSERT_EQ(tb->totals.size(), 1u);
    // The footer covers the whole chart whatever depth is listed, so hiding rows must not change
    // it.
    EXPECT_EQ(tb->totals[0].closing.debit, all->totals[0].closing.debit);
  }

  TrialBalanceOptions options = Months(3, 3);
  options.nonzero = true;
  const std::optional<TrialBalance> nonzero = Get(options);
  ASSERT_TRUE(nonzero.has_value());
  // Looking at figures[0] is enough because months 3 to 3 without columns form a single period.
  const auto zero = [](const TrialBalanceRow& row) {
    const TrialBalanceFigures& f = row.figures[0];
    return !row.failed && f.opening.IsZero() && f.debit.IsZero() && f.credit.IsZero() &&
           f.closing.IsZero();
  };
  std::set<std::string> kept;
  for (const TrialBalanceRow& row : all->rows) {
    if (!zero(row)) kept.insert(row.code);
  }
  // A second pass keeps the parents of kept rows, even parents that are 0 themselves. Walking
  // forward lifts a row only to its direct parent; a chart with a third level would need the rows
  // taken from last to first.
  for (const TrialBalanceRow& row : all->rows) {
    if (kept.count(row.code) != 0 && !row.parent.empty()) kept.insert(row.parent);
  }
  std::vector<std::string> expected;
  for (const TrialBalanceRow& row : all->rows) {
    if (kept.count(row.code) != 0) expected.push_back(row.code);
  }
  std::vector<std::string> got;
  for (const TrialBalanceRow& row : nonzero->rows) got.push_back(row.code);
  EXPECT_EQ(got, expected);
  // Makes sure the filter left something out, as the comparison above would also hold if no row
  // were all 0.
  EXPECT_LT(got.size(), all->rows.size());
  EXPECT_THAT(got, ::testing::Not(::testing::Contains("100203")));
  EXPECT_THAT(got, ::testing::Contains("6003"));  // failed, all 0
}

TEST_P(TrialBalanceTest, ChartCodesThatCannotBeAskedForAsTheyStandFailTheirRows) {
  // A request would read these codes as something else: 1001+2 as the sum of two codes, and the
  // blanks around 1003 and 1004 would be trimmed. The row would then show the figures of another
  // code under its own name.
  for (const char* code : {"1001+2", " 1003", "1004 ", ""}) {
    books().books().Run(
        fmt::format("INSERT INTO D2007Subject VALUES ('{}', 'odd', '借', '0')", code));
  }
  const std::optional<TrialBalance> tb = Get(Months(1, 12));
  ASSERT_TRUE(tb.has_value());
  std::map<std::string, const TrialBalanceRow*> rows;
  for (const TrialBalanceRow& row : tb->rows) rows[row.code] = &row;
  for (const char* code : {"1001+2", " 1003", "1004 ", ""}) {
    SCOPED_TRACE(std::string("\"") + code + "\"");
    ASSERT_EQ(rows.count(code), 1u);
    EXPECT_TRUE(rows[code]->failed);
    ASSERT_EQ(rows[code]->warnings.size(), 1u);
    EXPECT_THAT(rows[code]->warnings[0], HasSubstr("cannot be asked for as it stands"));
    EXPECT_TRUE(rows[code]->figures[0].closing.IsZero());
  }
  // An odd code still takes its place in the tree by its beginning, and its failure does not
  // spread up to the parent.
  EXPECT_EQ(rows["1001+2"]->parent, "1001");
  EXPECT_FALSE(rows["1001"]->failed);
}

TEST_P(TrialBalanceTest, WhatNamesNoTrialBalanceIsRefused) {
  struct Case {
    const char* name;
    TrialBalanceOptions options;
    int32_t number;
    const char* says;
  };
  // The last case gives 0 for M2, which becomes 6 before the months are compared, so the message
  // names 9-6 and not 9-0. As above, the options set below go by position.
  std::vector<Case> cases = {
      {"a year below 0", Months(1, 12), error_number::kInvalidArgument, "year -1"},
      {"months backwards", Months(5, 3), error_number::kInvalidArgument,
       "months 5-3: the first month is after the last"},
      {"a depth below 0", Months(1, 12), error_number::kInvalidArgument, "depth -1"},
      {"a year without tables", Months(1, 12), error_number::kNoSuchObject,
       "year 2030 has no chart"},
      // The current month (June) after the month given.
      {"a default month", Months(9, 0), error_number::kInvalidArgument, "months 9-6"},
  };
  cases[0].options.YY = -1;
  cases[2].options.depth = -1;
  cases[3].options.YY = 2030;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so a refusal that fills in nothing cannot pass on the error of
    // the case before.
    CaughtError error;
    EXPECT_FALSE(Get(c.options, &error).has_value());
    EXPECT_EQ(error.Number, c.number);
    EXPECT_THAT(error.Description, HasSubstr(c.says));
  }
  // A year of 0 is the Create year, months out of range the current month.
  const std::optional<TrialBalance> tb = Get(Months(0, 13));
  // Get also checks here that the month 13 shows no message, whereas GetReportData warns about it
  // through the message box.
  ASSERT_TRUE(tb.has_value());
  EXPECT_EQ(tb->YY, 2007);
  EXPECT_EQ(tb->M1, 6);
  EXPECT_EQ(tb->M2, 6);
}

// Figures that fail on the books (2008 has no quantity column) fail their rows, each with the
// warning the figure gives alone.
TEST_P(TrialBalanceTest, FiguresThatFailOnTheBooksFailTheirRows) {
  TrialBalanceOptions options = Months(1, 12);
  options.YY = 2008;
  options.isQuantity = true;
  const std::optional<TrialBalance> tb = Get(options);
  ASSERT_TRUE(tb.has_value());
  // The 2008 chart has one subject, so the comparison below covers that single row, and its
  // expected figures are asked for in 2008 through tb->YY.
  ASSERT_EQ(tb->rows.size(), 1u);
  EXPECT_TRUE(tb->rows[0].failed);
  EXPECT_TRUE(tb->failed);
  ExpectRowsAreTheFigures(books(), warnings_, *tb, options);
}

TEST_P(TrialBalanceTest, TheWholeChartCostsAFewStatements) {
  std::vector<std::string> statements;
  // The observer writes to a local vector by reference. It is taken off right after the call,
  // before the fatal check that may leave the test, so that no later statement writes to a vector
  // that is gone.
  books().connection()->SetStatementObserver(
      [&](const StatementTrace& trace) { statements.push_back(trace.sql); });
  const std::optional<TrialBalance> tb = Get(Months(1, 12, PeriodColumns::kMonth));
  books().connection()->SetStatementObserver({});
  // Twelve months of at least 19 subjects with four figures each are over 900 figures, so a
  // statement for each subject or month would pass the bound below at once.
  ASSERT_TRUE(tb.has_value());
  // The chart, the subject lookups in bulk, the cheap statements that decide whether the lines
  // need their vouchers joined (here the range of voucher ids, the lines counted up to a bound
  // and one pass over the vouchers) and one grouped statement for every figure of every subject
  // and month: not a statement per subject.
  EXPECT_LE(statements.size(), 6u) << fmt::format("{}", fmt::join(statements, "\n"));
}

INSTANTIATE_TEST_SUITE_P(Backends, TrialBalanceTest, ::testing::ValuesIn(EngineParams()),
                         EngineParamName);

// ---- demo books --------------------------------------------------------------------------------

class TrialBalanceDemoTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Demo books of a seed on the suite's backend, with a Dev created for 2024 on them.
  void MakeBooks(int seed) {
    // The connection goes before the books it is open on, and both go before the next seed makes
    // new ones.
    connection_.reset();
    postgres_.reset();
    std::string target;
    if (GetParam() == Backend::kSqlite) {
      // The seed is part of the name, so the second seed gets a file of its own and never meets
      // the first one's books.
      const std::string path = dir_.File(fmt::format("books{}.db", seed));
      db_ = "sqlite:" + path;
      target = "'" + path + "'";
    } else {
      postgres_ = MakePostgresBooks({});
      db_ = postgres_->connection_string();
      target = "--db '" + db_ + "'";
    }
    const CommandResult made =
        RunTallyweave(dir_, fmt::format("demo-db {} --lines 4000 --seed {}", target, seed));
    ASSERT_EQ(made.status, 0) << made.err;
    connection_ = Connection::Open(db_);
    ASSERT_NE(connection_, nullptr);
    dev_.Create(Variant(int32_t{2024}), Variant(db_), Variant(db_));
  }

  // On a refusal this records the failure with its description and returns an empty trial balance,
  // so the caller's check on the number of rows is what stops the test.
  TrialBalance Get(const TrialBalanceOptions& options) {
    CaughtError error;
    std::optional<TrialBalance> tb = dev_.GetTrialBalance(*connection_, options, &error);
    EXPECT_TRUE(tb.has_value()) << error.Description;
    return tb.value_or(TrialBalance());
  }

  // The figures of a subject alone.
  Money Figure(const std::string& code, ReportDataType rdt, const TrialBalancePeriod& period) {
    ReportRequest request = Request(code, rdt, period.M1, period.M2);
    // The request only borrows the connection; the fixture keeps ownership.
    request.dCN = connection_.get();
    return dev_.GetReportData(request);
  }

  WarningCapture warnings_{6};
  TempDir dir_;
  std::string db_;
  std::unique_ptr<Books> postgres_;
  std::unique_ptr<Connection> connection_;
  // Members are destroyed in reverse order, so the Dev goes first, then the connection, then the
  // books and the directory that hold the data. Keep this order when adding members.
  Dev dev_;
};

Money Sum(Money a, Money b) { return a.TryAdd(b).value(); }
Money Difference(Money a, Money b) { return a.TrySubtract(b).value(); }

TEST_P(TrialBalanceDemoTest, RowsAreTheFiguresParentsAddUpAndEverythingTies) {
  for (const int seed : {1, 5}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    MakeBooks(seed);
    const TrialBalance quarters = Get(Months(1, 12, PeriodColumns::kQuarter));
    const TrialBalance months = Get(Months(1, 12, PeriodColumns::kMonth));
    // Fatal, because the loops below pair the rows of the two trial balances by position; the code
    // is compared again for each row.
    ASSERT_EQ(quarters.rows.size(), 151u);
    ASSERT_EQ(months.rows.size(), 151u);
    EXPECT_FALSE(quarters.failed);
    EXPECT_TRUE(quarters.ties()) << fmt::format("{}", fmt::join(quarters.differences, "\n"));
    EXPECT_TRUE(months.ties()) << fmt::format("{}", fmt::join(months.differences, "\n"));
    EXPECT_THAT(warnings_.messages, ::testing::IsEmpty());

    std::map<std::string, const TrialBalanceRow*> by_code;
    for (const TrialBalanceRow& row : quarters.rows) by_code[row.code] = &row;
    int parents_checked = 0;
    for (size_t r = 0; r < quarters.rows.size(); ++r) {
      const TrialBalanceRow& row = quarters.rows[r];
      const TrialBalanceRow& monthly = months.rows[r];
      ASSERT_EQ(monthly.code, row.code);
      for (size_t p = 0; p < quarters.periods.size(); ++p) {
        SCOPED_TRACE(fmt::format("{} quarter {}", row.code, p + 1));
        const TrialBalancePeriod& period = quarters.periods[p];
        const TrialBalanceFigures& f = row.figures[p];
        // The library's figures of the subject alone.
        EXPECT_EQ(f.opening, Figure(row.code, ReportDataType::期初, period));
        EXPECT_EQ(f.debit, Figure(row.code, ReportDataType::借方, period));
        EXPECT_EQ(f.credit, Figure(row.code, ReportDataType::贷方, period));
        EXPECT_EQ(f.closing, Figure(row.code, ReportDataType::期末, period));
        // No entries of 1900 but the opening voucher: the balance moves by the turnover.
        const Money moved = row.side == BalanceSide::kDebit ? Difference(f.debit, f.credit)
                                                            : Difference(f.credit, f.debit);
        // With an opening of 100, a debit of 30 and a credit of 10, a debit subject closes at 120
        // and a credit subject at 80.
        EXPECT_EQ(f.closing, Sum(f.opening, moved));
        // The quarter is its three months.
        const TrialBalanceFigures& first = monthly.figures[p * 3];
        // Quarter p, counted from 0, covers the monthly columns p * 3 to p * 3 + 2: for p = 1
        // these are positions 3 to 5, April to June.
        const TrialBalanceFigures& last = monthly.figures[p * 3 + 2];
        EXPECT_EQ(f.opening, first.opening);
        EXPECT_EQ(f.closing, last.closing);
        // Turnover adds up over the months, while the balances do not: the quarter takes its
        // opening from the first month and its closing from the last.
        EXPECT_EQ(f.debit, Sum(Sum(first.debit, monthly.figures[p * 3 + 1].debit), last.debit));
        EXPECT_EQ(f.credit, Sum(Sum(first.credit, monthly.figures[p * 3 + 1].credit), last.credit));
      }
      // A parent is the sum of its children, each on the parent's side: every demo line posts to
      // a subject without sub-subjects.
      if (!row.has_children) continue;
      ++parents_checked;
      for (size_t p = 0; p < quarters.periods.size(); ++p) {
        TrialBalanceFigures sum;
        for (const TrialBalanceRow& child : quarters.rows) {
          // Only direct children are added, since each of them already includes the subjects below
          // it.
          if (child.parent != row.code) continue;
          const TrialBalanceFigures& c = child.figures[p];
          // A balance counts against the parent when the child stands on the other side: a credit
          // child of 40 under a debit parent takes 40 off. Turnover has no such sign, so debit and
          // credit are added as they are.
          const bool same_side = child.side == row.side;
          sum.opening =
              same_side ? Sum(sum.opening, c.opening) : Difference(sum.opening, c.opening);
          sum.closing =
              same_side ? Sum(sum.closing, c.closing) : Difference(sum.closing, c.closing);
          sum.debit = Sum(sum.debit, c.debit);
          sum.credit = Sum(sum.credit, c.credit);
        }
        const TrialBalanceFigures& f = row.figures[p];
        EXPECT_EQ(f.opening, sum.opening) << row.code << " " << p;
        EXPECT_EQ(f.debit, sum.debit) << row.code << " " << p;
        EXPECT_EQ(f.credit, sum.credit) << row.code << " " << p;
        EXPECT_EQ(f.closing, sum.closing) << row.code << " " << p;
      }
    }
    // Without this floor the parent check would pass on a flat chart, where the loop above skips
    // every row.
    EXPECT_GT(parents_checked, 20);
    // Something moved in every quarter, so the totals that tie are not all 0.
    for (const TrialBalanceTotals& totals : quarters.totals) {
      EXPECT_GT(totals.turnover.debit, Money());
      EXPECT_GT(totals.closing.debit, Money());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TrialBalanceDemoTest, ::testing::ValuesIn(TestBackends()),
                         BackendParamName);

}  // namespace
}  // namespace tallyweave::testing
