// The whole-report call, Dev::GetReport: every answer is what GetReportData gives the request
// alone (figure, the variables written back, the warnings), the warnings stay out of the message
// box, and the host's events may call back into the library in the middle of the call. These
// tests hold for any way of computing the answers inside the call.
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_books.h"

namespace tallyweave::testing {
namespace {

using enum ReportDataType;

// A report of requests over every road of the evaluation: plain and composite codes, trimmed
// codes and written-back defaults, carry-down, cash flow, counterparty balances, a composite
// dimension, a year without tables (0, silent) and three that fail (a date that is none, a code
// with a sign, a statement that fails on a column the 2008 tables lack).
std::vector<ReportRequest> MixedReport() {
  std::vector<ReportRequest> report = {
      Request("1001", 期末, 1, 3),  Request("  1001+1002-2202 ", 期末, 1, 3),
      Request("1001", 期末, 13, 0), Request("5101", 累计, 1, 12),
      Request("5101", 流入, 1, 12), Request("1122", 借余, 1, 12),
      Request("5101", 贷方, 1, 12), Request("1001", 期末, 1, 3),
      Request("1001", 期初, 2, 3),  Request("-1002", 期末, 1, 3),
      Request("1001", 期末, 1, 12), Request("6001", 本月, 1, 12),
  };
  report[6].Project = "P1+P2";
  report[7].YY = 1999;
  report[8].Dx1 = "not a date";
  report[10].YY = 2008;
  report[10].isQuantity = true;
  report[11].rdt = static_cast<ReportDataType>(12);
  return report;
}

class DevGetReportTest : public EngineTest {
 protected:
  // The answers that GetReportData gives each request alone, with the warnings it showed.
  std::vector<ReportAnswer> OneByOne(const std::vector<ReportRequest>& requests) {
    std::vector<ReportAnswer> answers;
    for (ReportRequest request : requests) {
      warnings_.messages.clear();
      ReportAnswer answer;
      answer.value = Figure(request);
      answer.Sid = request.Sid;
      answer.YY = request.YY;
      answer.M1 = request.M1;
      answer.M2 = request.M2;
      answer.warnings = warnings_.messages;
      answer.failed = !answer.warnings.empty();
      answers.push_back(std::move(answer));
    }
    warnings_.messages.clear();
    return answers;
  }

  std::vector<ReportAnswer> Report(const std::vector<ReportRequest>& requests,
                                   const ReportOptions& options = {}) {
    return books().dev().GetReport(*books().connection(), requests, options);
  }

  static void ExpectSame(const std::vector<ReportAnswer>& got,
                         const std::vector<ReportAnswer>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i) + " (" + want[i].Sid + ")");
      EXPECT_EQ(got[i].value, want[i].value);
      EXPECT_EQ(got[i].Sid, want[i].Sid);
      EXPECT_EQ(got[i].YY, want[i].YY);
      EXPECT_EQ(got[i].M1, want[i].M1);
      EXPECT_EQ(got[i].M2, want[i].M2);
      EXPECT_EQ(got[i].warnings, want[i].warnings);
      EXPECT_EQ(got[i].failed, want[i].failed);
    }
  }
};

TEST_P(DevGetReportTest, EachAnswerIsTheFigureOfTheRequestAlone) {
  const std::vector<ReportRequest> report = MixedReport();
  const std::vector<ReportAnswer> alone = OneByOne(report);
  // The report is worth the comparison: it has figures, failures and written-back variables.
  EXPECT_EQ(alone[0].value, M("807"));
  EXPECT_EQ(alone[1].Sid, "1001+1002-2202");
  EXPECT_EQ(alone[2].YY, 2007);
  EXPECT_EQ(alone[2].M1, 6);
  EXPECT_FALSE(alone[7].failed);
  EXPECT_TRUE(alone[8].failed);
  EXPECT_TRUE(alone[9].failed);
  EXPECT_TRUE(alone[10].failed);

  const std::vector<ReportAnswer> together = Report(report);
  ExpectSame(together, alone);
  // The warnings went into the answers, none through the message box.
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
  // The caller's list is not written to.
  EXPECT_EQ(report[1].Sid, "  1001+1002-2202 ");
  EXPECT_EQ(report[2].YY, 0);
}

