// The read settings of the SQLite connections the driver opens: temporary b-trees in memory and a
// larger page cache, or a share of it; a host's own handle keeps its settings. That they change no
// figure is shown by every engine test, which runs on connections opened with them.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "data/connection.h"
#include "support/convert.h"
#include "tallyweave/connection.h"
#include "test_support.h"

namespace tallyweave {
namespace {

std::string Pragma(Connection& connection, const std::string& name) {
  std::unique_ptr<data::Cursor> cursor =
      data::ConnectionAccess::Driver(connection).Query("pragma " + name);
  return cursor->Next() ? support::ToTextOrEmpty(cursor->Value(0)) : "";
}

TEST(SqliteReadSettingsTest, OpenedConnectionsKeepTemporaryDataInMemoryWithALargerCache) {
  testing::TempDir dir;
  const std::string path = dir.File("books.db");
  testing::BuildSqliteDatabase(path, {"year2007_tables.sql"});
  std::unique_ptr<Connection> connection = Connection::Open("sqlite:" + path);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Pragma(*connection, "temp_store"), "2");  // MEMORY
  EXPECT_EQ(Pragma(*connection, "cache_size"), "-16384");
  EXPECT_EQ(Pragma(*connection, "case_sensitive_like"), "");  // LIKE keeps its own case rule
  EXPECT_EQ(Pragma(*connection, "mmap_size"), "0");
}

// Connections that share one connection's page cache each get their share of it, never less than
// 1 MiB; a share of 1 (or less) is the whole cache.
TEST(SqliteReadSettingsTest, ConnectionsSharingThePageCacheGetTheirShareOfIt) {
  testing::TempDir dir;
  const std::string path = dir.File("books.db");
  testing::BuildSqliteDatabase(path, {"year2007_tables.sql"});
  const std::pair<int, const char*> cases[] = {{4, "-4096"},  {3, "-5461"},  {16, "-1024"},
                                               {64, "-1024"}, {1, "-16384"}, {0, "-16384"}};
  for (const auto& [sharers, cache_size] : cases) {
    ConnectionOptions options;
    options.page_cache_sharers = sharers;
    std::unique_ptr<Connection> connection = Connection::Open("sqlite:" + path, options);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(Pragma(*connection, "cache_size"), cache_size) << sharers;
    EXPECT_EQ(Pragma(*connection, "temp_store"), "2") << sharers;
  }
}

TEST(SqliteReadSettingsTest, AWrappedHandleKeepsTheHostsSettings) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  std::unique_ptr<Connection> connection = Connection::WrapSqlite(raw);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Pragma(*connection, "temp_store"), "0");
  EXPECT_EQ(Pragma(*connection, "cache_size"), "-2000");
}

}  // namespace
}  // namespace tallyweave
