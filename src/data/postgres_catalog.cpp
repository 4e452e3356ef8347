// The catalog of a PostgreSQL database: information_schema, pg_indexes, pg_stat_user_tables,
// pg_stats, pg_database, current_setting and the recovery functions (see catalog.h).
#include <charconv>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "data/catalog.h"
#include "support/text.h"

namespace tallyweave::data {
namespace {

// The queries here are built as plain text without parameters, so table and setting names go
// through this function before they are joined in.
std::string Literal(std::string_view text) { return "'" + support::QuoteSqlText(text) + "'"; }

// A name as an index definition writes it: in double quotes when it needs them.
std::string Unquoted(std::string name) {
  // Only the outer pair of quotes goes: "Nodeid" with its quotes has 8 characters, and the 6 from
  // position 1 are kept. An unquoted name passes as it is.
  if (name.size() > 1 && name.front() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

// The key columns and INCLUDE columns of an index definition ("CREATE INDEX ... USING btree
// (subject_id text_pattern_ops, credence_id) INCLUDE (lender_money, debit_money)"); nothing for
// a partial index or a definition without a column list.
std::optional<CatalogIndex> ParseIndexDefinition(std::string name, const std::string& definition) {
  // Searching backwards from position 0 can match only at the start, so this tests a prefix
  // without scanning the whole definition.
  CatalogIndex index{std::move(name), {}, {}, definition.rfind("CREATE UNIQUE INDEX ", 0) == 0};
  const size_t open = definition.find('(');
  const size_t close = definition.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  // A partial index holds only the rows that meet its condition, so it is not reported as covering
  // the table.
  if (definition.find(" WHERE ", close) != std::string::npos) return std::nullopt;
  const std::string list = definition.substr(open + 1, close - open - 1);
  size_t start = 0;
  // The bound includes the list's size: the last part sets start to size + 1, which ends the loop.
  // For "a, b" (size 4) start goes 0, 2, 5.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string part(support::TrimBlanks(std::string_view(list).substr(start, comma - start)));
    const size_t blank = part.find(' ');
    // The name ends at the first blank and all that follows goes to collation: "subject_id
    // text_pattern_ops" gives subject_id and text_pattern_ops, while "credence_id" leaves
    // collation empty.
    CatalogIndexColumn column{Unquoted(part.substr(0, blank)), ""};
    if (blank != std::string::npos) column.collation = part.substr(blank + 1);
    index.columns.push_back(std::move(column));
    start = comma + 1;
  }
  const size_t include = definition.find(" INCLUDE (", close);
  if (include != std::string::npos) {
    // 10 is the length of " INCLUDE (", so from is the first character of the first included name.
    const size_t from = include + 10;
    const size_t to = definition.find(')', from);
    std::stringstream names(definition.substr(from, to == std::string::npos ? to : to - from));
    for (std::string column; std::getline(names, column, ',');) {
      index.include.push_back(Unquoted(std::string(support::TrimBlanks(column))));
    }
  }
  return index;
}

// Cells are read by position, so the select list of a query and the row indexes below it must
// change together. The class has no fields of its own and keeps no result between calls.
class PostgresCatalogReader final : public Catalog {
 public:
  explicit PostgresCatalogReader(Connection& connection) : Catalog(connection) {}

  std::vector<std::string> Tables() override {
    std::vector<std::string> tables;
    for (auto& row : Rows("select table_name from information_schema.tables where table_schema = "
                          "current_schema()")) {
      tables.push_back(std::move(row[0]));
    }
    return tables;
  }

  std::vector<CatalogColumn> Columns(const std::string& table) override {
    std::vector<CatalogColumn> columns;
    // A text column without a collation of its own is reported as 'default', one declared with "C"
    // as C, and an integer column as an empty string.
    for (auto& row : Rows("select column_name, data_type, coalesce(collation_name, case when "
                          "collation_schema is null and data_type in ('text', 'character varying', "
                          "'character') then 'default' end, '') from information_schema.columns "
                          "where table_schema = current_schema() and table_name = " +
                          Literal(table) + " order by ordinal_position")) {
      columns.push_back({std::move(row[0]), std::move(row[1]), 0, std::move(row[2])});
    }
    return columns;
  }

  std::vector<CatalogIndex> Indexes(const std::string& table) override {
    std::vector<CatalogIndex> indexes;
    for (auto& row : Rows("select indexname, indexdef from pg_indexes where schemaname = "
                          "current_schema() and tablename = " +
                          Literal(table))) {
      if (std::optional<CatalogIndex> index = ParseIndexDefinition(std::move(row[0]), row[1])) {
        indexes.push_back(std::move(*index));
      }
    }
    return indexes;
  }

  bool MissingStatistics(const std::vector<std::string>& tables) override {
    // A standby does not receive the primary's analyze times, but pg_stats is read from a
    // replicated system catalog. So the test there is whether the table has any row in pg_stats.
    if (InRecovery()) {
      for (const std::string& table : tables) {
        if (Rows("select 1 from pg_stats where schemaname = current_schema() and tablename = " +
                 Literal(table) + " limit 1")
                .empty()) {
          return true;
        }
      }
      return false;
    }
    bool missing = false;
    for (const std::string& table : tables) {
      const auto rows = Rows(
          "select coalesce(last_analyze, last_autoanalyze) is null from pg_stat_user_tables "
          "where relname = " +
          Literal(table));
      // A table without a row in the view is passed over, not counted as missing. Several
      // spellings of true are accepted because the flag arrives as text; the other queries cast to
      // int and compare with "1".
      if (!rows.empty() &&
          (rows[0][0] == "True" || rows[0][0] == "t" || rows[0][0] == "1" || rows[0][0] == "-1")) {
        missing = true;
      }
    }
    return missing;
  }

  // Tables, partitioned tables and materialized views keep their rows in the heap, where ctid
  // is the place of each; a view or a foreign table has none of its own.
  std::optional<std::string> StoragePosition(const std::string& table) override {
    // to_regclass gives null for a name that does not exist, so an unknown table yields no row and
    // nullopt instead of a server error.
    const auto rows =
        Rows("select (relkind in ('r', 'p', 'm'))::int from pg_class where oid = to_regclass(" +
             Literal(table) + ")");
    if (rows.empty() || rows[0][0] != "1") return std::nullopt;
    return std::string("ctid");
  }

  std::optional<std::string> DatabaseCollation() override {
    const auto rows = Rows("select datcollate from pg_database where datname = current_database()");
    if (rows.empty()) return std::nullopt;
    return rows[0][0];
  }

  std::optional<std::string> ServerSetting(const std::string& name) override {
    // The second argument, true, makes an unknown setting null instead of an error. An empty value
    // is reported as nullopt too.
    const auto rows = Rows("select current_setting(" + Literal(name) + ", true)");
    if (rows.empty() || rows[0][0].empty()) return std::nullopt;
    return rows[0][0];
  }

  // A select without FROM gives one row, so it is indexed without a check; InRecovery relies on
  // the same.
  std::string DatabaseName() override { return Rows("select current_database()")[0][0]; }

  std::optional<CatalogReplication> Replication() override {
    // The difference is held at 0 when replay is ahead of what was streamed, as after restoring
    // WAL from an archive. Received 0/3000060 and replayed 0/3000000 give 96 bytes. The coalesce
    // calls keep null out of every column but the last.
    const auto rows = Rows(
        "select pg_is_in_recovery()::int, coalesce(pg_last_wal_receive_lsn()::text, ''), "
        "coalesce(pg_last_wal_replay_lsn()::text, ''), "
        "coalesce(greatest(pg_wal_lsn_diff(pg_last_wal_receive_lsn(), "
        "pg_last_wal_replay_lsn()), 0)::bigint, 0), "
        "coalesce(pg_last_xact_replay_timestamp()::text, ''), "
        "extract(epoch from clock_timestamp() - pg_last_xact_replay_timestamp())::float8");
    CatalogReplication replication;
    // A primary gets the default value with standby left unset, not nullopt.
    if (rows.empty() || rows[0][0] != "1") return replication;
    const std::vector<std::string>& row = rows[0];
    replication.standby = true;
    replication.received = row[1];
    replication.replayed = row[2];
    // std::stoll throws on empty text; the query's coalesce to 0 and its bigint cast keep this a
    // whole number.
    replication.bytes_to_replay = std::stoll(row[3]);
    replication.last_replayed_commit = row[4];
    double seconds = 0;
    const auto [end, ec] = std::from_chars(row[5].data(), row[5].data() + row[5].size(), seconds);
    // The time is null until a commit has been replayed, and the field then stays unset. It
    // compares the standby's clock with the primary's commit time, so clock differences enter it,
    // and it grows while the primary is idle.
    if (!row[5].empty() && ec == std::errc()) {
      replication.seconds_since_last_replayed_commit = seconds;
    }
    return replication;
  }

 private:
  // Whether the server is a standby.
  bool InRecovery() { return Rows("select pg_is_in_recovery()::int")[0][0] == "1"; }
};

}  // namespace

std::unique_ptr<Catalog> PostgresCatalog(Connection& connection) {
  return std::make_unique<PostgresCatalogReader>(connection);
}

}  // namespace tallyweave::data
