// VoucherBuckets: the voucher ids of one year cut into ranges whose vouchers every condition of a
// report treats alike, so that the whole-report call can read its figures from the voucher lines
// alone, classifying each line by its voucher id instead of joining it to its voucher.
//
// A figure statement tests the voucher of each line: its date against the period's bounds and
// the fixed days of 1900, its number against -1, whether a carry-down exclusion leaves it out.
// Where a few statements over the voucher table prove that
//   - every voucher id is an integer, no id is there twice, and the ids are every integer from
//     the least to the greatest (so a line whose id is such an integer has exactly one voucher,
//     and any other line none);
//   - the vouchers numbered other than -1 and dated from 1901 on ("ordinary") fall, by their
//     date against the days the conditions compare with, into classes that are ranges of ids,
//     which no other class's range overlaps, holding besides their own vouchers only the few
//     others ("single" vouchers: numbered -1, dated before 1901, a NULL number or date);
// then every condition is the same for all vouchers of a class (they compare alike with every
// day it names), and it is evaluated once, by the database itself, on one voucher of each class
// and on each single voucher. The ids of the vouchers a carry-down exclusion leaves out are read
// with the exclusion's own sub-select. The buckets are then the classes' ranges with the single
// and left-out vouchers cut out as buckets of one id each; a condition holds for all or none of
// a bucket's vouchers. The figure statement's lines are the lines of the buckets where its
// condition holds and no exclusion of its own leaves the voucher out.
//
// What it costs: one pass over the voucher table (about a third as many rows as the lines on
// the demo books), reading its id, number and date, with a few comparisons a voucher; one
// statement that reads the classes' first vouchers and the single ones by id; one statement per
// carry-down to-code (the exclusion's own sub-select). Where a proof fails the reason is given
// and the report keeps the join.
//
// Reads on the connection it is given (inside the report's snapshot); belongs to its thread.
#ifndef TALLYWEAVE_ENGINE_VOUCHER_BUCKETS_H_
#define TALLYWEAVE_ENGINE_VOUCHER_BUCKETS_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "data/catalog.h"
#include "engine/statement_writer.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

class StatementPool;

// What a report's figure statements ask of the vouchers of one year.
struct VoucherQuestions {
  YearTables tables;
  // The distinct date conditions, as the writer writes them without the leading " and " (the
  // voucher's columns qualified with "@kkk"), and every day they compare with.
  std::vector<std::string> conditions;
  std::vector<std::string> days;
  // The to-codes of the carry-down exclusions.
  std::vector<std::string> to_codes;
};

struct VoucherBuckets {
  // Bucket i holds the voucher ids from thresholds[i] up to, not including, thresholds[i + 1].
  std::vector<int64_t> thresholds;
  // Per bucket: per condition, whether its vouchers pass it; per to-code, whether its vouchers
  // are left out by that exclusion.
  std::vector<std::vector<bool>> passes;
  std::vector<std::vector<bool>> left_out;

  size_t size() const { return passes.size(); }
  // The thresholds as the text the bucket sums read ("1 2 312608").
  std::string ThresholdsText() const;
};

// The buckets, or why the lines cannot be told apart without the join. SQLite and PostgreSQL;
// any other driver keeps the join. `line_columns` are the voucher-line table's columns as the
// catalog gives them (read by the caller, who needs them too). With a pool of more than one
// connection (PostgreSQL), the pass over the vouchers is split by id over its connections.
std::variant<VoucherBuckets, std::string> ClassifyVouchers(
    data::Connection& cn, const StatementWriter& writer, const VoucherQuestions& questions,
    const std::vector<data::CatalogColumn>& line_columns, StatementPool* pool = nullptr);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_VOUCHER_BUCKETS_H_
