// The catalog of an SQLite database: sqlite_master and the pragmas table_info, index_list and
// index_xinfo (see catalog.h).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/catalog.h"
#include "support/text.h"

namespace tallyweave::data {
namespace {

class SqliteCatalogReader final : public Catalog {
 public:
  explicit SqliteCatalogReader(Connection& connection) : Catalog(connection) {}

  std::vector<std::string> Tables() override {
    std::vector<std::string> tables;
    for (auto& row : Rows("select name from sqlite_master where type = 'table'")) {
      tables.push_back(std::move(row[0]));
    }
    return tables;
  }

  // table_info: cid, name, type, notnull, dflt_value, pk
  std::vector<CatalogColumn> Columns(const std::string& table) override {
    std::vector<CatalogColumn> columns;
    for (auto& row : Rows("pragma table_info(" + QuoteName(table) + ")")) {
      columns.push_back({std::move(row[1]), std::move(row[2]), std::stoi(row[5])});
    }
    return columns;
  }

  // index_list: seq, name, unique, origin, partial; index_xinfo: seqno, cid, name, desc, coll,
  // key (the rows of the key columns have key 1, those of the rowid after them 0).
  std::vector<CatalogIndex> Indexes(const std::string& table) override {
    std::vector<CatalogIndex> indexes;
    for (const auto& row : Rows("pragma index_list(" + QuoteName(table) + ")")) {
      if (row.size() < 5 || row[4] == "1") continue;
      CatalogIndex index{row[1], {}, {}};
      for (auto& column : Rows("pragma index_xinfo(" + QuoteName(row[1]) + ")")) {
        if (column.size() < 6 || column[5] != "1") continue;
        const bool binary = support::AsciiLowered(column[4]) == "binary";
        index.columns.push_back({std::move(column[2]), binary ? "" : std::move(column[4])});
      }
      indexes.push_back(std::move(index));
    }
    return indexes;
  }

  // ANALYZE keeps its statistics in sqlite_stat1.
  bool MissingStatistics(const std::vector<std::string>&) override {
    for (const std::string& table : Tables()) {
      if (support::AsciiLowered(table) == "sqlite_stat1") {
        return Rows("select count(*) from sqlite_stat1")[0][0] == "0";
      }
    }
    return true;
  }

  // table_list: schema, name, type, ncol, wr (WITHOUT ROWID), strict.
  std::optional<std::string> StoragePosition(const std::string& table) override {
    const auto kinds = Rows("pragma main.table_list(" + QuoteName(table) + ")");
    if (kinds.empty() || kinds[0].size() < 5 || kinds[0][2] != "table" || kinds[0][4] != "0") {
      return std::nullopt;
    }
    const std::vector<CatalogColumn> columns = Columns(table);
    for (const char* name : {"rowid", "_rowid_", "oid"}) {
      const bool taken = std::any_of(columns.begin(), columns.end(), [name](const auto& column) {
        return support::AsciiLowered(column.name) == name;
      });
      if (!taken) return std::string(name);
    }
    return std::nullopt;
  }

  std::optional<std::string> DatabaseCollation() override { return std::nullopt; }
  std::optional<std::string> ServerSetting(const std::string&) override { return std::nullopt; }
  std::string DatabaseName() override { return "main"; }
  std::optional<CatalogReplication> Replication() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<Catalog> SqliteCatalog(Connection& connection) {
  return std::make_unique<SqliteCatalogReader>(connection);
}

}  // namespace tallyweave::data
