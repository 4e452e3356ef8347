// Connection strings: which driver a connection string asks for, and what that driver is given.
//
// Accepted forms (keys of key=value forms are compared without regard to ASCII letter case):
//   SQLite:     "sqlite:PATH", "Provider=SQLite;Data Source=PATH", or a bare path (no "=" and no
//               URI scheme) to a database file;
//   PostgreSQL: "postgresql://..." and "postgres://..." URIs, libpq keyword strings
//               ("host=... dbname=..."), and "Provider=PostgreSQL;Host=...;Database=...;...".
// Values of the "Provider=...;" form may be quoted with " or ' (a doubled quote inside stands for
// one). The PostgreSQL provider form is translated into a libpq keyword string. Every PostgreSQL
// form may name several hosts, which reach libpq as written: "host=a,b port=5432,5433",
// "postgresql://a:5432,b:5433/books", "Provider=PostgreSQL;Host=a,b;Port=5432,5433;...", with
// target_session_attrs (the provider form also spells it "Target Session Attributes").
//
// Pure functions of their argument; safe from any thread.
#ifndef TALLYWEAVE_DATA_CONNECTION_STRING_H_
#define TALLYWEAVE_DATA_CONNECTION_STRING_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyweave::data {

enum class ConnectionKind {
  kEmpty,     // nothing but blanks: no database named
  kSqlite,    // target is the database file path (or an SQLite "file:" URI)
  kPostgres,  // target is a libpq connection string (keyword form or URI)
  kUnknown,   // a form no driver of this library reads
};

struct ConnectionTarget {
  ConnectionKind kind = ConnectionKind::kUnknown;
  std::string target;
};

// Decides the driver of a connection string and what to hand it.
ConnectionTarget ParseConnectionString(std::string_view connection_string);

// One part of a "Provider=...;" string, the text up to a ";" that stands outside a quoted value.
// `key` is the text before the first "=" as written (blanks included); a part without "=" has no
// value. `written_value` is the text after "=" as written, quotes and blanks included; `value` is
// what it says: the text between the quotes (a doubled quote standing for one) when it begins,
// after blanks, with " or ', else the text trimmed of blanks. Both views point into the text read.
struct ProviderPart {
  std::string_view key;
  bool has_value = false;
  std::string_view written_value;
  std::string value;
  bool ends_with_semicolon = false;  // false only for the last part
};

// The parts of a "Provider=...;" string, in order; joining each part's key, "=" and written
// value (when it has one) and ";" (where one ends it) gives the text back.
std::vector<ProviderPart> ReadProviderParts(std::string_view text);

// The key=value pairs of a "Provider=...;" string, keys trimmed, values unquoted, in order.
std::vector<std::pair<std::string, std::string>> SplitProviderPairs(std::string_view text);

// The connection string with every password replaced by "***", for quoting it in an error
// description or a log. Knows the provider form (Password, PWD), libpq keywords (password,
// sslpassword, and any key ending in "password") and URIs (user:password@host, ?password=...).
std::string RedactConnectionString(std::string_view connection_string);

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_CONNECTION_STRING_H_
