// What the command's doctor and demo-db reach of the books' own layers, in one folder that says
// so: the data layer's catalog and connection strings, and the engine's table definition. The
// rest of the command sees none of those layers; it calls these.
#ifndef TALLYWEAVE_TOOLS_BOOKS_BOOKS_H_
#define TALLYWEAVE_TOOLS_BOOKS_BOOKS_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "books/demo_books.h"

namespace tallyweave::tool {

// `tallyweave doctor`: opens `connection_string`, diagnoses, prints (see doctor.h). Returns 0 when
// nothing is missing and the data shows no anomaly; 1 when an index is missing, plus 4 when the
// data shows an anomaly (so 4 or 5); 2 when the database cannot be read.
int RunDoctor(const std::string& connection_string, std::ostream& out, std::ostream& err);

// Where `tallyweave demo-db` writes: the SQLite file `path`, or the books `db` names (sqlite:PATH
// or a PostgreSQL connection string), as the library reads the string. `where` is how messages
// name it (a PostgreSQL string with its password redacted).
struct DemoTarget {
  std::unique_ptr<BookSink> sink;
  std::string where;
};
// The sink of `path` or `db` (exactly one given); `replace` lets an SQLite file be replaced.
// Throws std::runtime_error when it cannot be made.
DemoTarget MakeDemoTarget(const std::string& path, const std::string& db, bool replace);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_BOOKS_BOOKS_H_
