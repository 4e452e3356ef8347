// The catalog of an SQLite database: sqlite_master and the pragmas table_info, index_list and
// index_xinfo (see catalog.h).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/catalog.h"
#include "data/statement_text.h"
#include "support/text.h"

namespace tallyweave::data {
namespace {

// A name as SQLite reads it: the text inside its quotes ("", [], ``, '') with doubled quotes
// undone, or the word itself.
std::string NameOf(const Token& token) {
  const std::string_view text = token.text;
  if (text.size() < 2) return std::string(text);
  const char open = text.front();
  const char close = open == '[' ? ']' : open;
  if ((open != '"' && open != '`' && open != '\'' && open != '[') || text.back() != close) {
    return std::string(text);
  }
  std::string name;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    name.push_back(text[i]);
    if (open != '[' && text[i] == close && i + 2 < text.size() && text[i + 1] == close) ++i;
  }
  return name;
}

// The collation that a column's definition in a CREATE TABLE text names ("BINARY" when it names
// none); empty when the text has no column list or no such column. The text is read with
// SQLite's own lexical rules: the column list is what the outermost parentheses hold, cut at
// their commas; a definition begins with the column's name, and its COLLATE clause names the
// collation.
std::string DeclaredCollation(std::string_view create_table, std::string_view column) {
  StatementScanner scanner(create_table, SqlLexicon::kSqlite);
  int depth = 0;
  std::vector<Token> definition;
  const auto finish = [&]() -> std::optional<std::string> {
    if (definition.empty() || !support::EqualsAsciiNoCase(NameOf(definition[0]), column)) {
      return std::nullopt;
    }
    for (size_t i = 1; i + 1 < definition.size(); ++i) {
      if (definition[i].kind == TokenKind::kWord &&
          support::EqualsAsciiNoCase(definition[i].text, "collate")) {
        return NameOf(definition[i + 1]);
      }
    }
    return std::string("BINARY");
  };
  while (!scanner.AtEnd()) {
    const Token token = scanner.Next();
    if (token.kind == TokenKind::kSpace || token.kind == TokenKind::kComment) continue;
    if (token.kind == TokenKind::kOther && token.text == "(") {
      if (++depth == 1) continue;
    } else if (token.kind == TokenKind::kOther && token.text == ")") {
      if (--depth == 0) return finish().value_or(std::string());
    } else if (depth == 1 && token.kind == TokenKind::kOther && token.text == ",") {
      if (std::optional<std::string> found = finish()) return *found;
      definition.clear();
      continue;
    }
    if (depth >= 1) definition.push_back(token);
  }
  return std::string();
}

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

  // table_info: cid, name, type, notnull, dflt_value, pk; the collations from the table's text.
  std::vector<CatalogColumn> Columns(const std::string& table) override {
    std::vector<CatalogColumn> columns;
    const auto text = Rows("select sql from sqlite_master where type = 'table' and name = '" +
                           support::QuoteSqlText(table) + "' collate nocase");
    for (auto& row : Rows("pragma table_info(" + QuoteName(table) + ")")) {
      std::string collation = text.empty() ? std::string() : DeclaredCollation(text[0][0], row[1]);
      columns.push_back(
          {std::move(row[1]), std::move(row[2]), std::stoi(row[5]), std::move(collation)});
    }
    return columns;
  }

  // index_list: seq, name, unique, origin, partial; index_xinfo: seqno, cid, name, desc, coll,
  // key (the rows of the key columns have key 1, those of the rowid after them 0).
  std::vector<CatalogIndex> Indexes(const std::string& table) override {
    std::vector<CatalogIndex> indexes;
    for (const auto& row : Rows("pragma index_list(" + QuoteName(table) + ")")) {
      if (row.size() < 5 || row[4] == "1") continue;
      CatalogIndex index{row[1], {}, {}, row[2] == "1"};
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
