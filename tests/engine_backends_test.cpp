// The same failure gives the same warning on every backend: the error number and the location
// with its statement text agree, and only the driver's description differs.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_books.h"

namespace tallyweave::testing {
namespace {

using enum ReportDataType;

// The error number that opens a warning's first line.
std::string NumberOf(const std::string& message) { return message.substr(0, message.find(' ')); }

// Everything after the first line: the location and the statement.
std::string LocationOf(const std::string& message) {
  const size_t at = message.find("\r\n");
  return at == std::string::npos ? std::string() : message.substr(at + 2);
}

struct FailureCase {
  const char* what;
  const char* sql;  // the change to the books that makes the request fail
  ReportRequest request;
  const char* location;  // the second line of the warning
};

std::vector<FailureCase> FailureCases() {
  ReportRequest quantity = Request("1001", 期末, 1, 12);
  quantity.YY = 2008;
  quantity.isQuantity = true;
  ReportRequest project = Request("1001", 期末, 1, 3);
  project.Project = "P01";
  ReportRequest cash = Request("1002", 流入, 1, 3);
  return {
      {"a figure statement naming a missing column", "", quantity,
       "位置:GetReportData()select sum(D2008CredenceItem.amount) from "
       "D2008CredenceItem,D2008Credence where D2008CredenceItem.lender_money<>0 and "
       "D2008CredenceItem.credence_id=D2008Credence.credence_id and "
       "D2008CredenceItem.subject_id like '1001%' and D2008Credence.credence_date<'2009-01-01'"},
      {"a code table without its node column", "ALTER TABLE 项目 DROP COLUMN Nodeid", project,
       "位置:GetReportData()"},
      {"settings without their value column", "ALTER TABLE sys_setting DROP COLUMN value", cash,
       "位置:GetCashSbj()"},
  };
}

// The warnings of one request on fresh books of one backend.
std::vector<std::string> WarningsOf(Backend backend, const FailureCase& c) {
  WarningCapture warnings(6);
  std::vector<std::string> extra;
  if (*c.sql != '\0') extra.emplace_back(c.sql);
  BooksFixture books(backend, BookKind::kStandard, extra);
  ReportRequest request = c.request;
  books.Figure(request);
  return warnings.messages;
}

TEST(EngineBackendsTest, AFailureOtherThanAMissingTableIsShownAlikeOnEveryBackend) {
  const std::vector<Backend> backends = TestBackends();
  if (backends.size() < 2)
    GTEST_SKIP() << "only one backend in this run (TALLYWEAVE_TEST_PG unset)";
  for (const FailureCase& c : FailureCases()) {
    const std::vector<std::string> reference = WarningsOf(backends[0], c);
    ASSERT_EQ(reference.size(), 1u) << c.what << " on " << BackendName(backends[0]);
    EXPECT_EQ(LocationOf(reference[0]), c.location) << c.what;
    EXPECT_EQ(NumberOf(reference[0]), "-2147217900") << c.what << ": " << reference[0];
    for (size_t b = 1; b < backends.size(); ++b) {
      const std::vector<std::string> other = WarningsOf(backends[b], c);
      ASSERT_EQ(other.size(), 1u) << c.what << " on " << BackendName(backends[b]);
      EXPECT_EQ(NumberOf(other[0]), NumberOf(reference[0])) << c.what << ": " << other[0];
      EXPECT_EQ(LocationOf(other[0]), LocationOf(reference[0])) << c.what;
    }
  }
}

// Hosts written for Access put dates between "#"; the drivers read them as dates, and every
// figure is the one the default delimiter gives, on every backend.
TEST(EngineBackendsTest, HashDateDelimitersGiveTheFiguresOfQuotedOnes) {
  for (const Backend backend : TestBackends()) {
    SCOPED_TRACE(BackendName(backend));
    WarningCapture warnings(6);
    const std::unique_ptr<Books> books = MakeBooks(backend, BookFixtures());
    const std::unique_ptr<Connection> cn = books->Connect();
    Dev quoted;
    quoted.Create(Variant(int32_t{2007}), Variant(books->connection_string()),
                  Variant(books->connection_string()), "%", "'");
    Dev hashed;
    hashed.Create(Variant(int32_t{2007}), Variant(books->connection_string()),
                  Variant(books->connection_string()), "%", "#");
    std::vector<std::string> statements;
    cn->SetStatementObserver(
        [&statements](const StatementTrace& t) { statements.push_back(t.sql); });
    int nonzero = 0;
    for (const char* Sid : {"1001", "1002", "1122", "2202", "5101"}) {
      for (const ReportDataType rdt : {年初, 期初, 本期, 累计, 期末, 借方, 贷方, 流入, 借余}) {
        ReportRequest a = Request(Sid, rdt, 2, 4);
        a.dCN = cn.get();
        ReportRequest b = a;
        const Money figure = quoted.GetReportData(a);
        EXPECT_EQ(hashed.GetReportData(b), figure) << Sid << " type " << static_cast<int>(rdt);
        if (figure != Money()) ++nonzero;
      }
    }
    EXPECT_GT(nonzero, 10);
    EXPECT_EQ(warnings.messages, std::vector<std::string>());
    const auto hashed_date = [](const std::string& sql) {
      return sql.find("credence_date<#2007-05-01#") != std::string::npos;
    };
    EXPECT_TRUE(std::any_of(statements.begin(), statements.end(), hashed_date));
  }
}

}  // namespace
}  // namespace tallyweave::testing
