// tallyweave doctor and the indexes it recommends: it finds what the books lack, prints the
// statements that make it, creates nothing itself, and the recommended indexes (with the
// planner's statistics) leave every figure as it was while the subject prefix is served by them.
#include "books/doctor.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "books/demo_books.h"
#include "data/connection.h"
#include "engine_books.h"
#include "support/convert.h"

namespace tallyweave {
namespace {

using testing::Backend;
using testing::BookKind;
using testing::BooksFixture;

std::string DriverOf(Backend backend) {
  return backend == Backend::kSqlite ? "sqlite" : "postgresql";
}

// Runs the statements the doctor prints for what is missing (every line ending in ";").
void ApplyAdvice(testing::Books& books, const std::string& report) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == ';' && line.rfind("--", 0) != 0) {
      books.Run(line.substr(0, line.size() - 1));
    }
  }
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class DoctorTest : public ::testing::TestWithParam<Backend> {};

TEST_P(DoctorTest, ReportsWhatIsMissingAndCreatesNothing) {
  testing::WarningCapture warnings;
  BooksFixture fixture(GetParam());
  std::unique_ptr<data::Connection> connection = data::Open(fixture.books().connection_string());

  const tool::DoctorReport before = tool::Diagnose(*connection);
  EXPECT_GT(before.missing(), 0);
  std::ostringstream printed;
  tool::PrintDoctorReport(before, DriverOf(GetParam()), printed);
  const std::string text = printed.str();
  if (GetParam() == Backend::kSqlite) {
    EXPECT_NE(text.find("(subject_id COLLATE NOCASE, credence_id, lender_money, debit_money)"),
              std::string::npos)
        << text;
  } else {
    EXPECT_NE(text.find("(subject_id text_pattern_ops, credence_id) INCLUDE (lender_money, "
                        "debit_money)"),
              std::string::npos)
        << text;
  }
  // The test server plans with PostgreSQL's default page costs, which the doctor only advises on.
  EXPECT_EQ(text.find("random_page_cost is 4") != std::string::npos, GetParam() != Backend::kSqlite)
      << text;
  // Diagnosing again finds the same: the doctor made nothing.
  EXPECT_EQ(tool::Diagnose(*connection).missing(), before.missing());

  ApplyAdvice(fixture.books(), text);
  const tool::DoctorReport after = tool::Diagnose(*connection);
  for (const tool::DoctorFinding& finding : after.findings) {
    EXPECT_TRUE(finding.present) << finding.index.table << " " << finding.index.name;
  }
  if (GetParam() == Backend::kSqlite) {
    EXPECT_FALSE(after.needs_analyze);
  }
}

