// Catalog: what a database says about its own tables, for `tallyweave doctor`, which advises on
// the indexes, statistics, settings and data of a set of books.
//
// One reader per driver reads the database's own catalog (SQLite: sqlite_master and the pragmas
// table_info, index_list and index_xinfo; PostgreSQL: information_schema, pg_indexes,
// pg_stat_user_tables, pg_stats, pg_database, current_setting and the recovery functions) and
// answers in the terms below, which
// are the same for both; what a driver cannot know is said where it differs. Names are given as
// the database stores them. Reading never changes the database. A failing read throws the
// driver's CaughtError.
//
// A Catalog reads through one connection: one it borrows (CatalogOf), which must outlive it, or
// one it opened and owns (OpenCatalog). Like the connection, it belongs to one thread.
#ifndef TALLYWEAVE_DATA_CATALOG_H_
#define TALLYWEAVE_DATA_CATALOG_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/connection.h"

namespace tallyweave::data {

struct CatalogColumn {
  std::string name;
  // SQLite: the type the column is declared with ("" when none); PostgreSQL: its data type as
  // information_schema names it ("numeric", "timestamp without time zone", "text").
  std::string type;
  // SQLite: the column's place in the table's primary key, 1 for the first, 0 when it is not in
  // it. PostgreSQL: always 0 (not read).
  int primary_key = 0;
  // The collation the column compares and groups its values by, as the database names it:
  // SQLite: the one its declaration names ("NOCASE", "RTRIM"), "BINARY" when it names none,
  // empty when the table's text does not tell (a view, a table made from a SELECT); PostgreSQL:
  // the one the column names, "default" for the database's own, empty for a type without one.
  std::string collation;
};

// One key column of an index: its name and, when it is not the default, its collation (SQLite:
// "NOCASE"; BINARY is the default and reads as "") or operator class (PostgreSQL:
// "text_pattern_ops"), as the database writes it.
struct CatalogIndexColumn {
  std::string name;
  std::string collation;
};

// A full index: partial indexes (with a WHERE) are left out, as they serve no statement that
// does not repeat their condition. PostgreSQL indexes are read from their definitions, so an
// expression reads as a column of that text, which no recommendation names.
struct CatalogIndex {
  std::string name;
  std::vector<CatalogIndexColumn> columns;  // the key columns, in order
  std::vector<std::string> include;         // PostgreSQL: the non-key columns (INCLUDE)
  bool unique = false;                      // no two rows have the same key
};

// Where a PostgreSQL server stands in replication: a primary (or a server on its own), or a
// standby that replays the WAL of its primary. The positions are WAL locations as the server
// writes them ("0/3000148").
struct CatalogReplication {
  bool standby = false;
  // Of a standby: the last position received from the primary (empty when it receives nothing,
  // as when it recovers from an archive) and the last one replayed, and how many bytes of WAL
  // received wait to be replayed.
  std::string received;
  std::string replayed;
  long long bytes_to_replay = 0;
  // Of a standby: when the last replayed transaction was committed on the primary, as the server
  // writes the time, and how many seconds ago that was; nothing when it has replayed none since
  // it started.
  std::string last_replayed_commit;
  std::optional<double> seconds_since_last_replayed_commit;
};

class Catalog {
 public:
  virtual ~Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // "sqlite" or "postgresql".
  std::string_view driver_name() const { return connection_.driver_name(); }

  // The tables of the books: SQLite's main database, its own tables (sqlite_stat1) included;
  // PostgreSQL's current schema, views included.
  virtual std::vector<std::string> Tables() = 0;
  // The columns of a table, in order; none when there is no such table.
  virtual std::vector<CatalogColumn> Columns(const std::string& table) = 0;
  // The full indexes of a table.
  virtual std::vector<CatalogIndex> Indexes(const std::string& table) = 0;
  // Whether the planner lacks the statistics of any of `tables`. SQLite keeps the statistics of
  // the whole file together (ANALYZE writes them for every table at once), so there it is whether
  // the file has none at all, whatever `tables` holds; PostgreSQL notes for each table when it
  // was last analyzed, by hand or by autovacuum, and a table it has no note of does not count.
  // A standby keeps no such notes of its own (ANALYZE runs on the primary), so there it is
  // whether the planner has statistics of a table's columns, which the standby replays.
  [[nodiscard]] virtual bool MissingStatistics(const std::vector<std::string>& tables) = 0;
  // The collation by which the database orders text (PostgreSQL: "C", "en_US.UTF-8", ...);
  // nothing on SQLite, where each column and index has its own.
  [[nodiscard]] virtual std::optional<std::string> DatabaseCollation() = 0;
  // A setting of the server as it shows it ("4" for random_page_cost); nothing on SQLite, which
  // has no server.
  [[nodiscard]] virtual std::optional<std::string> ServerSetting(const std::string& name) = 0;
  // The name of the database the connection reads (PostgreSQL's current_database(); "main" on
  // SQLite).
  virtual std::string DatabaseName() = 0;
  // The name under which a table's rows give the place they are stored in, to list them in the
  // order they were written where the table has no key of its own: SQLite's rowid (under the
  // first of rowid, _rowid_ and oid that no column of the table takes), PostgreSQL's ctid.
  // Nothing for a view, an SQLite table WITHOUT ROWID, or a table that is not there.
  [[nodiscard]] virtual std::optional<std::string> StoragePosition(const std::string& table) = 0;
  // Whether the server is a primary or a standby, and how far a standby has replayed
  // (pg_is_in_recovery, pg_last_wal_receive_lsn, pg_last_wal_replay_lsn,
  // pg_last_xact_replay_timestamp); nothing on SQLite.
  [[nodiscard]] virtual std::optional<CatalogReplication> Replication() = 0;

  // How many rows a SELECT gives.
  long long CountRows(const std::string& select);
  // The first field of the first row a SELECT gives, as text; empty for a null or no row.
  std::string FirstValue(const std::string& select);

 protected:
  explicit Catalog(Connection& connection) : connection_(connection) {}

  // Every row of a statement, each field as text (a null as empty text).
  std::vector<std::vector<std::string>> Rows(const std::string& sql);

 private:
  friend std::unique_ptr<Catalog> OpenCatalog(std::string_view connection_string);

  Connection& connection_;
  std::unique_ptr<Connection> owned_;  // the connection OpenCatalog opened, if it did
};

// The catalog read through `connection`, which must outlive it. Throws 0x8007007E for a driver
// that has no catalog reader.
std::unique_ptr<Catalog> CatalogOf(Connection& connection);

// Opens a connection of its own (data::Open) and reads the catalog through it. Throws what
// data::Open throws.
std::unique_ptr<Catalog> OpenCatalog(std::string_view connection_string);

// The readers of each driver, which CatalogOf chooses between.
std::unique_ptr<Catalog> SqliteCatalog(Connection& connection);
#ifdef TALLYWEAVE_WITH_POSTGRES
std::unique_ptr<Catalog> PostgresCatalog(Connection& connection);
#endif

// An identifier in double quotes, each double quote doubled, as both databases read it.
std::string QuoteName(std::string_view name);

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_CATALOG_H_
