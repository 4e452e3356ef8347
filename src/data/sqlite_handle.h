// RAII handles of SQLite's C objects, for every part of the project that calls SQLite itself:
// the driver, the demo books' writer and the tests.
//
// SqliteDatabase closes its connection with sqlite3_close_v2, which, should a statement of it
// still be open, closes it once the last such statement is finalized instead of failing; so the
// order in which a connection and its statements go does not matter. SqliteStatement finalizes
// its statement. Both are std::unique_ptr: moved, never copied, and used by one thread at a time,
// as SQLite's objects are.
#ifndef TALLYWEAVE_DATA_SQLITE_HANDLE_H_
#define TALLYWEAVE_DATA_SQLITE_HANDLE_H_

#include <sqlite3.h>

#include <memory>

namespace tallyweave::data {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

using SqliteDatabase = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_SQLITE_HANDLE_H_
