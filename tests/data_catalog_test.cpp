// The catalog readers of both drivers: tables, columns with their types, full indexes with their
// collations or operator classes and INCLUDE columns, statistics and settings, read the same way
// whatever the database.
#include "data/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "books.h"
#include "support/text.h"
#include "test_support.h"

namespace tallyweave {
namespace {

using testing::Backend;

// The parameter is the database under test: each TEST_P below runs once for each backend that
// TestBackends returns.
class CatalogTest : public ::testing::TestWithParam<Backend> {};

TEST_P(CatalogTest, ReadsTheBooksAsTheDatabaseDescribesThem) {
  const bool sqlite = GetParam() == Backend::kSqlite;
  std::unique_ptr<testing::Books> books = testing::MakeBooks(GetParam(), {});
  // The names are unquoted on purpose: PostgreSQL folds them to lower case and SQLite keeps them
  // as written, so the lookups further down need a spelling for each database.
  books->Run(
      "CREATE TABLE Lines (subject_id TEXT, credence_id INTEGER, lender_money NUMERIC(18,4), "
      "debit_money NUMERIC(18,4))");
  books->Run("CREATE TABLE Vouchers (credence_id INTEGER PRIMARY KEY, credence_date DATE)");
  // SQLite has no INCLUDE, so there the money column is a third key column; in PostgreSQL it is
  // carried outside the key and must come back in `include`.
  books->Run(sqlite ? "CREATE INDEX cover ON Lines (subject_id COLLATE NOCASE, credence_id, "
                      "lender_money)"
                    : "CREATE INDEX cover ON Lines (subject_id text_pattern_ops, credence_id) "
                      "INCLUDE (lender_money)");
  books->Run("CREATE INDEX \"Plain\" ON Lines (credence_id)");
  books->Run("CREATE INDEX part ON Lines (credence_id) WHERE credence_id > 0");
  books->Run("INSERT INTO Lines VALUES ('1001', 1, 1, 0), ('1002', 2, 0, 1)");

  const std::unique_ptr<data::Catalog> catalog = data::OpenCatalog(books->connection_string());
  EXPECT_EQ(catalog->driver_name(), sqlite ? "sqlite" : "postgresql");

  std::vector<std::string> tables;
  // Lowering the names lets one list serve both databases. The tables are looked up one by one, so
  // further tables in the database do no harm.
  for (const std::string& table : catalog->Tables()) {
    tables.push_back(support::AsciiLowered(table));
  }
  for (const char* table : {"lines", "vouchers"}) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), table), tables.end()) << table;
  }
  const std::string lines = sqlite ? "Lines" : "lines";  // as the database stores the name

  std::vector<std::string> columns;
  for (const data::CatalogColumn& column : catalog->Columns(lines)) {
    columns.push_back(column.name + " " + column.type + " " + std::to_string(column.primary_key));
  }
  // SQLite gives a type as it was declared, with precision and scale, while the PostgreSQL reader
  // gives the bare type name. Code that compares types across databases has to allow for both.
  const std::vector<std::string> expected_columns =
      sqlite
          ? std::vector<std::string>{"subject_id TEXT 0", "credence_id INTEGER 0",
                                     "lender_money NUMERIC(18,4) 0", "debit_money NUMERIC(18,4) 0"}
          : std::vector<std::string>{"subject_id text 0", "credence_id integer 0",
                                     "lender_money numeric 0", "debit_money numeric 0"};
  EXPECT_EQ(columns, expected_columns);
  const std::vector<data::CatalogColumn> vouchers =
      catalog->Columns(sqlite ? "Vouchers" : "vouchers");
  ASSERT_EQ(vouchers.size(), 2u);
  // The key is declared alike in both databases, but the PostgreSQL reader leaves this field 0, so
  // a 0 there does not mean that the column is outside the primary key.
  EXPECT_EQ(vouchers[0].primary_key, sqlite ? 1 : 0);
  // An unknown table gives an empty list, not an error.
  EXPECT_TRUE(catalog->Columns("no_such_table").empty());

  // The partial index is left out; the others keep their key columns, collations or operator
  // classes and INCLUDE columns.
  std::map<std::string, std::string> indexes;
  // Each index becomes one line: key columns in order, each with its collation or operator class
  // when one is reported and a comma after it, then included columns with a plus. The map makes
  // the order in which the catalog lists the indexes irrelevant.
  for (const data::CatalogIndex& index : catalog->Indexes(lines)) {
    std::string shown;
    for (const data::CatalogIndexColumn& column : index.columns) {
      shown += column.name + (column.collation.empty() ? "" : " " + column.collation) + ",";
    }
    for (const std::string& column : index.include) shown += "+" + column;
    indexes[index.name] = shown;
  }
  // A key column without a special collation reports an empty one, hence the bare "credence_id,".
  // The parentheses around the expected map keep the macro from splitting it at its commas.
  EXPECT_EQ(indexes,
            (std::map<std::string, std::string>{
                {"Plain", "credence_id,"},
                {"cover", sqlite ? "subject_id NOCASE,credence_id,lender_money,"
                                 : "subject_id text_pattern_ops,credence_id,+lender_money"}}));

  EXPECT_EQ(catalog->CountRows("select * from Lines"), 2);
  EXPECT_EQ(catalog->CountRows("select * from Lines where subject_id = '1002'"), 1);
  // The tables are new and nothing has analyzed them yet, so this must come before the ANALYZE
  // below.
  EXPECT_TRUE(catalog->MissingStatistics({lines}));
  if (sqlite) {
    // PostgreSQL's statistics views catch up with an ANALYZE only a while later.
    books->Run("ANALYZE");
    // A catalog opened after the ANALYZE is asked, so the answer cannot depend on what the first
    // one had already read.
    EXPECT_FALSE(data::OpenCatalog(books->connection_string())->MissingStatistics({lines}));
    EXPECT_EQ(catalog->ServerSetting("random_page_cost"), std::nullopt);
    EXPECT_EQ(catalog->DatabaseCollation(), std::nullopt);
  } else {
    EXPECT_NE(catalog->ServerSetting("random_page_cost"), std::nullopt);
    // A setting the server does not know is answered with nullopt, the same as a setting on
    // SQLite, rather than with an error.
    EXPECT_EQ(catalog->ServerSetting("no_such.setting"), std::nullopt);
    EXPECT_NE(catalog->DatabaseCollation(), std::nullopt);
    EXPECT_FALSE(catalog->DatabaseName().empty());
  }
}