TEST_P(DoctorTest, AnIndexLedByTheVoucherDateIsReported) {
  testing::WarningCapture warnings;
  BooksFixture fixture(GetParam());
  fixture.books().Run("CREATE INDEX by_date ON D2007Credence (credence_date)");
  std::unique_ptr<data::Connection> connection = data::Open(fixture.books().connection_string());
  const tool::DoctorReport report = tool::Diagnose(*connection);
  bool warned = false;
  for (const std::string& warning : report.warnings) {
    warned = warned || warning.find("by_date") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

// An index on the right key columns that does not carry the money columns is not the covering
// index the figure statements need.
TEST_P(DoctorTest, ANonCoveringIndexDoesNotCount) {
  testing::WarningCapture warnings;
  BooksFixture fixture(GetParam());
  fixture.books().Run(GetParam() == Backend::kSqlite
                          ? "CREATE INDEX narrow ON D2007CredenceItem (subject_id COLLATE NOCASE, "
                            "credence_id)"
                          : "CREATE INDEX narrow ON D2007CredenceItem (subject_id "
                            "text_pattern_ops, credence_id)");
  std::unique_ptr<data::Connection> connection = data::Open(fixture.books().connection_string());
  const tool::DoctorReport report = tool::Diagnose(*connection);
  for (const tool::DoctorFinding& finding : report.findings) {
    EXPECT_NE(finding.satisfied_by, "narrow") << finding.index.name;
  }
}

// SQLite: the doctor advises a voucher table keyed by its rowid, and is quiet when it is.
TEST(DoctorSqliteTest, AdvisesTheVoucherKeyAsRowid) {
  testing::WarningCapture warnings;
  testing::TempDir dir;
  const auto advised = [&](const std::string& voucher_key) {
    const std::string path = dir.File(voucher_key.size() > 7 ? "keyed.db" : "plain.db");
    testing::RunSqlite(path, "CREATE TABLE D2007Credence (credence_id " + voucher_key +
                                 ", credence_no INTEGER, credence_date DATE);"
                                 "CREATE TABLE D2007CredenceItem (credence_id INTEGER, subject_id "
                                 "TEXT, lender_money NUMERIC, debit_money NUMERIC)");
    std::unique_ptr<data::Connection> connection = data::Open("sqlite:" + path);
    for (const std::string& warning : tool::Diagnose(*connection).warnings) {
      if (warning.find("INTEGER PRIMARY KEY") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(advised("INTEGER"));
  EXPECT_FALSE(advised("INTEGER PRIMARY KEY"));
}

// Bad data: one row of each kind (tests/fixtures/bad_data_books.sql, and on SQLite the kinds only
// SQLite can hold). Each kind is found once, and its query lists exactly its row.
class DoctorAnomaliesTest : public ::testing::TestWithParam<Backend> {};

TEST_P(DoctorAnomaliesTest, EachKindIsCountedAndItsQueryListsItsRows) {
  testing::WarningCapture warnings;
  const bool sqlite = GetParam() == Backend::kSqlite;
  std::unique_ptr<testing::Books> books = testing::MakeBooks(GetParam(), {"bad_data_books.sql"});
  if (sqlite) {
    for (const char* sql : {
             "INSERT INTO D2007CredenceItem VALUES (10, '1001', '1,200.00', 0, 0, 0, NULL, "
             "'text-number', NULL, NULL, NULL)",
             "INSERT INTO D2007CredenceItem VALUES (10, '1001', 0, '12.50', 0, 0, NULL, NULL, "
             "NULL, NULL, NULL)",  // stored as the number 12.5
             // Voucher 10 balances again: the two lines above are read as 1 and 12.5.
             "INSERT INTO D2007CredenceItem VALUES (10, '1001', 11.5, 0, 0, 0, NULL, NULL, NULL, "
             "NULL, NULL)",
             "INSERT INTO D2007Credence VALUES (6, 5, 39150)",  // a serial day
             "INSERT INTO D2007Credence VALUES (7, 6, '31/12/2007')",
             "INSERT INTO D2007Credence VALUES (8, 7, '2007-06-30 10:00:00')",  // a day and a time
         }) {
      books->Run(sql);
    }
  }
  // kind -> the column that tells the bad row and its value there.
  struct Expected {
    const char* kind;
    const char* table;
    const char* column;
    const char* value;
    bool sqlite_only;
  };
  const Expected expected[] = {
      {"null-money", "D2007CredenceItem", "project", "null-money", false},
      {"text-number", "D2007CredenceItem", "project", "text-number", true},
      {"both-sides", "D2007CredenceItem", "project", "both-sides", false},
      {"amount-without-money", "D2007CredenceItem", "project", "amount-without-money", false},
      {"no-voucher", "D2007CredenceItem", "project", "no-voucher", false},
      {"unknown-subject", "D2007CredenceItem", "project", "unknown-subject", false},
      {"null-date", "D2007Credence", "credence_id", "3", false},
      {"number-date", "D2007Credence", "credence_id", "6", true},
      {"text-date", "D2007Credence", "credence_id", "7", true},
      {"opening-date", "D2007Credence", "credence_id", "4", false},
      {"outside-year", "D2007Credence", "credence_id", "5", false},
      {"null-direction", "D2007Subject", "科目代码", "5001", false},
      {"other-direction", "D2007Subject", "科目代码", "6001", false},
      {"unbalanced-voucher", "D2007CredenceItem", "project", "unbalanced-voucher", false},
  };

  std::unique_ptr<data::Connection> connection = data::Open(books->connection_string());
  const tool::DoctorReport report = tool::Diagnose(*connection);
  std::ostringstream printed;
  tool::PrintDoctorReport(report, DriverOf(GetParam()), printed);
  std::map<std::string, tool::DoctorAnomaly> found;
  for (const tool::DoctorAnomaly& anomaly : report.anomalies) {
    EXPECT_TRUE(found.emplace(anomaly.kind, anomaly).second) << "twice: " << anomaly.kind;
  }
  size_t wanted = 0;
  for (const Expected& e : expected) {
    if (e.sqlite_only && !sqlite) continue;
    ++wanted;
    SCOPED_TRACE(e.kind);
    const auto it = found.find(e.kind);
    ASSERT_NE(it, found.end()) << printed.str();
    const tool::DoctorAnomaly& anomaly = it->second;
    EXPECT_EQ(Lower(anomaly.table), Lower(e.table));
    EXPECT_EQ(anomaly.rows, 1);
    EXPECT_NE(printed.str().find("ANOMALY  " + anomaly.table + ", 1 row: " + anomaly.what + " -- " +
                                 anomaly.effect + "\n         " + anomaly.query + "\n"),
              std::string::npos)
        << printed.str();
    std::vector<std::string> listed;
    std::unique_ptr<data::Cursor> rows = connection->Query(anomaly.query);
    while (rows->Next()) {
      for (int i = 0; i < rows->ColumnCount(); ++i) {
        if (Lower(rows->ColumnName(i)) == e.column) {
          listed.push_back(support::ToTextOrEmpty(rows->Value(i)));
        }
      }
    }
    EXPECT_EQ(listed, std::vector<std::string>{e.value});
  }
  EXPECT_EQ(found.size(), wanted) << printed.str();
}

// The exit status tells indexes (1) and bad data (4) apart; removing the rows each query lists
// leaves books without anomalies.
TEST_P(DoctorAnomaliesTest, ExitStatusCountsBadDataApartFromIndexes) {
  testing::WarningCapture warnings;
  std::unique_ptr<testing::Books> books = testing::MakeBooks(GetParam(), {"bad_data_books.sql"});
  std::ostringstream out, err;
  EXPECT_EQ(tool::RunDoctor(books->connection_string(), out, err), 1 | 4) << err.str();
  ApplyAdvice(*books, out.str());
  std::unique_ptr<data::Connection> connection = data::Open(books->connection_string());
  for (const tool::DoctorAnomaly& anomaly : tool::Diagnose(*connection).anomalies) {
    books->Run("delete" + anomaly.query.substr(std::string("select *").size()));
  }
  std::ostringstream clean;
  EXPECT_EQ(tool::RunDoctor(books->connection_string(), clean, err), 0) << clean.str();
  EXPECT_NE(clean.str().find("no anomaly in the data"), std::string::npos);
}

// Demo books, which balance, with 100 added to the debit of one line: the doctor reports its
// voucher (how many, by how much, and the lines to look at) where it reported no bad data.
TEST_P(DoctorAnomaliesTest, AVoucherThatDoesNotBalanceIsReported) {
  testing::WarningCapture warnings;
  testing::TempDir dir;
  std::unique_ptr<testing::Books> postgres;
  std::string books = "sqlite:" + dir.File("demo.db");
  const tool::DemoOptions options{2024, 2000, 5};
  if (GetParam() == Backend::kSqlite) {
    tool::GenerateDemoBooks(options, *tool::MakeSqliteSink(dir.File("demo.db"), false));
  } else {
    postgres = testing::MakePostgresBooks({});
    books = postgres->connection_string();
    tool::GenerateDemoBooks(options, *tool::MakePostgresSink(books));
  }
  std::ostringstream before, err;
  EXPECT_EQ(tool::RunDoctor(books, before, err) & 4, 0) << before.str();
  const char* position = GetParam() == Backend::kSqlite ? "rowid" : "ctid";
  const std::string update = fmt::format(
      "UPDATE D2024CredenceItem SET lender_money = lender_money + 100 WHERE {0} = (SELECT "
      "min({0}) FROM D2024CredenceItem WHERE credence_id = 2)",
      position);
  if (postgres) {
    postgres->Run(update);
  } else {
    testing::RunSqlite(dir.File("demo.db"), update);
  }
  std::ostringstream after;
  EXPECT_EQ(tool::RunDoctor(books, after, err) & 4, 4);
  EXPECT_NE(after.str().find("the lines of vouchers whose debits and credits differ (1 voucher; "
                             "debits less credits: 100.0000 in all)"),
            std::string::npos)
      << after.str();
}

// PostgreSQL: a date column of a text type is compared as text, which the doctor warns about.
TEST_P(DoctorAnomaliesTest, APostgresDateColumnOfTextIsWarnedAbout) {
  if (GetParam() == Backend::kSqlite) GTEST_SKIP() << "SQLite keeps dates as text anyway";
  testing::WarningCapture warnings;
  std::unique_ptr<testing::Books> books = testing::MakeBooks(GetParam(), {"bad_data_books.sql"});
  books->Run(
      "CREATE TABLE D2009Credence (credence_id INTEGER, credence_no INTEGER, "
      "credence_date TEXT)");
  books->Run(
      "CREATE TABLE D2009CredenceItem (credence_id INTEGER, subject_id TEXT, "
      "lender_money NUMERIC, debit_money NUMERIC)");
  std::unique_ptr<data::Connection> connection = data::Open(books->connection_string());
  std::vector<std::string> about_dates;
  for (const std::string& warning : tool::Diagnose(*connection).warnings) {
    if (warning.find("credence_date is of type") != std::string::npos)
      about_dates.push_back(warning);
  }
  ASSERT_EQ(about_dates.size(), 1u);
  EXPECT_EQ(about_dates[0].rfind("d2009credence.credence_date is of type text", 0), 0u)
      << about_dates[0];
}

TEST(DoctorCommandTest, ExitStatusTellsWhetherSomethingIsMissing) {
  testing::WarningCapture warnings;
  testing::TempDir dir;
  const std::string path = dir.File("books.db");
  testing::BuildSqliteDatabase(path, testing::BookFixtures());
  const auto bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string original = bytes();

  // The books hold a NULL and an empty balance direction, a line with money on both sides and
  // one with a quantity but no money, on purpose: bad data adds 4 to the status.
  std::ostringstream out, err;
  EXPECT_EQ(tool::RunDoctor("sqlite:" + path, out, err), 1 | 4);
  EXPECT_EQ(bytes(), original);  // nothing written
  EXPECT_NE(out.str().find("ANALYZE;"), std::string::npos);
  std::istringstream advice(out.str());
  for (std::string line; std::getline(advice, line);) {
    if (!line.empty() && line.back() == ';' && line.rfind("--", 0) != 0) {
      testing::RunSqlite(path, line);
    }
  }
  std::ostringstream out2;
  EXPECT_EQ(tool::RunDoctor("sqlite:" + path, out2, err), 4) << out2.str();

  std::ostringstream out3, err3;
  EXPECT_EQ(tool::RunDoctor("sqlite:" + dir.File("none.db"), out3, err3), 2);
  EXPECT_FALSE(err3.str().empty());
}

// Every figure of a grid of requests, as text, keyed by the request.
std::map<std::string, std::string> FigureGrid(BooksFixture& fixture) {
  std::map<std::string, std::string> grid;
  const std::vector<std::string> subjects = {"1001", "1002", "100201", "1122", "2202",
                                             "5101", "5102", "1403",   "9001", "1002+1122-2202"};
  const std::vector<std::pair<int, int>> months = {{1, 3}, {1, 12}, {4, 6}};
  for (const std::string& sid : subjects) {
    for (int rdt : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 19, 20, 21, 22}) {
      for (const auto& [m1, m2] : months) {
        for (int filter = 0; filter < 6; ++filter) {
          ReportRequest request =
              testing::Request(sid, static_cast<ReportDataType>(rdt), static_cast<int16_t>(m1),
                               static_cast<int16_t>(m2));
          if (filter == 1) request.Project = "P01";
          if (filter == 2) request.Company = "C01";
          if (filter == 3) request.Goods = "G01";
          if (filter == 4) request.ForeignCur = "USD";
          if (filter == 5) request.isQuantity = true;
          const std::string key = sid + "/" + std::to_string(rdt) + "/" + std::to_string(m1) + "-" +
                                  std::to_string(m2) + "/" + std::to_string(filter);
          grid[key] = fixture.Figure(request).ToString();
        }
      }
    }
  }
  return grid;
}

struct GridParam {
  Backend backend;
  BookKind kind;
};

class IndexesKeepFiguresTest : public ::testing::TestWithParam<GridParam> {};

// The recommended indexes and statistics change plans, never figures. The books hold a company
// whose node path is written in lower case under an upper-case parent, which the
// case-insensitive LIKE of the tree filter takes in; an index must not change that either.
TEST_P(IndexesKeepFiguresTest, EveryFigureIsUnchanged) {
  testing::WarningCapture warnings;
  const bool sqlite = GetParam().backend == Backend::kSqlite;
  std::vector<std::string> extra = {
      "INSERT INTO 企业公司 (代码, Nodeid) VALUES ('C09', 'a|9')",
      "INSERT INTO D2007CredenceItem (credence_id, subject_id, lender_money, debit_money, amount, "
      "原始金额, 外币, project, dept, 企业代码, 货品代码) VALUES (5, '1122', 12.34, 0, 0, 0, NULL, "
      "NULL, NULL, 'C09', NULL)"};
  if (GetParam().kind == BookKind::kLowerCase) {
    extra[1].replace(extra[1].find("D2007CredenceItem"), 17, "D2007credenceitem");
  }
  BooksFixture fixture(GetParam().backend, GetParam().kind, extra);
  const std::map<std::string, std::string> before = FigureGrid(fixture);
  const size_t warnings_before = warnings.messages.size();

  for (const std::string& sql :
       tool::RecommendedIndexStatements(DriverOf(GetParam().backend), 2007)) {
    fixture.books().Run(sql);
  }
  fixture.books().Run("ANALYZE");
  const std::map<std::string, std::string> after = FigureGrid(fixture);
  EXPECT_EQ(after, before);
  EXPECT_EQ(warnings.messages.size(), 2 * warnings_before);  // the same warnings, once more

  // The lower-case node stays inside the tree of node A on SQLite, whose LIKE ignores case
  // (PostgreSQL's does not): the settings and indexes keep LIKE's own case rule.
  const auto company_c01 = [&] {
    ReportRequest request = testing::Request("1122", ReportDataType::期末, 1, 12);
    request.Company = "C01";
    return fixture.Figure(request);
  };
  const Money with_line = company_c01();
  const std::string lines_table =
      GetParam().kind == BookKind::kLowerCase ? "D2007credenceitem" : "D2007CredenceItem";
  fixture.books().Run("DELETE FROM " + lines_table + " WHERE 企业代码 = 'C09'");
  EXPECT_EQ(with_line.TrySubtract(company_c01())->ToString(), sqlite ? "12.3400" : "0.0000");

  if (sqlite) {
    // The subject prefix is an index range now.
    std::unique_ptr<data::Connection> connection = data::Open(fixture.books().connection_string());
    std::unique_ptr<data::Cursor> plan = connection->Query(
        "explain query plan select sum(D2007CredenceItem.lender_money) from "
        "D2007CredenceItem,D2007Credence where "
        "D2007CredenceItem.credence_id=D2007Credence.credence_id and "
        "D2007CredenceItem.subject_id like '1002%'");
    std::string steps;
    while (plan->Next()) steps += support::ToTextOrEmpty(plan->Value(3)) + "\n";
    EXPECT_NE(steps.find("subject_like (subject_id>? AND subject_id<?)"), std::string::npos)
        << steps;
  }
}

std::vector<GridParam> GridParams() {
  std::vector<GridParam> params;
  for (Backend backend : testing::TestBackends()) {
    for (BookKind kind : {BookKind::kStandard, BookKind::kTimestamp, BookKind::kLowerCase}) {
      params.push_back({backend, kind});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Backends, DoctorTest, ::testing::ValuesIn(testing::TestBackends()),
                         testing::BackendParamName);
INSTANTIATE_TEST_SUITE_P(Backends, DoctorAnomaliesTest,
                         ::testing::ValuesIn(testing::TestBackends()), testing::BackendParamName);
INSTANTIATE_TEST_SUITE_P(Books, IndexesKeepFiguresTest, ::testing::ValuesIn(GridParams()),
                         [](const ::testing::TestParamInfo<GridParam>& param) {
                           return testing::BackendName(param.param.backend) +
                                  testing::BookKindName(param.param.kind);
                         });

}  // namespace
}  // namespace tallyweave