TEST_P(DevGetReportTest, AnEmptyReportAndRepeatedRequests) {
  EXPECT_TRUE(Report({}).empty());
  // The same request many times: each answer is the figure (nothing of one request leaks into
  // the next), and the failed one fails every time.
  std::vector<ReportRequest> report;
  for (int i = 0; i < 50; ++i) {
    report.push_back(Request("1001", 期末, 1, 3));
    report.push_back(Request("-1002", 期末, 1, 3));
  }
  const std::vector<ReportAnswer> answers = Report(report);
  ASSERT_EQ(answers.size(), report.size());
  for (size_t i = 0; i < answers.size(); i += 2) {
    EXPECT_EQ(answers[i].value, M("807"));
    EXPECT_TRUE(answers[i].warnings.empty());
    EXPECT_EQ(answers[i + 1].warnings.size(), 1u);
  }
}

TEST_P(DevGetReportTest, ProgressCountsEveryRequest) {
  std::vector<std::pair<size_t, size_t>> calls;
  ReportOptions options;
  options.progress = [&](size_t done, size_t total) { calls.emplace_back(done, total); };
  const std::vector<ReportRequest> report = MixedReport();
  Report(report, options);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(report.size(), report.size()));
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].first, calls[i].first);
}

// A connection on which no snapshot can be begun runs no statement: every answer is 0 and
// failed, with the warning of why, and the caller's variables are handed back as they were.
TEST_P(DevGetReportTest, NoSnapshotNoFigures) {
  books().connection()->Close();
  const std::vector<ReportAnswer> answers =
      Report({Request(" 1001", 期末, 1, 3), Request("1002", 期末, 0, 0)});
  ASSERT_EQ(answers.size(), 2u);
  for (const ReportAnswer& answer : answers) {
    EXPECT_EQ(answer.value, Money());
    EXPECT_TRUE(answer.failed);
    ASSERT_EQ(answer.warnings.size(), 1u);
    EXPECT_NE(answer.warnings[0].find("\r\n位置:GetReport()"), std::string::npos)
        << answer.warnings[0];
  }
  EXPECT_EQ(answers[0].Sid, " 1001");
  EXPECT_EQ(answers[1].M1, 0);
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// The host's events are processed during the call; an event may ask for a figure of its own,
// whose warning is shown through the message box as GetReportData's always is, while the call's
// own warnings stay in its answers.
TEST_P(DevGetReportTest, AnEventThatAsksForFiguresOfItsOwn) {
  const std::vector<ReportRequest> report = MixedReport();
  const std::vector<ReportAnswer> alone = OneByOne(report);
  Money inner;
  std::vector<ReportAnswer> nested;
  int turns = 0;
  warnings_.on_events = [&] {
    if (++turns != 2) return;
    ReportRequest request = Request("-1002", 期末, 1, 3);
    inner = Figure(request);
    nested = Report({Request("1002", 期末, 1, 3)});
  };
  ExpectSame(Report(report), alone);
  EXPECT_GT(turns, static_cast<int>(report.size()) - 1);
  EXPECT_EQ(inner, Money());
  ASSERT_EQ(warnings_.messages.size(), 1u);  // the event's own GetReportData
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].value, M("10180"));
}

// An event may release the thread's context in the middle of the call: the requests after it
// see a fresh context (year 0, whose tables do not exist: 0), and nothing is used after it has
// been freed (the sanitizer build proves that).
TEST_P(DevGetReportTest, AnEventThatReleasesTheContext) {
  std::vector<ReportRequest> report;
  for (int i = 0; i < 4; ++i) report.push_back(Request("1001", 期末, 1, 3));
  int turns = 0;
  warnings_.on_events = [&] {
    if (++turns == 2) {
      Dev released;
    }
  };
  const std::vector<ReportAnswer> answers = Report(report);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].value, M("807"));
  EXPECT_EQ(answers[0].YY, 2007);
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].value, Money());
    EXPECT_EQ(answers[i].YY, 0);
  }
}

