// The SQL text of a fixture file under tests/fixtures/, with its table lines written out.
//
// Fixtures hold the rows of their books; the tables those rows go into are named by a line
//   -- @tables WHAT [VARIANT...]
// which becomes the CREATE TABLE statements of the books' one table definition
// (engine/schema.h), so that a column renamed there is renamed in every fixture. WHAT is one of
//   year YYYY    the year's subject, voucher and voucher-line tables, as the engine names them;
//   code         the four code tables;
//   carrydown    the carry-down rules;
//   settings     sys_setting.
// The variants of a year, for books laid out otherwise on purpose: timestamp-dates (voucher dates
// of type TIMESTAMP), stored-names (the tables named with the lower-case suffixes Create stores,
// "D2007subject"), no-quantity (the voucher lines without their quantity column).
//
// Used by the SQLite and PostgreSQL test books and by the fuzz targets' books, on any thread.
#ifndef TALLYWEAVE_TESTS_FIXTURE_SQL_H_
#define TALLYWEAVE_TESTS_FIXTURE_SQL_H_

#include <string>

namespace tallyweave::testing {

// The text with every "-- @tables" line replaced by its CREATE TABLE statements. Throws
// std::invalid_argument for a table line it does not understand.
std::string ExpandTableLines(const std::string& text);

// The fixture file `path`, expanded; throws std::runtime_error when it cannot be read.
std::string ReadFixtureSql(const std::string& path);

}  // namespace tallyweave::testing

#endif  // TALLYWEAVE_TESTS_FIXTURE_SQL_H_
