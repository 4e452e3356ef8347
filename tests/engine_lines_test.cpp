// The lines behind a figure add up to the figure exactly: for every report data type, composite
// codes, each filter, quantities, foreign currency, the carry-down rule and cash flow, on books of
// four decimals and of more, on every backend and with both date delimiters; the walk gives the
// figure whether or not its lines are asked for, and lists them in one order on every database.
// Both come from the same statement values, so a change to the writer's conditions or summed
// expression shows here as a figure and lines that disagree.
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data/connection.h"
#include "engine_books.h"
#include "support/convert.h"
#include "support/exact_decimal.h"

namespace tallyweave::testing {
namespace {

using enum ReportDataType;

// What a walk over the lines gave.
struct Walk {
  Money total;
  Money sum;                    // of the rounded amounts, added here
  support::ExactDecimal exact;  // of the exact amounts
  std::vector<ReportLine> lines;
  std::vector<std::string> warnings;
  bool stopped = false;

  // The exact total of the amounts as plain decimal text.
  std::string ExactTotal() const {
    return exact.ok() ? support::PlainDecimalText(exact.Text()).value_or("?") : "not exact";
  }
};

// A figure as plain decimal text.
std::string Plain(Money figure) { return *support::PlainDecimalText(figure.ToString()); }

class EngineLinesTest : public EngineTest {
 protected:
  Walk Lines(ReportRequest request, size_t stop_after = SIZE_MAX) {
    warnings_.messages.clear();
    Walk walk;
    request.dCN = books().connection();
    walk.total = books().dev().GetLines(
        request,
        [&walk, stop_after](const ReportLine& line) {
          walk.lines.push_back(line);
          walk.sum = *walk.sum.TryAdd(line.amount);
          walk.exact.Add(line.exact_amount);
          return walk.lines.size() < stop_after;
        },
        nullptr, &walk.stopped);
    walk.warnings = warnings_.messages;
    return walk;
  }

  // The figure and its warnings.
  std::pair<Money, std::vector<std::string>> FigureOf(ReportRequest request) {
    warnings_.messages.clear();
    const Money figure = Figure(request);
    return {figure, warnings_.messages};
  }

