// The statement dialect of the library, adapted for SQLite.
//
// SQLite reads the library's statements as they are written (square-bracketed names, names
// matched without regard to letter case, date literals between single quotes) except in two
// places, which AdaptForSqlite bridges; it changes exactly:
//
//   #yyyy-m-d#    -> 'yyyy-mm-dd': a date literal between "#" delimiters (the delimiter of
//                    Access-style hosts) becomes a quoted literal with month and day in two
//                    digits, so that dates stored as text compare as dates; only a "#" directly
//                    followed by a calendar-date shape and a closing "#" is taken.
//   sum(           -> tallyweave_sum(: the exact decimal sum (sqlite_exact_sum.h) in place of
//                    SQLite's sum of doubles. The exact sum is registered under a name of the
//                    library's own, never as "sum", so that a host's own statements on a handle
//                    the library wraps keep SQLite's sum() while it is wrapped and after.
//                    "sum" is taken in any letter case, with blanks or comments before its "(",
//                    and not after a "." (a name qualified by a schema is someone else's).
//
// Nothing else changes, and nothing inside a literal, a quoted name or a comment changes: '...',
// "...", `...`, [...], -- and /* */ are copied as they stand (the text is read by SQLite's
// lexical rules, statement_text.h).
//
// A pure function; safe from any thread.
#ifndef TALLYWEAVE_DATA_SQLITE_DIALECT_H_
#define TALLYWEAVE_DATA_SQLITE_DIALECT_H_

#include <string>
#include <string_view>

namespace tallyweave::data {

// The statement as the SQLite driver runs it.
std::string AdaptForSqlite(std::string_view sql);

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_SQLITE_DIALECT_H_