// The whole call reads one snapshot: lines posted on another connection in the middle of the call
// (here from the host's event callback, between two requests) are not in any answer of the call,
// while GetReportData afterwards sees them.
TEST_P(DevGetReportTest, TheCallReadsOneSnapshot) {
  // SQLite in WAL mode, so that the posting connection can commit while the call reads.
  if (GetParam().backend == Backend::kSqlite) books().books().Run("PRAGMA journal_mode=WAL");
  std::vector<ReportRequest> report;
  for (int i = 0; i < 3; ++i) report.push_back(Request("1001", 期末, 1, 3));
  int turns = 0;
  warnings_.on_events = [&] {
    if (++turns == 2) {
      books().books().Run(
          "INSERT INTO D2007CredenceItem SELECT * FROM D2007CredenceItem WHERE subject_id = "
          "'1001'");
    }
  };
  const std::vector<ReportAnswer> answers = Report(report);
  warnings_.on_events = nullptr;
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].value, M("807"));
  EXPECT_EQ(answers[1].value, M("807"));
  EXPECT_EQ(answers[2].value, M("807"));
  EXPECT_NE(Figure(Request("1001", 期末, 1, 3)), M("807"));  // the lines were posted
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// Worker connections read the call's statements over the lines and vouchers on PostgreSQL and on
// SQLite books in rollback-journal mode, each joining the call's snapshot; on SQLite in WAL mode
// they are left alone. Either way the answers are those of the requests alone, lines posted
// during the call are in none of them, and the progress ends at the total.
TEST_P(DevGetReportTest, WorkersGiveTheSameAnswersFromTheSameSnapshot) {
  const bool sqlite = GetParam().backend == Backend::kSqlite;
  std::vector<ReportRequest> report;
  for (int i = 0; i < 5; ++i) {
    for (ReportRequest& request : MixedReport()) report.push_back(std::move(request));
  }
  const std::vector<ReportAnswer> alone = OneByOne(report);

  std::vector<std::unique_ptr<Connection>> workers;
  std::atomic<int> worker_statements{0};
  ReportOptions options;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(books().books().Connect());
    workers.back()->SetStatementObserver([&](const StatementTrace&) { ++worker_statements; });
    options.workers.push_back(workers.back().get());
  }
  std::pair<size_t, size_t> last_progress;
  options.progress = [&](size_t done, size_t total) { last_progress = {done, total}; };
  // Every call reads the books. The calling connection takes work as soon as it is free, so on a
  // loaded machine it can finish a small report before a worker thread starts: the report is
  // asked again until a worker has read some of it.
  books().dev().ReuseReports(false);
  for (int call = 0; call < 20 && worker_statements.load() == 0; ++call) {
    ExpectSame(Report(report, options), alone);
    EXPECT_EQ(last_progress, std::make_pair(report.size(), report.size()));
  }
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
  EXPECT_GT(worker_statements.load(), 0);

  if (sqlite) {
    books().books().Run("PRAGMA journal_mode=WAL");
    worker_statements = 0;
    ExpectSame(Report(report, options), alone);
    EXPECT_EQ(worker_statements.load(), 0);
  }

  // Posting while the call runs (from the calling thread's events): no answer sees it.
  std::vector<ReportRequest> same(60, Request("1001", 期末, 1, 3));
  int turns = 0;
  warnings_.on_events = [&] {
    if (++turns == 2) {
      books().books().Run(
          "INSERT INTO D2007CredenceItem SELECT * FROM D2007CredenceItem WHERE subject_id = "
          "'1001'");
    }
  };
  const std::vector<ReportAnswer> answers = Report(same, options);
  warnings_.on_events = nullptr;
  ASSERT_EQ(answers.size(), same.size());
  for (const ReportAnswer& answer : answers) EXPECT_EQ(answer.value, M("807"));
  EXPECT_NE(Figure(Request("1001", 期末, 1, 3)), M("807"));
}

