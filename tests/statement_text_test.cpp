// Statement texts read by each database's lexical rules: dates between "#" become quoted literals
// and SQLite's sum( the exact sum, only outside literals, quoted names and comments, and the
// SQLite driver runs them so.
#include "data/statement_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data/connection.h"
#include "data/postgres_dialect.h"
#include "data/sqlite_dialect.h"
#include "tallyweave/connection.h"
#include "test_support.h"

namespace tallyweave::testing {
namespace {

using data::SqlLexicon;

// The statement as the driver of `lexicon` adapts it.
std::string Adapted(SqlLexicon lexicon, const std::string& sql) {
  return lexicon == SqlLexicon::kSqlite ? data::AdaptForSqlite(sql)
#ifdef TALLYWEAVE_WITH_POSTGRES
                                        : data::AdaptForPostgres(sql);
#else
                                        : sql;
#endif
}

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
  for (const Case& c : cases) {
#ifndef TALLYWEAVE_WITH_POSTGRES
    if (c.lexicon == kPostgres) continue;
#endif
    EXPECT_EQ(Adapted(c.lexicon, c.sql), c.quoted) << c.sql;
  }
}

// SQLite's own sum() is never the library's: every call of sum outside quotes and comments is
// the exact sum, and nothing else named sum changes.
TEST(StatementTextTest, SqliteSumCallsBecomeTheExactSumOnlyOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    const char* adapted;
  };
  const Case cases[] = {
      {"select sum(a-b) from t", "select tallyweave_sum(a-b) from t"},
      {"select SUM (x), Sum/* note */(y), sum\n(z)",
       "select tallyweave_sum (x), "
       "tallyweave_sum/* note */(y), "
       "tallyweave_sum\n(z)"},
      {"select sum(x) over (order by d) from t",
       "select tallyweave_sum(x) over (order by d) from t"},
      // A date between "#" and a sum in one statement.
      {"select sum(x) from t where d<#2007-4-1#",
       "select tallyweave_sum(x) from t where d<'2007-04-01'"},
      // Quoted names, literals, comments, other names and a qualified name stay.
      {R"(select 'sum(x)', "sum"(x), [sum](x), `sum`(x), main.sum(x), summary(x), sum, t.sum)",
       R"(select 'sum(x)', "sum"(x), [sum](x), `sum`(x), main.sum(x), summary(x), sum, t.sum)"},
      {"select 1 -- sum(x)\n, sum(y) /* sum(z) */",
       "select 1 -- sum(x)\n, tallyweave_sum(y) /* sum(z) */"},
      {"select sum", "select sum"},
  };
  for (const Case& c : cases) EXPECT_EQ(data::AdaptForSqlite(c.sql), c.adapted) << c.sql;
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
    rs.Open(sql, data::ConnectionAccess::Driver(*connection));
    return rs.Fields(0).integer();
  };
  EXPECT_EQ(count("select count(*) from v where d>=#2007-3-1# and d<#2007-04-01#"), 1);
  EXPECT_EQ(count("select count(*) from v where d>=#2007-01-01# and d<#2007-4-2#"),
            count("select count(*) from v where d>='2007-01-01' and d<'2007-04-02'"));
  EXPECT_EQ(count("select count(*) from v where note='#2007-01-01#'"), 1);
}

}  // namespace
}  // namespace tallyweave::testing
