// The read settings of the SQLite connections the driver opens: temporary b-trees in memory and a
// larger page cache; a host's own handle keeps its settings. That they change no figure is shown
// by every engine test, which runs on connections opened with them.
#include <sqlite3.h>

#include <memory>
#include <string>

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
