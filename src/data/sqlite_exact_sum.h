// An exact sum aggregate for SQLite connections, `tallyweave_sum`.
//
// SQLite keeps money in REAL columns and its built-in sum adds binary doubles, so a long sum of
// decimal amounts drifts in its last digits, and the drift depends on the order the query plan
// visits the rows. The books come from systems whose money columns are exact decimals; a figure
// must be the exact decimal sum of the stored amounts.
//
// RegisterExactSum adds the function `tallyweave_sum` of one argument to a connection, under a
// name of the library's own: SQLite's own sum() stays as it is, for a host's statements on a
// handle the library wraps, and the SQLite driver writes the library's sum( as tallyweave_sum(
// (sqlite_dialect.h). It adds each value as the decimal it stands for:
//   - INTEGER values exactly;
//   - REAL values as their shortest round-trip decimal form (0.1 is 1/10, not 0x1.999...p-4);
//   - TEXT that is a decimal number (blanks around allowed) exactly; other text and BLOBs by
//     SQLite's own numeric conversion, as the built-in sum does;
//   - NULL is skipped.
// Digits beyond kMaxScale decimals, which no money column holds, are rounded half to even, once per
// value. The running total is wide enough for any sum of such values (sqlite_decimal.h), so it is
// exact and the same in whatever order the plan reads the rows: a total that is in range is never
// lost to a partial sum that was not.
// The result is NULL over no non-null value; an INTEGER when every value was an integer (a total
// beyond 64 bits is the error "integer overflow", as with the built-in sum); otherwise the exact
// decimal as TEXT ("1234.56", "-0.0001", "12" -- never an exponent), which the rule for reading a
// sum parses exactly. A value that is itself beyond 10^38 (or not finite) is the error "exact sum
// out of range".
//
// The function works as a window function too. It keeps no global state and is safe on any
// number of connections in any threads (each call works on its own aggregate context).
#ifndef TALLYWEAVE_DATA_SQLITE_EXACT_SUM_H_
#define TALLYWEAVE_DATA_SQLITE_EXACT_SUM_H_

struct sqlite3;

namespace tallyweave::data {

// The name the exact sum is registered under.
inline constexpr const char* kExactSumName = "tallyweave_sum";

// Registers the exact sum on `db` as kExactSumName. Returns SQLite's result code (SQLITE_OK on
// success).
int RegisterExactSum(sqlite3* db);

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_SQLITE_EXACT_SUM_H_
