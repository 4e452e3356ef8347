// The command's entry into the books' layers.
#include "books/books.h"

#include "data/connection_string.h"

namespace tallyweave::tool {

// The library's own reading of the connection string decides the kind of books.
DemoTarget MakeDemoTarget(const std::string& path, const std::string& db, bool replace) {
  DemoTarget target;
  const data::ConnectionTarget parsed = data::ParseConnectionString(db);
  if (!db.empty() && parsed.kind == data::ConnectionKind::kPostgres) {
    target.where = data::RedactConnectionString(db);
    target.sink = MakePostgresSink(parsed.target, replace);
  } else {
    target.where = db.empty()                                     ? path
                   : parsed.kind == data::ConnectionKind::kSqlite ? parsed.target
                                                                  : db;
    target.sink = MakeSqliteSink(target.where, replace);
  }
  return target;
}

}  // namespace tallyweave::tool
