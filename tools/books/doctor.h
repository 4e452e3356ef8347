// tallyweave doctor: which of the recommended indexes a set of books lacks, and which rows hold
// data that the figures read without a warning and get wrong.
//
// The figure statements select voucher lines by a subject-code prefix (`subject_id like
// '1002%'`), join them to their vouchers on `credence_id` and test the voucher's date and number
// after the join. What keeps such a statement to the lines of its own subject:
//   - voucher lines: an index on (subject_id, credence_id, lender_money, debit_money), so that the
//     prefix is an index range and the sums are read from the index alone. In SQLite the
//     subject_id column is declared COLLATE NOCASE, because LIKE is case-insensitive there and
//     its prefix optimisation uses only an index of the same collation. Making LIKE
//     case-sensitive instead (PRAGMA case_sensitive_like) would let a BINARY index serve it, but
//     would change the meaning of every LIKE the engine writes (subject prefixes, code-tree
//     paths, cash subjects), so the library leaves LIKE alone and the index follows it. The
//     equality on subject_id in the carry-down exclusion compares with BINARY, which the NOCASE
//     index cannot serve, so a second, narrow BINARY index on (subject_id, credence_id) is
//     recommended as well. In PostgreSQL one index with text_pattern_ops serves both the prefix
//     (whatever the database collation) and the equality.
//   - vouchers: an index on (credence_id, credence_no, credence_date), which the join probes once
//     per line. In SQLite a voucher table whose credence_id is its INTEGER PRIMARY KEY (the
//     rowid) is faster still: the probe is then a rowid lookup, and the planner takes it; the
//     doctor advises it, as it is part of the table's definition. Not an index that begins with
//     credence_date: with one, the planner drives the period statements from the date and a small
//     subject's figure costs as much as the whole period; the doctor warns about such an index.
//   - the subject table on 科目代码 and the code tables on 代码, for the lookups by code.
//   - statistics (ANALYZE). Without them SQLite answers the grouped statement of the positive-
//     balance figures (`group by subject_id`) by walking the whole BINARY index in code order
//     rather than taking the NOCASE prefix range and sorting the few groups: a small subject then
//     costs as much as the whole book.
//
// Bad data. The figure statements take the books as they are: a NULL in a money column, text in
// a number column, a voucher date that is NULL, a number or text not written yyyy-mm-dd, an
// opening voucher not dated 1900-01-01, a voucher dated outside its year, a balance direction
// that is NULL or begins with neither 借 nor 贷, a line whose voucher or subject does not exist,
// money on both sides of a line, a quantity on a line without money, a voucher whose debits and
// credits differ. Each is a figure gone wrong
// (or, for a NULL direction, a warning) with nothing to tell why. The doctor counts the rows of
// each kind in every year and prints a SELECT that lists them; README.md says what a figure does
// with each. Checks that a database cannot need are left out: a PostgreSQL NUMERIC or DATE column
// holds no text, so there only the NULLs and the rest are looked for, and a date column of a
// text type is warned about.
//
// The doctor only reads: it prints the statements that would create what is missing and creates
// nothing. On a PostgreSQL standby, which cannot create anything, those statements are for its
// primary, and reach the standby by replication; the doctor says where it reads (primary or
// standby), and on a standby how far behind its primary the books it reads may be.
// Not thread-safe beyond one call per connection.
#ifndef TALLYWEAVE_TOOLS_BOOKS_DOCTOR_H_
#define TALLYWEAVE_TOOLS_BOOKS_DOCTOR_H_

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "data/catalog.h"

namespace tallyweave::data {
class Connection;
}  // namespace tallyweave::data

namespace tallyweave::tool {

// One column of an index key: its name and, when it matters, its collation (SQLite) or operator
// class (PostgreSQL); empty for the default.
struct IndexColumn {
  std::string name;
  std::string collation;
};

struct RecommendedIndex {
  std::string table;                 // the table's name as the database stores it
  std::string name;                  // the index name the CREATE statement uses
  std::vector<IndexColumn> columns;  // key columns, in order
  std::vector<std::string> include;  // PostgreSQL: non-key columns (INCLUDE)
  std::string reason;                // one line on what the index serves
};

// The indexes recommended on `driver` ("sqlite" or "postgresql") for the year tables of `year`,
// named as given (the voucher-line, voucher and subject tables), and for the four code tables.
// Code tables are included when `with_code_tables` is true.
std::vector<RecommendedIndex> RecommendedIndexes(std::string_view driver,
                                                 const std::string& voucher_line_table,
                                                 const std::string& voucher_table,
                                                 const std::string& subject_table,
                                                 bool with_code_tables);

// The CREATE INDEX statement of a recommendation on `driver`.
std::string CreateIndexStatement(std::string_view driver, const RecommendedIndex& index);

// The statements that create every recommended index for the year tables of `year` as the
// engine names them ("D" + year + "CredenceItem", ...), code tables included; demo books use it.
std::vector<std::string> RecommendedIndexStatements(std::string_view driver, int year);

struct DoctorFinding {
  RecommendedIndex index;
  bool present = false;
  std::string satisfied_by;  // the existing index that serves it
};

// Rows of one kind of bad data in one table (see the comment at the top).
struct DoctorAnomaly {
  std::string kind;    // a short name: "null-money", "text-date", ... (README.md lists them)
  std::string table;   // the table as the database stores its name
  long long rows = 0;  // how many rows `query` lists
  std::string what;    // which rows
  std::string effect;  // what the figures do with them
  std::string query;   // a SELECT that lists exactly those rows
};

struct DoctorReport {
  std::vector<DoctorFinding> findings;
  std::vector<std::string> warnings;     // other advice (a date index, a column without TEXT type)
  std::vector<DoctorAnomaly> anomalies;  // kinds of bad data found, each with its rows
  bool needs_analyze = false;            // the planner has no statistics of the books
  // PostgreSQL: whether the server is a primary or a standby, and a standby's replay. Advice
  // only: it does not count among what is missing.
  std::optional<data::CatalogReplication> replication;
  // Recommended indexes missing, and the statistics when they are.
  int missing() const;
};

// Looks at every year's tables and the code tables the database holds: indexes, statistics,
// settings and bad data, one check after another, all read through the catalog. Throws
// CaughtError when the catalog cannot be read.
DoctorReport Diagnose(data::Catalog& catalog);
// The same through the catalog of an open connection.
DoctorReport Diagnose(data::Connection& connection);

// Writes the report: on PostgreSQL first whether the server is a primary or a standby (and then
// how far it has replayed, and what that means for a report read there), then one line per
// recommended index (present or missing), the warnings, two lines per anomaly (what and how
// many, then the SELECT that lists the rows), and the statements that would create the missing
// indexes.
void PrintDoctorReport(const DoctorReport& report, std::string_view driver, std::ostream& out);

// The command: opens `connection_string`, diagnoses, prints. Returns 0 when nothing is missing
// and the data shows no anomaly; otherwise 1 when an index is missing, plus 4 when the data shows
// an anomaly (so 4 or 5); 2 when the database cannot be read. Warnings do not count.
int RunDoctor(const std::string& connection_string, std::ostream& out, std::ostream& err);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_BOOKS_DOCTOR_H_
