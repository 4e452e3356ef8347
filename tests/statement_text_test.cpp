// Statement texts read by each database's lexical rules: dates between "#" become quoted literals
// only outside literals, quoted names and comments, and the SQLite driver runs them as dates.
#include "data/statement_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data/connection.h"
#include "tallyweave/connection.h"
#include "test_support.h"

namespace tallyweave::testing {
namespace {

using data::QuoteHashDates;
using data::SqlLexicon;

TEST(StatementTextTest, HashDatesBecomeQuotedOnlyOutsideQuotesAndComments) {
  struct Case {
    SqlLexicon lexicon;
    const char* sql;
    const char* quoted;
  };
  const SqlLexicon kSqlite = SqlLexicon::kSqlite;
  const SqlLexicon kPostgres = SqlLexicon::kPostgres;
  const Case cases[] = {
      // Month and day in two digits, so that dates kept as text compare as dates.
      {kSqlite, "where d>=#2007-01-01# and d<#2007-4-1#",
       "where d>='2007-01-01' and d<'2007-04-01'"},
      {kSqlite, "d<#2007-12-31#", "d<'2007-12-31'"},
      // Inside literals and every kind of quoted name nothing changes.
      {kSqlite, R"(select '#2007-01-01#', "#2007-01-01#", `#2007-01-01#`, [#2007-01-01#])",
       R"(select '#2007-01-01#', "#2007-01-01#", `#2007-01-01#`, [#2007-01-01#])"},
      {kSqlite, "'it''s #2007-01-01#' #2007-01-01#", "'it''s #2007-01-01#' '2007-01-01'"},
      {kSqlite, R"("a""#2007-01-01#" [x#2007-01-01#] #2007-01-01#)",
       R"("a""#2007-01-01#" [x#2007-01-01#] '2007-01-01')"},
      // Comments: a line comment ends at the line break; SQLite's block comments do not nest,
      // PostgreSQL's do.
      {kSqlite, "select 1 -- #2007-01-01#\n, #2007-01-01#",
       "select 1 -- #2007-01-01#\n, '2007-01-01'"},
      {kSqlite, "/* /* */ #2007-01-01# */", "/* /* */ '2007-01-01' */"},
      {kPostgres, "/* /* */ #2007-01-01# */ #2007-01-01#", "/* /* */ #2007-01-01# */ '2007-01-01'"},
      // PostgreSQL's own literals.
      {kPostgres, R"(select $$#2007-01-01#$$, $q$#2007-01-01#$q$, E'\'#2007-01-01#')",
       R"(select $$#2007-01-01#$$, $q$#2007-01-01#$q$, E'\'#2007-01-01#')"},
      // Only the date shape between two "#" counts; an unterminated literal runs to the end.
      {kSqlite, "#2007-01-01 #07-01-01# #2007-001-01# # 2007-01-01# #2007-01-01x#",
       "#2007-01-01 #07-01-01# #2007-001-01# # 2007-01-01# #2007-01-01x#"},
      {kSqlite, "'unterminated #2007-01-01#", "'unterminated #2007-01-01#"},
      {kSqlite, "/* unterminated #2007-01-01#", "/* unterminated #2007-01-01#"},
      {kSqlite, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteHashDates(c.sql, c.lexicon), c.quoted) << c.sql;
}

// On SQLite books whose dates are text, a date between "#" selects what the same date between
// single quotes selects, and a "#" inside a literal stays text.
TEST(StatementTextTest, TheSqliteDriverReadsHashDatesAsDates) {
  TempDir dir;
  const std::string path = dir.File("books.db");
  RunSqlite(path,
            "CREATE TABLE v (d TEXT, note TEXT);"
            "INSERT INTO v VALUES ('2007-01-15', '#2007-01-01#'), ('2007-03-01', 'x'),"
            "('2007-04-01 00:00:00', 'y');");
  CaughtError error;
  const std::unique_ptr<Connection> connection = Connection::Open("sqlite:" + path, &error);
  ASSERT_NE(connection, nullptr) << error.Description;
  const auto count = [&](const std::string& sql) {
    data::Recordset rs;
    rs.Open(sql, connection->internal());
    return rs.Fields(0).integer();
  };
  EXPECT_EQ(count("select count(*) from v where d>=#2007-3-1# and d<#2007-04-01#"), 1);
  EXPECT_EQ(count("select count(*) from v where d>=#2007-01-01# and d<#2007-4-2#"),
            count("select count(*) from v where d>='2007-01-01' and d<'2007-04-02'"));
  EXPECT_EQ(count("select count(*) from v where note='#2007-01-01#'"), 1);
}

}  // namespace
}  // namespace tallyweave::testing
