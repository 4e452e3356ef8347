// The embedded SQLite driver: the library's default database.
#ifndef TALLYWEAVE_DATA_SQLITE_DRIVER_H_
#define TALLYWEAVE_DATA_SQLITE_DRIVER_H_

#include <memory>
#include <string>

#include "data/connection.h"

struct sqlite3;

namespace tallyweave::data {

// Opens the database file at `path` read-only, set up as `options` say. Throws 0x80004005 when it
// cannot be opened or is not a database.
[[nodiscard]] std::unique_ptr<Connection> OpenSqlite(const std::string& path,
                                                     const ConnectionOptions& options = {});

// Wraps a host's open handle without taking ownership.
[[nodiscard]] std::unique_ptr<Connection> WrapSqlite(sqlite3* db);

// The page cache, in KiB, that the driver gives a connection it opens.
inline constexpr int kSqlitePageCacheKib = 16384;

// Gives a connection the driver's read settings (temporary data in memory, a larger page cache,
// `page_cache_kib` of it); OpenSqlite applies them to every connection it opens. Throws
// 0x80004005 when one is refused.
void ApplySqliteReadSettings(sqlite3* db, int page_cache_kib = kSqlitePageCacheKib);

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_SQLITE_DRIVER_H_
