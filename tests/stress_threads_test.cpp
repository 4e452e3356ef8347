// Many threads at once on the same books: each thread has its own Dev, application context and
// connection, and every figure it computes must equal the single-threaded answer. Threads that
// call Create with other settings in the middle must not change what any other thread sees.
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "books.h"
#include "tallyweave/dev.h"
#include "test_support.h"

namespace tallyweave {

// Figures print as decimals in failure messages.
void PrintTo(const Money& money, std::ostream* out) { *out << money.ToString(); }

namespace {

using testing::WarningCapture;

constexpr int kThreads = 16;
constexpr int kRequestsPerThread = 2000;

struct Cell {
  const char* sid;
  ReportDataType rdt;
  int16_t m1;
  int16_t m2;
  const char* project = "";
  const char* company = "";
  const char* currency = "";
  bool quantity = false;
};

// A spread of report cells over every kind of figure, composite codes and filters included.
const std::vector<Cell>& Cells() {
  static const std::vector<Cell> cells = {
      {"1001", ReportDataType::期末, 1, 12},
      {"1001", ReportDataType::年初, 1, 12},
      {"1001", ReportDataType::期初, 3, 3},
      {"1001", ReportDataType::本月, 1, 3},
      {"1001", ReportDataType::借方, 1, 3},
      {"1002", ReportDataType::贷方, 2, 3},
      {"1002", ReportDataType::期末, 1, 12, "", "", "USD"},
      {"1002", ReportDataType::借方, 6, 6, "P'Q"},
      {"1122", ReportDataType::借余, 1, 12},
      {"1122", ReportDataType::贷余, 1, 12},
      {"2202", ReportDataType::年初贷余, 1, 12},
      {"2202", ReportDataType::年初借余, 1, 12},
      {"5101", ReportDataType::累计, 1, 12},
      {"5101", ReportDataType::本期, 1, 12},
      {"5101", ReportDataType::流入, 1, 12},
      {"6601", ReportDataType::流出, 1, 12},
      {"1122", ReportDataType::流入, 1, 12},
      {"1001+1002-2202", ReportDataType::期末, 1, 12},
      {"5101", ReportDataType::贷方, 1, 12, "P1+P2"},
      {"1122", ReportDataType::期末, 1, 12, "", "C1"},
      {"5101", ReportDataType::贷方, 1, 12, "", "", "", true},
      {"1001", ReportDataType::采购, 1, 12},
  };
  return cells;
}

ReportRequest RequestFor(const Cell& cell, Connection* connection) {
  ReportRequest request;
  request.dCN = connection;
  request.Sid = cell.sid;
  request.rdt = cell.rdt;
  request.M1 = cell.m1;
  request.M2 = cell.m2;
  request.Project = cell.project;
  request.Company = cell.company;
  request.ForeignCur = cell.currency;
  request.isQuantity = cell.quantity;
  return request;
}

class StressThreadsTest : public ::testing::TestWithParam<testing::Backend> {
 protected:
  void SetUp() override {
    books_ = testing::MakeBooks(GetParam(), {"hardening_books.sql"});
    ASSERT_NE(books_, nullptr);
  }
  std::string connection_string() const { return books_->connection_string(); }

  // The figures of every cell, computed on this thread alone.
  std::vector<Money> SingleThreadedFigures() {
    WarningCapture warnings;
    auto connection = Connection::Open(connection_string());
    EXPECT_NE(connection, nullptr);
    Dev dev;
    dev.Create(Variant(int32_t{2007}), Variant(connection_string()), Variant(connection_string()));
    std::vector<Money> figures;
    for (const Cell& cell : Cells()) {
      ReportRequest request = RequestFor(cell, connection.get());
      figures.push_back(dev.GetReportData(request));
    }
    EXPECT_TRUE(warnings.messages.empty()) << warnings.messages.front();
    return figures;
  }

