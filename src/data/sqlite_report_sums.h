// Two aggregates of the SQLite driver's own for the whole-report call, which lets it read a
// report's figures from the voucher lines alone, without joining each line to its voucher (see
// docs/whole-report.md, "Without the join").
//
// tallyweave_voucher_classes(id, class), over the voucher table: what it takes to classify the
// voucher lines by their voucher id. `class` is a small integer, the same for vouchers that every
// condition of the report treats alike, or NULL for a voucher to be looked at on its own. The
// result is a text of lines:
//   "vouchers COUNT LEAST GREATEST"          every voucher, its least and greatest id;
//   "class C COUNT LEAST GREATEST FIRST"     per class: its vouchers, their least and greatest
//                                            id, and the id of the first one read;
//   "single ID"                              per voucher of class NULL;
// or the single line "refused REASON" where the ids cannot classify the lines: an id that is not
// an INTEGER (NULL included), an id twice, ids spread over more than 2^26, more than 256
// vouchers of class NULL, a class below 0 or above 63. Its memory is one bit per id between the
// least and the greatest.
//
// tallyweave_buckets(thresholds, subject, company, id, value...), over voucher lines: the exact sum
// of each value per group of lines and bucket of voucher ids. A group is the lines of one subject
// text (its bytes) and, unless `company` is NULL on every line, of one company text or NULL;
// the subject of every line must be TEXT and its company TEXT or NULL, or it is an error.
// `thresholds` is the text of ascending integers "T0 T1 ... Tn": bucket i holds the ids from Ti
// up to, not including, Ti+1. A line whose id is no INTEGER or lies outside T0..Tn is in no
// bucket and counts nowhere (no voucher has such an id), though its group is there. Each value
// is added as tallyweave_sum adds it (sqlite_decimal.h); NULL adds nothing. The result is a text
// of one block per group, in the order of their first lines: "G " LENGTH ":" SUBJECT " " and
// LENGTH ":" COMPANY or "-" (no company, or NULL), a line break, then one line per bucket that
// holds a line of the group, in bucket order: "B" and per value a tab and its sum (exact decimal
// text; empty when no value was added; "!" when a value was out of range).
#ifndef TALLYWEAVE_DATA_SQLITE_REPORT_SUMS_H_
#define TALLYWEAVE_DATA_SQLITE_REPORT_SUMS_H_

struct sqlite3;

namespace tallyweave::data {

inline constexpr const char* kVoucherClassesName = "tallyweave_voucher_classes";
inline constexpr const char* kBucketSumsName = "tallyweave_buckets";

// The most vouchers of class NULL, and the largest class.
inline constexpr int kMostSingleVouchers = 256;
inline constexpr int kMostVoucherClasses = 64;

// Registers both on `db`; SQLite's result code.
int RegisterReportSums(sqlite3* db);

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_SQLITE_REPORT_SUMS_H_
