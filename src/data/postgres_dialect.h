// The statement dialect of the library, adapted for PostgreSQL.
//
// The engine writes its statements in one dialect: names in square brackets ([代码], [Nodeid]),
// names matched without regard to letter case, and date literals between the host's date
// delimiter. PostgreSQL reads all of this except the brackets and a "#" delimiter.
// AdaptForPostgres is the one place that bridges the difference; it changes exactly:
//
//   [Name]           -> "name": a quoted identifier holding the name with its ASCII letters in
//                       lower case, which is the name PostgreSQL gives an unquoted identifier
//                       (it folds only ASCII letters in UTF-8), so [Nodeid], Nodeid and nodeid all
//                       name the column nodeid and Chinese names pass unchanged. Quoting also lets
//                       a bracketed name be a keyword or hold blanks. "]]" inside stands for "]".
//   #yyyy-mm-dd#     -> 'yyyy-mm-dd': a date literal between "#" delimiters (the delimiter of
//                       Access-style hosts) becomes a quoted literal; only a "#" directly followed
//                       by a calendar-date shape and a closing "#" is taken. Literals between
//                       single quotes already compare with DATE and TIMESTAMP columns.
//
// Nothing else changes, and nothing inside a literal, a quoted identifier or a comment changes:
// '...' (a doubled quote inside), E'...' (backslash escapes), $tag$...$tag$, "...", -- and /* */
// are copied as they stand (the text is read by PostgreSQL's lexical rules, statement_text.h).
// Unquoted names stay unquoted; PostgreSQL folds them itself.
//
// A pure function; safe from any thread.
#ifndef TALLYWEAVE_DATA_POSTGRES_DIALECT_H_
#define TALLYWEAVE_DATA_POSTGRES_DIALECT_H_

#include <string>
#include <string_view>

namespace tallyweave::data {

// The statement as PostgreSQL reads it.
std::string AdaptForPostgres(std::string_view sql);

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_POSTGRES_DIALECT_H_
