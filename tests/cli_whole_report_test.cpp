// The whole-report fill reads the books with a handful of statements: the example reports on
// demo books stay within the statements a report may cost (a count, not a time).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "test_support.h"

namespace tallyweave {
namespace {

using testing::RunTallyweave;

// Runs the command; its exit status, standard error in `err`.
int RunCommand(const testing::TempDir& dir, const std::string& arguments,
               std::string* err = nullptr) {
  const testing::CommandResult result = RunTallyweave(dir, arguments);
  if (err) *err = result.err;
  return result.status;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST(WholeReportTest, TheExampleReportsReadTheBooksWithAFewStatements) {
  testing::TempDir dir;
  const std::string books = dir.File("books.db");
  ASSERT_EQ(RunCommand(dir, "demo-db '" + books + "' --lines 8000"), 0);
  struct Case {
    const char* report;
    size_t most_statements;
  };
  for (const Case& c : {Case{"balance_sheet.csv", 12}, Case{"income_statement.csv", 20}}) {
    for (const char* months : {"1-6", "1-12", "3"}) {
      SCOPED_TRACE(fmt::format("{} months {}", c.report, months));
      std::string err;
      ASSERT_EQ(RunCommand(dir,
                           fmt::format("fill '{}/{}' --db '{}' --year 2024 --months {} --explain",
                                       TW_EXAMPLES_DIR, c.report, books, months),
                           &err),
                0)
          << err;
      const size_t statements = Count(err, "-- statement ");
      EXPECT_GT(statements, 0u);
      EXPECT_LE(statements, c.most_statements) << err;
    }
  }
}

}  // namespace
}  // namespace tallyweave
