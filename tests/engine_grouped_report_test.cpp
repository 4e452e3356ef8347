// The whole-report evaluation from grouped statements gives, request by request, exactly what
// GetReportData gives alone: the figure, the Sid, YY, M1 and M2 written back, and the warnings in
// their order. Random requests over the standard books and over books with bad data, on every
// backend, and a table of the cases that must take the per-statement fallback.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data/connection.h"
#include "engine/grouped_report.h"
#include "engine/statement_pool.h"
#include "engine_books.h"

namespace tallyweave::testing {
namespace {

struct Answer {
  Money value;
  std::string Sid;
  int16_t YY = 0;
  int16_t M1 = 0;
  int16_t M2 = 0;
  std::vector<std::string> warnings;
};

void ExpectSame(const std::vector<ReportRequest>& requests, const std::vector<Answer>& alone,
                const std::vector<Answer>& together) {
  ASSERT_EQ(alone.size(), together.size());
  for (size_t i = 0; i < alone.size(); ++i) {
    const ReportRequest& r = requests[i];
    SCOPED_TRACE("request " + std::to_string(i) + ": Sid \"" + r.Sid + "\" type " +
                 std::to_string(static_cast<int>(r.rdt)) + " YY " + std::to_string(r.YY) + " M " +
                 std::to_string(r.M1) + "-" + std::to_string(r.M2) + " P \"" + r.Project +
                 "\" D \"" + r.Department + "\" C \"" + r.Company + "\" G \"" + r.Goods +
                 "\" F \"" + r.ForeignCur + "\" q " + std::to_string(r.isQuantity) + " Dx \"" +
                 r.Dx1 + "\"/\"" + r.Dx2 + "\"");
    EXPECT_EQ(alone[i].value, together[i].value);
    EXPECT_EQ(alone[i].Sid, together[i].Sid);
    EXPECT_EQ(alone[i].YY, together[i].YY);
    EXPECT_EQ(alone[i].M1, together[i].M1);
    EXPECT_EQ(alone[i].M2, together[i].M2);
    EXPECT_EQ(alone[i].warnings, together[i].warnings);
  }
}

// The answer to `request` once evaluated to `value`: the variables as the evaluation left them and
// the warnings it raised (all of `warnings`, cleared before it).
Answer AnswerOf(Money value, const ReportRequest& request, const WarningCapture& warnings) {
  return Answer{value, request.Sid, request.YY, request.M1, request.M2, warnings.messages};
}

// Evaluates every request alone with GetReportData.
std::vector<Answer> Alone(BooksFixture& books, WarningCapture& warnings,
                          std::vector<ReportRequest> requests) {
  std::vector<Answer> answers;
  for (ReportRequest& request : requests) {
    warnings.messages.clear();
    const Money value = books.Figure(request);
    answers.push_back(AnswerOf(value, request, warnings));
  }
  return answers;
}

// The books' connection and three more, as the statement pool of a call: each Run gives every
// connection a thread of its own, the tasks taken from one counter. (The books do not change
// while a call reads them, so the connections read one state.)
class ConnectionsPool final : public engine::StatementPool {
 public:
  explicit ConnectionsPool(BooksFixture& books)
      : own_(data::ConnectionAccess::Driver(*books.connection())) {
    for (int i = 0; i < 3; ++i) others_.push_back(books.books().Connect());
  }
  size_t width() const override { return others_.size() + 1; }
  void Run(const std::vector<engine::PoolTask>& tasks) override {
    std::atomic<size_t> next{0};
    const auto work = [&](data::Connection& connection) {
      for (size_t i; (i = next.fetch_add(1)) < tasks.size();) tasks[i](connection);
    };
    std::vector<std::thread> threads;
    for (const std::unique_ptr<Connection>& other : others_) {
      threads.emplace_back(work, std::ref(data::ConnectionAccess::Driver(*other)));
    }
    work(own_);
    for (std::thread& thread : threads) thread.join();
  }