// The collation each column compares by, as its declaration names it, however the table's text is
// written; and which indexes are unique.
TEST_P(CatalogTest, ColumnsTellTheirCollationAndIndexesTheirUniqueness) {
  const bool sqlite = GetParam() == Backend::kSqlite;
  std::unique_ptr<testing::Books> books = testing::MakeBooks(GetParam(), {});
  // The SQLite declaration is full of places where a plain search for COLLATE or a split at commas
  // would go wrong: a quoted collation name, a bracketed column name with a space, COLLATE inside
  // a comment and inside a default string, and commas within CHECK and NUMERIC(18,4). Columns "c
  // d" and f must therefore still come out as BINARY.
  books->Run(sqlite ? "CREATE TABLE T (a TEXT COLLATE RTRIM, \"b\" text collate \"NOCASE\", "
                      "[c d] TEXT /* COLLATE NOCASE */ NOT NULL, e NUMERIC(18,4) "
                      "CHECK (e IN (1, 2)), f TEXT DEFAULT 'x, COLLATE y', "
                      "CONSTRAINT k UNIQUE (a, e))"
                    : "CREATE TABLE T (a TEXT COLLATE \"C\", b TEXT, \"c d\" TEXT, "
                      "e NUMERIC(18,4), f TEXT, CONSTRAINT k UNIQUE (a, e))");
  books->Run("CREATE INDEX plain ON T (e)");
  const std::unique_ptr<data::Catalog> catalog = data::OpenCatalog(books->connection_string());
  std::vector<std::string> collations;
  for (const data::CatalogColumn& column : catalog->Columns(sqlite ? "T" : "t")) {
    collations.push_back(column.name + ":" + column.collation);
  }
  // SQLite gives every column a collation, BINARY when none is declared, even the numeric one.
  // PostgreSQL has none for a numeric column, so e is empty there, and "default" stands for the
  // database's own collation.
  const std::vector<std::string> expected =
      sqlite ? std::vector<std::string>{"a:RTRIM", "b:NOCASE", "c d:BINARY", "e:BINARY", "f:BINARY"}
             : std::vector<std::string>{"a:C", "b:default", "c d:default", "e:", "f:default"};
  EXPECT_EQ(collations, expected);
  std::map<std::string, bool> unique;
  for (const data::CatalogIndex& index : catalog->Indexes(sqlite ? "T" : "t")) {
    // The index behind the UNIQUE constraint is named differently by the two databases, so the
    // indexes are told apart by their number of columns instead of by name.
    unique[index.columns.size() == 1 ? index.columns[0].name : "a,e"] = index.unique;
  }
  EXPECT_EQ(unique, (std::map<std::string, bool>{{"e", false}, {"a,e", true}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, CatalogTest, ::testing::ValuesIn(testing::TestBackends()),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           // The backend's name becomes part of the test's name, so a failure
                           // shows which database it came from.
                           return testing::BackendName(param.param);
                         });

}  // namespace
}  // namespace tallyweave