  std::unique_ptr<testing::Books> books_;
};

struct ThreadReport {
  int requests = 0;
  int mismatches = 0;
  int warnings = 0;
  int foreign_settings_seen = 0;
  std::string first_problem;
};

TEST_P(StressThreadsTest, EveryThreadGetsTheSingleThreadedFigures) {
  const std::vector<Money> expected = SingleThreadedFigures();
  int nonzero = 0;
  for (Money m : expected) nonzero += !m.IsZero();
  ASSERT_GE(nonzero, static_cast<int>(expected.size()) / 2)
      << "the books should give real figures, not zeros";

  std::vector<ThreadReport> reports(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ThreadReport& report = reports[t];
      WarningCapture warnings;
      auto connection = Connection::Open(connection_string());
      if (!connection) {
        report.first_problem = "cannot open the books";
        return;
      }
      Dev dev;
      start.arrive_and_wait();
      // Odd threads first work on year 2006, whose tables do not exist: a figure other than 0
      // there, or a 2007 figure in an even thread, means one thread saw another's Create.
      const bool switcher = t % 2 == 1;
      dev.Create(Variant(int32_t{switcher ? 2006 : 2007}), Variant(connection_string()),
                 Variant(connection_string()));
      for (int i = 0; i < kRequestsPerThread; ++i) {
        if (switcher && i == kRequestsPerThread / 4) {
          // Year 2006 has no tables: its cash-subject reads warn, which is not counted here.
          warnings.messages.clear();
          dev.Create(Variant(int32_t{2007}), Variant(connection_string()),
                     Variant(connection_string()));
        }
        const bool on_2006 = switcher && i < kRequestsPerThread / 4;
        const size_t index = static_cast<size_t>(i + t) % Cells().size();
        ReportRequest request = RequestFor(Cells()[index], connection.get());
        const Money figure = dev.GetReportData(request);
        ++report.requests;
        const Money want = on_2006 ? Money() : expected[index];
        if (figure != want) {
          ++report.mismatches;
          if (!on_2006 && figure.IsZero()) ++report.foreign_settings_seen;
          if (report.first_problem.empty()) {
            report.first_problem = std::string(Cells()[index].sid) + " gave " + figure.ToString() +
                                   ", expected " + want.ToString();
          }
        }
        if (request.YY != (on_2006 ? 2006 : 2007)) {
          ++report.foreign_settings_seen;
          if (report.first_problem.empty()) {
            report.first_problem = "YY defaulted to " + std::to_string(request.YY);
          }
        }
      }
      report.warnings = static_cast<int>(warnings.messages.size());
    });
  }
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(reports[t].requests, kRequestsPerThread) << reports[t].first_problem;
    EXPECT_EQ(reports[t].mismatches, 0) << reports[t].first_problem;
    EXPECT_EQ(reports[t].foreign_settings_seen, 0) << reports[t].first_problem;
    EXPECT_EQ(reports[t].warnings, 0);
  }
}

// A Create in one thread, and the release of a Dev there, leave every other thread's context as
// it was; a thread that never called Create sees a fresh context.
TEST_P(StressThreadsTest, ContextsStayWithTheirThreads) {
  WarningCapture warnings;
  auto connection = Connection::Open(connection_string());
  ASSERT_NE(connection, nullptr);
  Dev dev;
  dev.Create(Variant(int32_t{2007}), Variant(connection_string()), Variant(connection_string()),
             "%", "'");
  ReportRequest request = RequestFor(Cells()[0], connection.get());
  const Money before = dev.GetReportData(request);
  ASSERT_FALSE(before.IsZero());

  std::atomic<int> fresh_year = -1;
  std::thread other([&] {
    WarningCapture other_warnings;
    auto other_connection = Connection::Open(connection_string());
    ReportRequest fresh = RequestFor(Cells()[0], other_connection.get());
    {
      Dev other_dev;
      (void)other_dev.GetReportData(fresh);  // a fresh context: year 0
      fresh_year = fresh.YY;
      other_dev.Create(Variant(int32_t{1999}), Variant(""), Variant(""), "", "");
    }  // the release discards this thread's context only
  });
  other.join();
  EXPECT_EQ(fresh_year.load(), 0);

  request = RequestFor(Cells()[0], connection.get());
  EXPECT_EQ(dev.GetReportData(request), before);
  EXPECT_EQ(request.YY, 2007);
  EXPECT_TRUE(warnings.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Books, StressThreadsTest, ::testing::ValuesIn(testing::TestBackends()),
                         [](const ::testing::TestParamInfo<testing::Backend>& param) {
                           return testing::BackendName(param.param);
                         });

}  // namespace
}  // namespace tallyweave