 private:
  data::Connection& own_;
  std::vector<std::unique_ptr<Connection>> others_;
};

// Evaluates the requests as one call (its statements read on the pool's connections where it is
// given one).
std::vector<Answer> Together(BooksFixture& books, WarningCapture& warnings,
                             std::vector<ReportRequest> requests,
                             engine::GroupedReportStats* stats = nullptr,
                             engine::StatementPool* pool = nullptr) {
  engine::GroupedReport report(data::ConnectionAccess::Driver(*books.connection()), pool);
  report.Prepare(requests);
  std::vector<Answer> answers;
  for (ReportRequest& request : requests) {
    warnings.messages.clear();
    const Money value = report.Evaluate(request);
    answers.push_back(AnswerOf(value, request, warnings));
  }
  if (stats != nullptr) *stats = report.stats();
  return answers;
}

// Random requests over the codes of the books, with composite codes, codes LIKE reads otherwise
// than as a prefix, every type, missing and other years, and given dates good and bad.
std::vector<ReportRequest> RandomRequests(uint32_t seed, int count) {
  const std::vector<std::string> subjects = {"1001",        "1002",
                                             "100201",      "100202",
                                             "1012",        "1122",
                                             "1403",        "2202",
                                             "220201",      "3131",
                                             "4001",        "5101",
                                             "510101",      "5102",
                                             "5501",        "6001",
                                             "6002",        "9001",
                                             "1",           "10",
                                             "22",          "5",
                                             " 1002 ",      "1001+1002",
                                             "1002-100201", "5101+5102-5501",
                                             "1001++1002",  "-1002",
                                             "1002+",       "(1002)",
                                             "10a2",        "1A",
                                             "10%",         "10_2",
                                             "10'2",        "",
                                             "9999",        "1.5",
                                             "1e3"};
  const std::vector<std::string> projects = {"",    "",        "",          "P01", "P0101",
                                             "P05", "P01+P05", "P01-P0101", "P0",  "p01"};
  const std::vector<std::string> departments = {"", "", "", "D01", "D0101", "D02", "D01+D02"};
  const std::vector<std::string> companies = {"", "", "", "C01", "C0101", "C02", "C01+C03"};
  const std::vector<std::string> goods = {"", "", "", "G01", "G0101", "G02"};
  const std::vector<std::string> currencies = {"", "", "", "USD", "EUR", "USD+EUR"};
  const std::vector<std::string> dates = {
      "",          "",          "",    "",           "2007-03-01",
      "2007/6/30", "2007-2-30", "bad", "1900-01-01", "2007-12-31 10:00:00"};
  const std::vector<int16_t> years = {0, 0, 0, 2007, 2007, 2006, 2008, 2005, -1};
  std::mt19937 random(seed);
  const auto pick = [&random](const auto& list) {
    return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(random)];
  };
  std::vector<ReportRequest> requests;
  for (int i = 0; i < count; ++i) {
    ReportRequest request;
    request.Sid = pick(subjects);
    request.rdt = static_cast<ReportDataType>(std::uniform_int_distribution<int>(0, 22)(random));
    request.YY = pick(years);
    request.M1 = static_cast<int16_t>(std::uniform_int_distribution<int>(0, 13)(random));
    request.M2 = static_cast<int16_t>(std::uniform_int_distribution<int>(0, 13)(random));
    request.Project = pick(projects);
    request.Department = pick(departments);
    request.Company = pick(companies);
    request.Goods = pick(goods);
    request.ForeignCur = pick(currencies);
    request.isQuantity = std::uniform_int_distribution<int>(0, 4)(random) == 0;
    request.isFCur2RMB = std::uniform_int_distribution<int>(0, 1)(random) == 0;
    request.Dx1 = pick(dates);
    request.Dx2 = pick(dates);
    requests.push_back(std::move(request));
  }
  return requests;
}

class GroupedReportTest : public EngineTest {};

TEST_P(GroupedReportTest, RandomRequestsGiveWhatEachGivesAlone) {
  const std::vector<ReportRequest> requests = RandomRequests(20261223, 2000);
  const std::vector<Answer> alone = Alone(books(), warnings_, requests);
  engine::GroupedReportStats stats;
  const std::vector<Answer> together = Together(books(), warnings_, requests, &stats);
  ExpectSame(requests, alone, together);
  // The grouped statements answer most figure statements.
  EXPECT_GT(stats.answered, stats.run_alone);
}

// A report as the examples have it: every figure type of a few subjects, one period.
TEST_P(GroupedReportTest, AReportOfEveryTypeIsAnsweredFromAFewStatements) {
  std::vector<ReportRequest> requests;
  for (const char* sid : {"1001", "1002", "1122", "2202", "3131", "5101", "5102", "5501"}) {
    for (int type = 0; type <= 22; ++type) {
      requests.push_back(Request(sid, static_cast<ReportDataType>(type), 3, 5));
    }
  }
  const std::vector<Answer> alone = Alone(books(), warnings_, requests);
  engine::GroupedReportStats stats;
  const std::vector<Answer> together = Together(books(), warnings_, requests, &stats);
  ExpectSame(requests, alone, together);
  EXPECT_EQ(stats.run_alone, 0);
  EXPECT_LE(stats.grouped_statements, 4);
}

// Each reason for the fallback: the figure statements it leaves run alone, with the figure and
// the warnings they give alone.
TEST_P(GroupedReportTest, WhatCannotBeGroupedRunsAlone) {
  // Subjects whose codes are numbers that are not digits alone, and amounts whose sums leave
  // the range of money (ten amounts just below 10^14, the most a PostgreSQL column of the books
  // holds), in a voucher of March 2007.
  std::vector<std::string> sql = {
      "INSERT INTO D2007Subject VALUES ('1e3', 'exponent', '借', '0')",
      "INSERT INTO D2007Subject VALUES ('1.5', 'point', '借', '0')",
      "INSERT INTO D2007Subject VALUES ('1003', 'too much', '借', '0')",
      "INSERT INTO D2007Subject VALUES ('1004', 'too much, per child', '借', '0')",
      "INSERT INTO D2007Credence VALUES (9001, 900, '2007-03-10')",
  };
  const auto line = [](const char* subject, const char* amount) {
    return std::string("INSERT INTO D2007CredenceItem VALUES (9001, '") + subject + "', " + amount +
           ", 0, 0, 0, NULL, NULL, NULL, NULL, NULL)";
  };
  sql.push_back(line("1e3", "5"));
  sql.push_back(line("1E30", "7"));
  sql.push_back(line("1.5", "3"));
  for (int i = 0; i < 10; ++i) {
    sql.push_back(line("1003", "99999999999999"));
    sql.push_back(line(i % 2 == 0 ? "100401" : "100402", "99999999999999"));
  }
  for (const std::string& statement : sql) books().books().Run(statement);
  struct Case {
    const char* name;
    ReportRequest request;
    const char* like;  // the wildcard given to Create
  };
  ReportRequest quantity = Request("1001", ReportDataType::借方, 1, 12);
  quantity.YY = 2008;  // the 2008 books have no quantity column: the grouped statement fails
  quantity.isQuantity = true;
  const Case cases[] = {
      {"a code with a letter", Request("1e3", ReportDataType::期末, 1, 6), "%"},
      {"a code with a point", Request("1.5", ReportDataType::期末, 1, 6), "%"},
      {"a wildcard other than %", Request("1001", ReportDataType::期末, 1, 6), "*"},
      {"a sum beyond the range of money", Request("1003", ReportDataType::期末, 1, 6), "%"},
      {"positive groups whose sum is beyond it", Request("1004", ReportDataType::借余, 1, 6), "%"},
      {"a grouped statement that fails", quantity, "%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    books().dev().Create(Variant(int32_t{2007}), Variant(books().books().connection_string()),
                         Variant(books().books().connection_string()), c.like, books().brackets());
    const std::vector<ReportRequest> requests = {c.request};
    const std::vector<Answer> alone = Alone(books(), warnings_, requests);
    engine::GroupedReportStats stats;
    ExpectSame(requests, alone, Together(books(), warnings_, requests, &stats));
    EXPECT_EQ(stats.run_alone, 1);
    EXPECT_EQ(stats.answered, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, GroupedReportTest, ::testing::ValuesIn(EngineParams()),
                         EngineParamName);

// Every figure type of subjects with sub-subjects, a counterparty, carry-down rules and filters,
// over the months given, plain and composite.
std::vector<ReportRequest> EveryType(int16_t M1, int16_t M2) {
  std::vector<ReportRequest> requests;
  for (const char* sid : {"1001", "1002", "100201", "1122", "1403", "2202", "3131", "4001", "5101",
                          "5102", "5501", "6001", "1001+1002-2202"}) {
    for (int type = 0; type <= 22; ++type) {
      requests.push_back(Request(sid, static_cast<ReportDataType>(type), M1, M2));
    }
  }
  ReportRequest quantity = Request("1403", ReportDataType::期末, M1, M2);
  quantity.isQuantity = true;
  requests.push_back(quantity);
  ReportRequest project = Request("5101", ReportDataType::本期, M1, M2);
  project.Project = "P01";
  requests.push_back(project);
  return requests;
}

// The whole report read without the join where the vouchers prove it can be, and with it where
// they do not: the same answers as each request alone either way, on books where each proof holds
// (voucher ids every integer from the least to the greatest, each once; classes of vouchers by
// date that are ranges of ids) and where one fails.
class GroupedReportWithoutJoinTest : public ::testing::TestWithParam<Backend> {};

TEST_P(GroupedReportWithoutJoinTest, FiguresAreThoseOfEachRequestAloneWhereverTheProofsHold) {
  const bool sqlite = GetParam() == Backend::kSqlite;
  const auto voucher = [](const char* values) {
    return std::string(
               "INSERT INTO D2007Credence (credence_id, credence_no, credence_date) VALUES ") +
           values;
  };
  const auto line = [](const char* id, const char* subject, const char* debit) {
    return std::string(
               "INSERT INTO D2007CredenceItem (credence_id, subject_id, lender_money, "
               "debit_money) VALUES (") +
           id + ", '" + subject + "', " + debit + ", 0)";
  };
  // PostgreSQL tells that no id is there twice from a unique index.
  const std::string unique = "CREATE UNIQUE INDEX vouchers_once ON D2007Credence (credence_id)";
  const std::string text_ids =
      "CREATE TABLE D2007CredenceItem (credence_id TEXT, subject_id TEXT, lender_money "
      "NUMERIC(18,4), debit_money NUMERIC(18,4), amount NUMERIC(18,4), 原始金额 NUMERIC(18,4), "
      "外币 "
      "TEXT, project TEXT, dept TEXT, 企业代码 TEXT, 货品代码 TEXT)";
  struct Case {
    const char* name;
    std::vector<std::string> sql;
    int16_t M1, M2;
    std::string kept;  // why the join is kept; empty: the lines are read without it
  };
  std::vector<Case> cases = {
      {"the whole year", {unique}, 1, 12, ""},
      {"lines without a voucher: ids beyond the vouchers'",
       {unique, line("99", "1001", "7"), line("0", "1002", "5")},
       1,
       12,
       ""},
      {"an opening voucher amid the year's, and one of no date",
       {unique,
        "UPDATE D2007Credence SET credence_no = -1, credence_date = '1900-01-01' WHERE "
        "credence_id = 7",
        "UPDATE D2007Credence SET credence_date = NULL WHERE credence_id = 9"},
       1,
       12,
       ""},
      {"March to May, whose vouchers' ids are not in date order",
       {unique},
       3,
       5,
       "a class of vouchers is no range of ids"},
      {"a voucher id twice",
       {voucher("(12, 11, '2007-08-01')")},
       1,
       12,
       sqlite ? "an id twice" : "no unique index"},
      {"a voucher missing from the ids",
       {unique, "DELETE FROM D2007Credence WHERE credence_id = 5"},
       1,
       12,
       "the voucher ids leave gaps"},
      {"voucher lines whose ids are text",
       {unique, "ALTER TABLE D2007CredenceItem RENAME TO old_lines", text_ids,
        "INSERT INTO D2007CredenceItem SELECT * FROM old_lines", "DROP TABLE old_lines"},
       1,
       12,
       sqlite ? "neither INTEGER nor NUMERIC" : "not of an integer type"},
  };
  // Vouchers enough for the pass over them to be read in parts, one per connection of a pool,
  // each part a range of ids: dated December, after the fixture's, their ids following on.
  const std::string december = sqlite ? "'2007-12-01'" : "DATE '2007-12-01'";
  const std::string many =
      "INSERT INTO D2007Credence (credence_id, credence_no, credence_date) WITH RECURSIVE n(i) AS "
      "(SELECT max(credence_id) + 1 FROM D2007Credence UNION ALL SELECT i + 1 FROM n WHERE i < "
      "6000) SELECT i, i, " +
      december + " FROM n";
  // A line on each of them, so that the report reads enough lines to pay for the pass.
  const std::string many_lines =
      "INSERT INTO D2007CredenceItem (credence_id, subject_id, lender_money, debit_money) SELECT "
      "credence_id, '1002', 1, 0 FROM D2007Credence WHERE credence_id >= 1000";
  cases.push_back(
      {"vouchers read in parts", {unique, many, many_lines, line("5000", "1001", "7")}, 1, 12, ""});
  cases.push_back({"vouchers read in parts, one amid them dated after the year",
                   {unique, many, many_lines, line("5000", "1001", "7"),
                    "UPDATE D2007Credence SET credence_date = " +
                        std::string(sqlite ? "'2008-02-01'" : "DATE '2008-02-01'") +
                        " WHERE credence_id = 5500"},
                   1,
                   12,
                   "no range of ids"});
  if (sqlite) {
    // What only SQLite's loose types can hold.
    cases.push_back({"lines whose ids are a fraction and a text",
                     {line("5.5", "1001", "3"), line("'x'", "1001", "2")},
                     1,
                     12,
                     ""});
    cases.push_back({"a voucher id that is no integer",
                     {voucher("(13.5, 12, '2007-08-01')")},
                     1,
                     12,
                     "no integer"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarningCapture warnings(6);
    BooksFixture books(GetParam(), BookKind::kStandard, c.sql);
    const std::vector<ReportRequest> requests = EveryType(c.M1, c.M2);
    const std::vector<Answer> alone = Alone(books, warnings, requests);
    // On one connection, and on a pool of four reading the arms and the parts of the pass over
    // the vouchers at once.
    ConnectionsPool pool(books);
    for (engine::StatementPool* on : {static_cast<engine::StatementPool*>(nullptr),
                                      static_cast<engine::StatementPool*>(&pool)}) {
      SCOPED_TRACE(on == nullptr ? "one connection" : "a pool");
      engine::GroupedReportStats stats;
      ExpectSame(requests, alone, Together(books, warnings, requests, &stats, on));
      EXPECT_NE(stats.join_kept.find(c.kept), std::string::npos) << stats.join_kept;
      EXPECT_EQ(stats.without_join > 0, c.kept.empty()) << stats.join_kept;
      if (c.kept.empty()) {
        EXPECT_GT(stats.answered, stats.run_alone);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, GroupedReportWithoutJoinTest,
                         ::testing::ValuesIn(TestBackends()), BackendParamName);

// SQLite books at the edges of what a grouped statement must keep: a subject column that compares
// by RTRIM, so that "113101" and "113101 " are one subject of the positive-balance figures; and
// amounts whose partial sums leave the range an exact sum keeps while the total does not. Each
// figure is the one the request gives alone, on both ways.
TEST(GroupedReportEdgeTest, FiguresAreThoseOfEachRequestAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> sql;
    std::vector<std::pair<ReportRequest, const char*>> figures;
  };
  const auto line = [](const char* subject, const char* debit, const char* credit) {
    return std::string(
               "INSERT INTO D2007CredenceItem (credence_id, subject_id, lender_money, "
               "debit_money) VALUES (3, '") +
           subject + "', " + debit + ", " + credit + ")";
  };
  const Case cases[] = {
      {"a subject column that compares by RTRIM",
       {"ALTER TABLE D2007CredenceItem RENAME TO old_lines",
        "CREATE TABLE D2007CredenceItem (credence_id INTEGER, subject_id TEXT COLLATE RTRIM, "
        "lender_money NUMERIC(18,4), debit_money NUMERIC(18,4), amount NUMERIC(18,4), "
        "原始金额 NUMERIC(18,4), 外币 TEXT, project TEXT, dept TEXT, 企业代码 TEXT, 货品代码 TEXT)",
        "INSERT INTO D2007CredenceItem SELECT * FROM old_lines", "DROP TABLE old_lines",
        "INSERT INTO D2007Subject VALUES ('1131', 'rtrim', '借', '0')", line("113101", "100", "0"),
        line("113101 ", "0", "30")},
       {{Request("1131", ReportDataType::借余, 1, 12), "70"},
        {Request("1131", ReportDataType::贷余, 1, 12), "0"},
        {Request("1131", ReportDataType::期末, 1, 12), "70"}}},
      {"partial sums far beyond the total",
       {"INSERT INTO D2007Subject VALUES ('1131', 'near the range', '借', '0')",
        line("1131", "1e-17", "0"), line("1131", "1e21", "0"), line("1131", "1e21", "0"),
        line("1131", "-1e21", "0"), line("1131", "-1e21", "0")},
       {{Request("1131", ReportDataType::期末, 1, 12), "0"},
        {Request("1131", ReportDataType::借方, 1, 12), "0"},
        {Request("1131", ReportDataType::借余, 1, 12), "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarningCapture warnings(6);
    BooksFixture books(Backend::kSqlite, BookKind::kStandard, c.sql);
    std::vector<ReportRequest> requests;
    for (const auto& [request, figure] : c.figures) requests.push_back(request);
    const std::vector<Answer> alone = Alone(books, warnings, requests);
    ExpectSame(requests, alone, Together(books, warnings, requests));
    for (size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(alone[i].value, M(c.figures[i].second)) << i;
      EXPECT_TRUE(alone[i].warnings.empty()) << i;
    }
  }
}

// Books with bad data: null money, dates stored as text, null dates and numbers, numeric dates,
// lines without a voucher, a voucher id twice, subjects that differ only in letter case.
class GroupedReportBadDataTest : public ::testing::TestWithParam<Backend> {};

TEST_P(GroupedReportBadDataTest, RandomRequestsGiveWhatEachGivesAlone) {
  WarningCapture warnings;
  std::vector<std::string> extra = {
      "INSERT INTO D2007Credence VALUES (10, 9, '2007-04-01')",  // voucher 10 twice
      "INSERT INTO D2007CredenceItem VALUES (99, '1001', 7, 0, 0, 0, NULL, 'orphan', NULL, NULL, "
      "NULL)",
      // subjects that LIKE '1001%' selects and that differ only in letter case
      "INSERT INTO D2007CredenceItem VALUES (10, '1001x', 5, 0, 0, 0, NULL, NULL, NULL, NULL, "
      "NULL)",
      "INSERT INTO D2007CredenceItem VALUES (10, '1001X', 0, 2, 0, 0, NULL, NULL, NULL, NULL, "
      "NULL)",
  };
  if (GetParam() == Backend::kSqlite) {
    for (const char* sql : {
             "INSERT INTO D2007CredenceItem VALUES (10, '1001', '1,200.00', 0, 0, 0, NULL, "
             "'text-number', NULL, NULL, NULL)",
             "INSERT INTO D2007CredenceItem VALUES (10, '1001', 0, '12.50', 0, 0, NULL, NULL, "
             "NULL, NULL, NULL)",
             "INSERT INTO D2007CredenceItem VALUES (6, 1001, 0.1, 0.2, 0, 0, NULL, NULL, NULL, "
             "NULL, NULL)",
             "INSERT INTO D2007Credence VALUES (6, 5, 39150)",
             "INSERT INTO D2007Credence VALUES (7, 6, '31/12/2007')",
             "INSERT INTO D2007Credence VALUES (8, 7, '2007-06-30 10:00:00')",
             "INSERT INTO D2007CredenceItem VALUES (8, '1002', 1.25, 0, 0, 0, NULL, NULL, NULL, "
             "NULL, NULL)",
         }) {
      extra.emplace_back(sql);
    }
  }
  std::unique_ptr<Books> bad = MakeBooks(GetParam(), {"bad_data_books.sql"});
  for (const std::string& sql : extra) bad->Run(sql);
  Dev dev;
  dev.Create(Variant(int32_t{2007}), Variant(bad->connection_string()),
             Variant(bad->connection_string()), "%", "'");
  std::unique_ptr<Connection> connection = bad->Connect();

  std::vector<ReportRequest> requests = RandomRequests(7, 600);
  for (const char* sid : {"1001", "1002", "2202"}) {
    for (int type = 0; type <= 22; ++type) {
      requests.push_back(Request(sid, static_cast<ReportDataType>(type), 1, 12));
    }
  }
  for (ReportRequest& request : requests) request.dCN = connection.get();
  std::vector<Answer> alone;
  for (ReportRequest request : requests) {
    warnings.messages.clear();
    const Money value = dev.GetReportData(request);
    alone.push_back(AnswerOf(value, request, warnings));
  }
  engine::GroupedReport report(data::ConnectionAccess::Driver(*connection));
  report.Prepare(requests);
  std::vector<Answer> together;
  std::vector<ReportRequest> copies = requests;
  for (ReportRequest& request : copies) {
    warnings.messages.clear();
    const Money value = report.Evaluate(request);
    together.push_back(AnswerOf(value, request, warnings));
  }
  ExpectSame(requests, alone, together);
}

INSTANTIATE_TEST_SUITE_P(Backends, GroupedReportBadDataTest, ::testing::ValuesIn(TestBackends()),
                         BackendParamName);

}  // namespace
}  // namespace tallyweave::testing
