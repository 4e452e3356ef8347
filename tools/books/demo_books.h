// Demo books: a deterministic, realistic accounting database in the layout the library reads.
//
// GenerateDemoBooks writes two years of books (the year asked for and the one before it) through
// a BookSink: a Chinese chart of accounts with sub-subjects, the year tables of subjects,
// vouchers and voucher lines, an opening-entries voucher per year (number -1, dated 1900-01-01)
// carrying the closing balances of the year before, ordinary vouchers over twelve months, a
// month-end voucher that closes every income and expense subject into 4103 本年利润, a year-end
// voucher that moves the year's profit into 4104 利润分配, the code trees of projects,
// departments, companies and goods, a carry-down rule and the cash-subject setting. Every voucher
// balances. The same options and seed always give the same rows.
//
// A sink owns its database handle; the generator only calls it from the calling thread.
#ifndef TALLYWEAVE_TOOLS_BOOKS_DEMO_BOOKS_H_
#define TALLYWEAVE_TOOLS_BOOKS_DEMO_BOOKS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallyweave::tool {

// One value of a row. Money is kept in whole cents so that every sink can write it exactly.
struct BookValue {
  enum class Kind { kNull, kInteger, kText, kCents, kBoolean, kDate };
  Kind kind = Kind::kNull;
  int64_t number = 0;  // kInteger, kCents, kBoolean (0 or 1)
  std::string text;    // kText, kDate ("yyyy-mm-dd")

  static BookValue Integer(int64_t v) { return {Kind::kInteger, v, {}}; }
  static BookValue Cents(int64_t v) { return {Kind::kCents, v, {}}; }
  static BookValue Boolean(bool v) { return {Kind::kBoolean, v ? 1 : 0, {}}; }
  static BookValue Text(std::string v) { return {Kind::kText, 0, std::move(v)}; }
  static BookValue DateText(std::string v) { return {Kind::kDate, 0, std::move(v)}; }
};

// "12345.67" for 1234567 cents: exact, "." as separator, "-" before negatives.
std::string CentsToDecimalText(int64_t cents);

// Where the generated rows go. Statements are written in SQL that SQLite and PostgreSQL both
// accept (unquoted names, the types TEXT, INTEGER, NUMERIC(18,2), DATE and BOOLEAN). Begin is
// called once before the first statement and Commit once after the last; a sink that is
// destroyed without Commit leaves nothing behind. Errors are thrown as std::runtime_error.
class BookSink {
 public:
  virtual ~BookSink() = default;
  virtual void Begin() = 0;
  // Runs one DDL or other statement without parameters.
  virtual void Execute(const std::string& ddl_or_sql) = 0;
  // Makes the table `name` with its CREATE TABLE statement. By default the statement is run; a
  // sink that writes into a database that may already hold the books first deals with a table
  // of that name that is there.
  virtual void CreateTable(const std::string& name, const std::string& create_statement) {
    (void)name;
    Execute(create_statement);
  }
  // Adds one row to `table`; the values are in the order of the table's columns.
  virtual void Insert(const std::string& table, const std::vector<BookValue>& row) = 0;
  virtual void Commit() = 0;
  // "sqlite" or "postgresql": which dialect of the recommended index statements to write.
  virtual std::string_view driver_name() const = 0;
};

// Writes an SQLite file at `path` with journalling and syncing off, in one transaction. The rows
// go to a new temporary file, which Commit puts in place by the rules of OutputFile (a regular
// file is replaced by rename, so the file appears whole or not at all; a symbolic link is
// followed; a directory is refused). An existing file at `path` is an error unless `replace` is
// true.
std::unique_ptr<BookSink> MakeSqliteSink(const std::string& path, bool replace);

// Writes into the PostgreSQL database named by a libpq connection string or URI. A table of the
// books that the database already holds (in its current schema) is an error unless `replace` is
// true, in which case it is dropped (in the same transaction) before it is made again; tables
// the books do not have are left alone. Defined in tools/demo_books_postgres.cpp; throws
// std::runtime_error when the command was built without it.
std::unique_ptr<BookSink> MakePostgresSink(const std::string& conninfo, bool replace = false);

// The demo group: a parent (总公司) and two subsidiaries (华东子公司, 华南子公司), each with books
// of its own, that trade with each other. Each month the parent sells to both subsidiaries and 华东
// sells to 华南 (the seller's 1122 and 600103, the buyer's 640101 and 2202, each line naming the
// other company by its code among the counterparties, 企业公司), and each buyer pays half of
// what it owed at the start of the month; the parent's 1511 长期股权投资 in each subsidiary
// (Company = its code) is that subsidiary's 4001 实收资本. So every intercompany pair agrees in
// every month: the seller's receivable is the buyer's payable, its sales the buyer's cost.
struct DemoGroupMember {
  const char* name;  // the company's short name, its book's name in the group
  const char* code;  // its code in the others' 企业公司 ("C-华东")
  const char* full_name;
};
const std::vector<DemoGroupMember>& DemoGroupMembers();

struct DemoOptions {
  int year = 2024;        // the newer of the two years
  int64_t lines = 20000;  // about this many voucher lines in `year`; the year before gets a quarter
  uint64_t seed = 1;
  // The books of this member of the demo group (an index of DemoGroupMembers), intercompany
  // vouchers and all; -1: one company on its own.
  int member = -1;
  // With `member`: in December of `year` the parent records a sale to 华南子公司 that 华南 has not
  // recorded (goods in transit), so that pair does not agree.
  bool mismatch = false;
};

// Called after each voucher with the lines written so far and the lines planned (`lines` and the
// quarter of it; the month-end vouchers may take the count a little past it).
using DemoProgress = std::function<void(int64_t written, int64_t planned)>;

struct DemoStats {
  int64_t subjects = 0;
  int64_t vouchers = 0;  // over both years
  int64_t lines = 0;     // over both years
};

// Writes the whole set of books into `sink` (Begin ... Commit), reporting to `progress` when
// given; the rows do not depend on it.
DemoStats GenerateDemoBooks(const DemoOptions& options, BookSink& sink,
                            const DemoProgress& progress = {});

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_BOOKS_DEMO_BOOKS_H_