// A report asked again on books that did not change is answered from the last evaluation of the
// same requests, reading nothing; a commit on another connection, reuse switched off, other
// requests, another connection and another year read the books again, and a report after a
// commit shows it. (On PostgreSQL a commit anywhere on the server changes the state a snapshot
// names, so other tests' commits may make a report read again: there it is asked again a few
// times, and only the answers must hold.)
TEST_P(DevGetReportTest, ARepeatedReportOnUnchangedBooksReadsNothing) {
  const std::vector<ReportRequest> report = {
      Request("1001", 期末, 1, 3), Request("1001+1002-2202", 期末, 1, 3),
      Request("5101", 累计, 1, 12), Request("1122", 借余, 1, 12), Request("5101", 贷方, 1, 12)};
  int statements = 0;
  const auto count = [&statements](const StatementTrace&) { ++statements; };
  books().connection()->SetStatementObserver(count);
  const auto read = [&](const std::vector<ReportRequest>& requests, const ReportOptions& options,
                        Connection* connection = nullptr) {
    statements = 0;
    return books().dev().GetReport(connection ? *connection : *books().connection(), requests,
                                   options);
  };
  // Asks again until a report reads nothing (on PostgreSQL at most while the server stays quiet);
  // every answer is `want` all along.
  const bool sqlite = GetParam().backend == Backend::kSqlite;
  const auto reads_nothing_again = [&](const std::vector<ReportAnswer>& want,
                                       const ReportOptions& options) {
    for (int attempt = 0; attempt < (sqlite ? 1 : 30); ++attempt) {
      ExpectSame(read(report, options), want);
      if (statements == 0) return true;
    }
    return !sqlite;
  };
  const std::vector<ReportAnswer> first = read(report, {});
  ExpectSame(first, OneByOne(report));
  EXPECT_GT(statements, 0);
  std::pair<size_t, size_t> progress;
  ReportOptions options;
  options.progress = [&](size_t done, size_t total) { progress = {done, total}; };
  EXPECT_TRUE(reads_nothing_again(first, options));
  EXPECT_EQ(progress, std::make_pair(report.size(), report.size()));

  books().dev().ReuseReports(false);
  ExpectSame(read(report, {}), first);
  EXPECT_GT(statements, 0);
  books().dev().ReuseReports(true);
  read({report[0]}, {});
  EXPECT_GT(statements, 0);
  std::unique_ptr<Connection> other = books().books().Connect();
  ExpectSame(read(report, {}, other.get()), first);
  EXPECT_TRUE(reads_nothing_again(first, {}));  // remembered for both connections

  books().books().Run(
      "INSERT INTO D2007CredenceItem (credence_id, subject_id, lender_money, debit_money, amount, "
      "原始金额) VALUES (3, '1001', 100, 0, 0, 0)");
  const std::vector<ReportAnswer> posted = read(report, {});
  EXPECT_GT(statements, 0);
  EXPECT_EQ(posted[0].value, M("907"));
  ExpectSame(posted, OneByOne(report));
  EXPECT_TRUE(reads_nothing_again(posted, {}));

  books().dev().Create(Variant(int32_t{2006}), Variant(books().books().connection_string()),
                       Variant(books().books().connection_string()), "%", books().brackets());
  const std::vector<ReportAnswer> other_year = read(report, {});
  EXPECT_GT(statements, 0);
  EXPECT_EQ(other_year[0].YY, 2006);
  books().connection()->SetStatementObserver({});
}

INSTANTIATE_TEST_SUITE_P(Books, DevGetReportTest, ::testing::ValuesIn(EngineParams()),
                         EngineParamName);

}  // namespace
}  // namespace tallyweave::testing
