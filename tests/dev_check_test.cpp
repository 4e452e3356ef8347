// Dev::CheckRequests on every backend: what a request names that the books do not hold is found
// (each part of a composite code, literal dimension codes with an operator kept whole), what they
// hold is not, and the books are read in bulk, not once per request.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_books.h"

namespace tallyweave::testing {
namespace {

using enum ReportDataType;

class DevCheckTest : public EngineTest {
 protected:
  std::vector<RequestFinding> Check(const std::vector<ReportRequest>& requests) {
    CaughtError error;
    const std::optional<std::vector<RequestFinding>> findings =
        books().dev().CheckRequests(*books().connection(), requests, &error);
    EXPECT_TRUE(findings.has_value()) << error.Description;
    return findings.value_or(std::vector<RequestFinding>{});
  }
};

// "field code" of each finding, for comparing.
std::vector<std::string> Found(const std::vector<RequestFinding>& findings) {
  std::vector<std::string> out;
  for (const RequestFinding& f : findings) {
    out.push_back(std::to_string(f.request) + " " + f.field + " " + f.code);
  }
  return out;
}

TEST_P(DevCheckTest, FindsWhatTheBooksDoNotHold) {
  std::vector<ReportRequest> requests;
  const auto add = [&requests](ReportRequest r) { requests.push_back(std::move(r)); };
  add(Request("1001+1002-5101", 期末, 1, 12));  // 0: clean
  add(Request("9999", 期末, 1, 12));            // 1
  add(Request("1001:1012", 期末, 1, 12));       // 2
  add(Request("1O01+1002", 期末, 1, 12));       // 3
  add(Request("10", 期末, 1, 12));              // 4: only a prefix of subjects
  ReportRequest project = Request("1001", 期末, 1, 12);
  project.Project = "A-B";  // a literal code with an operator: not split
  add(project);             // 5: clean
  project.Project = "P01+P404";
  add(project);  // 6
  ReportRequest currency = Request("1403", 期末, 1, 12);
  currency.ForeignCur = "USD+JPY";
  add(currency);  // 7: JPY is on no line
  ReportRequest year = Request("1001", 期末, 1, 12);
  year.YY = 1999;
  add(year);                                        // 8
  add(Request("1001", ReportDataType{12}, 1, 12));  // 9
  add(Request("1001", 期末, 13, 12));               // 10
  ReportRequest department = Request("1001", 本期, 1, 12);
  department.Department = "D0101 trailing words";  // only the first token counts
  add(department);                                 // 11: clean
  add(Request("5101", 本期, 5, 3));                // 12: a period without a day
  ReportRequest dates = Request("5101", 本期, 1, 12);
  dates.Dx1 = "2007-03-10";
  dates.Dx2 = "2007-03-09";
  add(dates);                        // 13: the same by its dates
  add(Request("5101", 本期, 9, 0));  // 14: M2 left out is June, before M1
  const std::vector<RequestFinding> findings = Check(requests);
  EXPECT_EQ(Found(findings),
            (std::vector<std::string>{"1 Sid 9999", "2 Sid 1001:1012", "3 Sid 1O01", "4 Sid 10",
                                      "6 Project P404", "7 ForeignCur JPY", "8 YY 1999", "9 rdt 12",
                                      "10 M1 13", "12 M1 5", "13 Dx1 2007-03-10", "14 M1 9"}));
  for (const RequestFinding& f : findings) EXPECT_FALSE(f.message.empty());
  EXPECT_THAT(findings[3].message, ::testing::HasSubstr("subjects begin with it"));
  // The figure's own words: the check says what the figure will warn of.
  EXPECT_EQ(findings[6].message, "no tables for year 1999 in these books");
  EXPECT_EQ(findings[8].message,
            "M1 13 is not a month from 1 to 12: the current month, 6, is taken");
  EXPECT_EQ(findings[9].message, "M1 5 is after M2 3: the period is empty");
  EXPECT_EQ(findings[11].message, "M1 9 is after M2 6: the period is empty");
}

// However many requests, the chart, the code tables and the line codes are read once each.
TEST_P(DevCheckTest, ReadsTheBooksInBulk) {
  std::vector<ReportRequest> requests;
  for (int i = 0; i < 300; ++i) {
    ReportRequest r = Request(i % 2 ? "1001+9999" : "1122", 期末, 1, 12);
    r.Project = i % 3 ? "P01" : "Pnone";
    r.Company = "C01";
    requests.push_back(r);
  }
  size_t statements = 0;
  books().connection()->SetStatementObserver(
      [&statements](const StatementTrace&) { ++statements; });
  const std::vector<RequestFinding> findings = Check(requests);
  books().connection()->SetStatementObserver(nullptr);
  EXPECT_EQ(findings.size(), 150u + 100u);
  EXPECT_LE(statements, 6u);
}

INSTANTIATE_TEST_SUITE_P(Backends, DevCheckTest, ::testing::ValuesIn(EngineParams()),
                         EngineParamName);

}  // namespace
}  // namespace tallyweave::testing