  // Checks that the lines of a request add up to its figure with the same warnings, and gives
  // the walk.
  Walk ExpectAddsUp(const ReportRequest& request, const std::string& what) {
    const auto [figure, warnings] = FigureOf(request);
    Walk walk = Lines(request);
    EXPECT_EQ(walk.total, figure) << what;
    EXPECT_EQ(walk.ExactTotal(), Plain(figure)) << what;
    EXPECT_EQ(walk.warnings, warnings) << what;
    EXPECT_FALSE(walk.stopped) << what;
    return walk;
  }
};

std::string Describe(const ReportRequest& r) {
  return r.Sid + " type " + std::to_string(static_cast<int>(r.rdt)) + " months " +
         std::to_string(r.M1) + "-" + std::to_string(r.M2) + " project " + r.Project + " dept " +
         r.Department + " company " + r.Company + " goods " + r.Goods + " cur " + r.ForeignCur +
         (r.isQuantity ? " quantity" : "") + (r.isFCur2RMB ? " rmb" : "") + " Dx " + r.Dx1 + ".." +
         r.Dx2 + " YY " + std::to_string(r.YY);
}

const std::vector<ReportDataType>& AllTypes() {
  static const std::vector<ReportDataType> types = {
      年初, 期初, 本月, 本期, 累计, 期末, 借方, 贷方, 流入, 流出, 借余, 贷余, 年初借余, 年初贷余};
  return types;
}

TEST_P(EngineLinesTest, EveryTypeAndFilterAddsUpToTheFigure) {
  struct Variation {
    const char* what;
    void (*apply)(ReportRequest&);
  };
  const Variation variations[] = {
      {"plain", [](ReportRequest&) {}},
      {"project", [](ReportRequest& r) { r.Project = "P01"; }},
      {"composite project", [](ReportRequest& r) { r.Project = "P01-P0101"; }},
      {"department", [](ReportRequest& r) { r.Department = "D01"; }},
      {"company", [](ReportRequest& r) { r.Company = "C01+C02"; }},
      {"goods", [](ReportRequest& r) { r.Goods = "G01"; }},
      {"currency", [](ReportRequest& r) { r.ForeignCur = "USD"; }},
      {"currency in local money",
       [](ReportRequest& r) {
         r.ForeignCur = "USD";
         r.isFCur2RMB = true;
       }},
      {"quantity", [](ReportRequest& r) { r.isQuantity = true; }},
      {"dates",
       [](ReportRequest& r) {
         r.Dx1 = "2007-02-15";
         r.Dx2 = "2007-05-31";
       }},
      {"year 2006", [](ReportRequest& r) { r.YY = 2006; }},
  };
  int with_lines = 0;
  for (const char* Sid :
       {"1001", "1002", "100201", "1122", "2202", "5101", "1403", "1001+1002-5101", "1122-1001"}) {
    for (const ReportDataType rdt : AllTypes()) {
      for (const auto& [M1, M2] : {std::pair<int16_t, int16_t>{1, 12}, {2, 4}, {1, 1}}) {
        for (const Variation& v : variations) {
          ReportRequest request = Request(Sid, rdt, M1, M2);
          v.apply(request);
          if (!ExpectAddsUp(request, Describe(request) + " (" + v.what + ")").lines.empty()) {
            ++with_lines;
          }
        }
      }
    }
  }
  EXPECT_GT(with_lines, 300);
}

// A line that two parts select comes once for each, with each part's sign; so a code minus
// itself has lines that cancel.
TEST_P(EngineLinesTest, APartsLinesCarryItsSign) {
  const Walk walk = ExpectAddsUp(Request("1001-1001", 期末, 1, 12), "1001-1001");
  ASSERT_FALSE(walk.lines.empty());
  EXPECT_EQ(walk.total, Money());
  size_t minus = 0;
  for (const ReportLine& line : walk.lines) {
    if (line.part.rfind("-1001", 0) == 0) ++minus;
  }
  EXPECT_EQ(minus * 2, walk.lines.size());
  EXPECT_EQ(walk.lines.front().part, "+1001");
}

// A turnover or a cash flow sums one side's money: the lines of the other side, which add
// nothing, are not listed.
TEST_P(EngineLinesTest, OneSideSumsListOnlyThatSide) {
  for (const ReportDataType rdt : {借方, 贷方, 流入, 流出}) {
    const Walk walk = ExpectAddsUp(Request("1001", rdt, 1, 12), "1001 one side");
    for (const ReportLine& line : walk.lines) {
      EXPECT_NE(line.amount, Money()) << static_cast<int>(rdt) << " " << line.credence_id;
    }
  }
  const Walk debit = ExpectAddsUp(Request("1001", 借方, 1, 12), "1001 借方");
  ASSERT_FALSE(debit.lines.empty());
  for (const ReportLine& line : debit.lines) EXPECT_EQ(M(line.credit.c_str()), Money());
}

// A line shows its voucher, subject and dimensions as the books store them.
TEST_P(EngineLinesTest, ALineCarriesItsVoucherAndDimensions) {
  ReportRequest request = Request("1403", 期末, 1, 12);
  request.Goods = "G01";
  const Walk walk = ExpectAddsUp(request, "1403 goods G01");
  ASSERT_FALSE(walk.lines.empty());
  const ReportLine& line = walk.lines.front();
  EXPECT_EQ(line.credence_id, "1");
  EXPECT_EQ(line.subject_id, "1403");
  EXPECT_FALSE(line.subject_name.empty());
  EXPECT_EQ(line.goods, "G01");
  EXPECT_EQ(line.currency, "USD");
  EXPECT_EQ(line.credence_no, "-1");  // the opening voucher
  EXPECT_EQ(line.credence_date, "1900-01-01");
  // Amounts in one form on every database, whatever type they are stored as.
  EXPECT_EQ(line.debit, "400.0000");
  EXPECT_EQ(line.credit, "0.0000");
  EXPECT_EQ(line.exact_amount, "400.0000");
  EXPECT_EQ(line.part, "+1403 goods=G01");
  EXPECT_FALSE(line.group);
}

// The positive-balance types list their groups: a sub-subject with a credit balance is a group
// that does not count.
TEST_P(EngineLinesTest, PositiveBalancesListTheirGroups) {
  const Walk walk = ExpectAddsUp(Request("2202", 借余, 1, 12), "2202 借余");
  ASSERT_FALSE(walk.lines.empty());
  bool some_count = false;
  bool some_do_not = false;
  for (const ReportLine& line : walk.lines) {
    EXPECT_TRUE(line.group);
    EXPECT_EQ(line.amount, line.counts ? line.balance : Money());
    (line.counts ? some_count : some_do_not) = true;
  }
  EXPECT_TRUE(some_count);
  EXPECT_TRUE(some_do_not);
}

// A figure that is 0 because of a warning has no lines and shows the same warning.
TEST_P(EngineLinesTest, AFigureEndedByAWarningHasNoLines) {
  ReportRequest missing_year = Request("1001", 期末, 1, 12);
  missing_year.YY = 1999;
  ReportRequest bad_date = Request("1001", 期末, 1, 12);
  bad_date.Dx1 = "not a date";
  for (const ReportRequest& request : {missing_year, bad_date, Request("-1001", 期末, 1, 12)}) {
    const Walk walk = ExpectAddsUp(request, Describe(request));
    EXPECT_TRUE(walk.lines.empty()) << Describe(request);
    EXPECT_EQ(walk.total, Money());
  }
}

// Stopping the walk runs no further statement and gives the total of the lines handed on.
TEST_P(EngineLinesTest, AVisitorThatStopsEndsTheWalk) {
  const ReportRequest request = Request("1001+1002", 期末, 1, 12);
  const Walk all = Lines(request);
  ASSERT_GT(all.lines.size(), 3u);
  std::vector<std::string> statements;
  books().connection()->SetStatementObserver(
      [&statements](const StatementTrace& t) { statements.push_back(t.sql); });
  const Walk two = Lines(request, 2);
  books().connection()->SetStatementObserver(nullptr);
  EXPECT_TRUE(two.stopped);
  ASSERT_EQ(two.lines.size(), 2u);
  EXPECT_EQ(two.total, *two.lines[0].amount.TryAdd(two.lines[1].amount));
  for (const std::string& sql : statements) {
    EXPECT_EQ(sql.find("'1002%'"), std::string::npos) << "ran after the stop: " << sql;
  }
}

// Seeded random requests over codes, types, months and filters.
TEST_P(EngineLinesTest, RandomRequestsAddUp) {
  std::mt19937 random(20071231);
  const std::vector<std::string> codes = {"1001",   "1002", "100201", "1122", "2202", "5101",
                                          "510101", "1403", "6001",   "5501", "9999"};
  const std::vector<std::string> projects = {"", "P01", "P0101", "P01+P0101", "P9"};
  const std::vector<std::string> depts = {"", "D01", "D02", "D01-D0101"};
  const std::vector<std::string> companies = {"", "C01", "C02-C03"};
  const auto pick = [&random](const auto& items) {
    return items[std::uniform_int_distribution<size_t>(0, items.size() - 1)(random)];
  };
  for (int i = 0; i < 150; ++i) {
    std::string Sid = pick(codes);
    for (int more = std::uniform_int_distribution<int>(0, 2)(random); more > 0; --more) {
      Sid += (random() % 2 ? "+" : "-") + pick(codes);
    }
    ReportRequest request =
        Request(Sid, pick(AllTypes()), static_cast<int16_t>(1 + random() % 12), 12);
    request.Project = pick(projects);
    request.Department = pick(depts);
    request.Company = pick(companies);
    request.isQuantity = random() % 5 == 0;
    if (random() % 6 == 0) request.ForeignCur = "USD";
    ExpectAddsUp(request, Describe(request));
  }
}

// Books may keep amounts with more decimals than four (bad data that doctor reports, but books
// all the same): here the 2007 lines with 0.00006 more on every debit, 0.00004 more on every
// credit, 0.00003 on every quantity and 0.00007 on every foreign amount. Each line's amount is
// exact, a rounding row follows a statement whose sum has more decimals, and the rows add up to
// the figure exactly, the figure the walk gives being GetReportData's; the lines' amounts rounded
// one by one would not add up.
TEST_P(EngineLinesTest, BooksWithMoreDecimalsAddUpExactly) {
  if (GetParam().backend == Backend::kPostgres) {
    books().books().Run(
        "ALTER TABLE D2007CredenceItem ALTER COLUMN lender_money TYPE NUMERIC(24,8), ALTER COLUMN "
        "debit_money TYPE NUMERIC(24,8), ALTER COLUMN amount TYPE NUMERIC(24,8), ALTER COLUMN "
        "原始金额 TYPE NUMERIC(24,8)");
  }
  books().books().Run(
      "UPDATE D2007CredenceItem SET lender_money = CASE WHEN lender_money <> 0 THEN lender_money "
      "+ 0.00006 ELSE lender_money END, debit_money = CASE WHEN debit_money <> 0 THEN debit_money "
      "+ 0.00004 ELSE debit_money END, amount = amount + 0.00003, 原始金额 = 原始金额 + 0.00007");
  struct Variation {
    const char* what;
    bool isQuantity;
    const char* ForeignCur;
    bool isFCur2RMB;
  };
  const Variation variations[] = {{"money", false, "", false},
                                  {"quantity", true, "", false},
                                  {"foreign amounts", false, "USD", false},
                                  {"foreign money in local money", false, "USD", true}};
  int rounding_rows = 0;
  int rounded_lines_apart = 0;
  for (const char* Sid : {"1001", "1002", "1122", "2202", "5101", "1403", "1001+1002-5101"}) {
    for (const ReportDataType rdt : AllTypes()) {
      for (const auto& [M1, M2] : {std::pair<int16_t, int16_t>{1, 12}, {2, 4}}) {
        for (const Variation& v : variations) {
          ReportRequest request = Request(Sid, rdt, M1, M2);
          request.isQuantity = v.isQuantity;
          request.ForeignCur = v.ForeignCur;
          request.isFCur2RMB = v.isFCur2RMB;
          const Walk walk = ExpectAddsUp(request, Describe(request) + " (" + v.what + ")");
          for (const ReportLine& line : walk.lines) rounding_rows += line.rounding ? 1 : 0;
          if (walk.sum != walk.total) ++rounded_lines_apart;
        }
      }
    }
  }
  EXPECT_GT(rounding_rows, 20);
  EXPECT_GT(rounded_lines_apart, 20);
}

// Amounts kept as binary floating point (0.1 added to every amount): SQLite's exact sum adds each
// double as the decimal it stands for, as the walk does; PostgreSQL adds double precision in
// floating point, so there the walk asks the database for each statement's sum and a rounding
// row carries what that sum differs from the amounts listed. The rows add up to the figure
// exactly either way.
TEST_P(EngineLinesTest, FloatingPointAmountsAddUpToTheFigure) {
  if (GetParam().backend == Backend::kPostgres) {
    books().books().Run(
        "ALTER TABLE D2007CredenceItem ALTER COLUMN lender_money TYPE DOUBLE PRECISION, ALTER "
        "COLUMN debit_money TYPE DOUBLE PRECISION, ALTER COLUMN amount TYPE DOUBLE PRECISION");
  }
  books().books().Run(
      "UPDATE D2007CredenceItem SET lender_money = CASE WHEN lender_money <> 0 THEN lender_money "
      "+ 0.1 ELSE lender_money END, debit_money = CASE WHEN debit_money <> 0 THEN debit_money + "
      "0.7 ELSE debit_money END, amount = amount + 0.1");
  for (const char* Sid : {"1001", "1002", "1122", "5101", "1403", "1001+1002-5101"}) {
    for (const ReportDataType rdt : {期初, 本期, 累计, 期末, 借方, 贷方, 流入, 借余}) {
      for (const bool quantity : {false, true}) {
        ReportRequest request = Request(Sid, rdt, 1, 12);
        request.isQuantity = quantity;
        ExpectAddsUp(request, Describe(request));
      }
    }
  }
}

// 6002 has a null balance direction: its query context fails after its cash-flow figure, which
// stands, with the warning (its debit of 1 in the cash voucher of March 20). So its line is
// listed, also as a part of a composite code.
TEST_P(EngineLinesTest, ACashFlowFigureKeptByAFailingQueryContextHasItsLines) {
  for (const char* Sid : {"6002", "1001+6002", "1001-6002"}) {
    const Walk walk = ExpectAddsUp(Request(Sid, 流出, 1, 12), Sid);
    EXPECT_EQ(walk.warnings.size(), 1u) << Sid;
    bool listed = false;
    for (const ReportLine& line : walk.lines) listed = listed || line.subject_id == "6002";
    EXPECT_TRUE(listed) << Sid;
  }
  EXPECT_EQ(Lines(Request("6002", 流出, 1, 12)).total, M("1"));
}

// The lines of a statement come by voucher date, then voucher number, then as the table stores
// them (voucher 1 holds 1122's lines of C01, C02 and C03 in that order); group rows by their
// codes. So the same books list the same lines in the same order on every database.
TEST_P(EngineLinesTest, LinesComeInVoucherDateOrder) {
  using Key = std::tuple<std::string, long long, std::string, std::string>;
  // Whether the rows of each part come in the order of `key`, the walk having at least `least`.
  const auto expect_ordered = [this](const ReportRequest& request, size_t least,
                                     Key (*key)(const ReportLine&)) {
    const Walk walk = ExpectAddsUp(request, request.Sid);
    ASSERT_GE(walk.lines.size(), least) << request.Sid;
    for (size_t i = 1; i < walk.lines.size(); ++i) {
      if (walk.lines[i].part != walk.lines[i - 1].part) continue;
      EXPECT_LE(key(walk.lines[i - 1]), key(walk.lines[i])) << request.Sid << " row " << i;
    }
  };
  for (const char* Sid : {"1122", "1001+1002", "100201-5101"}) {
    expect_ordered(Request(Sid, 期末, 1, 12), 4, [](const ReportLine& line) {
      return Key{line.credence_date, std::stoll(line.credence_no), "", ""};
    });
  }
  for (const char* Sid : {"2202", "1122", "1002+2202"}) {
    expect_ordered(Request(Sid, 借余, 1, 12), 2, [](const ReportLine& line) {
      return Key{"", 0, line.subject_id, line.company};
    });
  }
  std::vector<std::string> opening;
  for (const ReportLine& line : Lines(Request("1122", 年初, 1, 12)).lines) {
    opening.push_back(line.company);
  }
  EXPECT_EQ(opening, (std::vector<std::string>{"C01", "C02", "C03"}));
}

// A line as one text of all its fields, to compare walks.
std::string LineText(const ReportLine& l) {
  return std::string(l.group ? "group|" : "line|") + l.credence_id + "|" + l.credence_no + "|" +
         l.credence_date + "|" + l.summary + "|" + l.subject_id + "|" + l.subject_name + "|" +
         l.debit + "|" + l.credit + "|" + l.project + "|" + l.department + "|" + l.company + "|" +
         l.goods + "|" + l.currency + "|" + l.part + "|" + l.amount.ToString() + "|" +
         l.balance.ToString() + (l.counts ? "|counts" : "");
}

std::vector<std::string> LineTexts(const Walk& walk) {
  std::vector<std::string> texts;
  for (const ReportLine& line : walk.lines) texts.push_back(LineText(line));
  return texts;
}

// The driver reads the lines in batches where it would otherwise hold a statement's whole result
// (PostgreSQL): any batch size gives the lines, warnings and totals of one batch for all, and a
// walk stopped part way through a batch leaves the connection right for the next figure, inside
// a snapshot and out of one.
TEST_P(EngineLinesTest, LinesReadInBatchesAreTheSame) {
  data::Connection& driver = data::ConnectionAccess::Driver(*books().connection());
  ReportRequest missing_year = Request("1001", 期末, 1, 12);
  missing_year.YY = 1999;
  ReportRequest dimensions = Request("1403", 累计, 1, 12);
  dimensions.Goods = "G01";
  const ReportRequest requests[] = {
      Request("1002", 期末, 1, 12),
      Request("1001+1002-5101", 累计, 2, 4),
      Request("1001-1001", 期末, 1, 12),
      Request("2202", 借余, 1, 12),
      Request("1122", 贷余, 1, 12),
      Request("5101", 流入, 1, 12),
      Request("5501", 流出, 1, 12),
      Request("1001", 借方, 1, 12),
      Request("1002+1001", 年初借余, 1, 12),
      missing_year,
      dimensions,
  };
  driver.set_stream_batch_rows(data::Connection::kDefaultStreamBatchRows);
  std::vector<Walk> whole;
  for (const ReportRequest& request : requests) whole.push_back(ExpectAddsUp(request, "whole"));
  for (const size_t batch : {size_t{1}, size_t{2}, size_t{3}}) {
    driver.set_stream_batch_rows(batch);
    for (size_t i = 0; i < std::size(requests); ++i) {
      const std::string what = Describe(requests[i]) + " batch " + std::to_string(batch);
      const Walk walk = Lines(requests[i]);
      EXPECT_EQ(LineTexts(walk), LineTexts(whole[i])) << what;
      EXPECT_EQ(walk.total, whole[i].total) << what;
      EXPECT_EQ(walk.warnings, whole[i].warnings) << what;
    }
  }
  ASSERT_GT(whole[0].lines.size(), 4u);
  const Walk& second = whole[1];
  driver.set_stream_batch_rows(3);
  for (const bool in_snapshot : {false, true}) {
    if (in_snapshot) driver.BeginSnapshot();
    for (const size_t stop_after : {size_t{1}, size_t{3}, size_t{4}}) {
      const std::string what = std::string(in_snapshot ? "in a snapshot, " : "") +
                               "stopped after " + std::to_string(stop_after);
      const Walk stopped = Lines(requests[0], stop_after);
      EXPECT_TRUE(stopped.stopped) << what;
      EXPECT_EQ(stopped.lines.size(), stop_after) << what;
      EXPECT_TRUE(stopped.warnings.empty()) << what;
      const Walk next = Lines(requests[1]);
      EXPECT_EQ(LineTexts(next), LineTexts(second)) << what;
      EXPECT_EQ(next.warnings, second.warnings) << what;
      EXPECT_EQ(FigureOf(requests[1]).first, second.total) << what;
    }
    EXPECT_EQ(driver.EndSnapshot(), in_snapshot);
  }
  driver.set_stream_batch_rows(data::Connection::kDefaultStreamBatchRows);
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineLinesTest, ::testing::ValuesIn(EngineParams()),
                         EngineParamName);

}  // namespace
}  // namespace tallyweave::testing
