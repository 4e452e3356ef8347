// The catalog readers' common part: choosing the reader, counting rows and reading them as text
// (see catalog.h).
#include "data/catalog.h"

#include <string>
#include <utility>

#include "support/convert.h"

namespace tallyweave::data {

// Wraps `select` as a derived table, so it must be a single SELECT without a closing semicolon.
// The count comes back as text and is parsed.
long long Catalog::CountRows(const std::string& select) {
  const auto counted = Rows("select count(*) from (" + select + ") as counted");
  return counted.empty() ? 0 : std::stoll(counted[0][0]);
}

// Rows reads the whole result before the first field is taken, so a large SELECT should carry its
// own limit.
std::string Catalog::FirstValue(const std::string& select) {
  const auto rows = Rows(select);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

std::vector<std::vector<std::string>> Catalog::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  const std::unique_ptr<Cursor> cursor = connection_.Query(sql);
  while (cursor->Next()) {
    std::vector<std::string> row;
    for (int i = 0; i < cursor->ColumnCount(); ++i) {
      // A null becomes empty text here, so callers cannot tell the two apart.
      row.push_back(support::ToTextOrEmpty(cursor->Value(i)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Chooses the reader by the connection's driver.
std::unique_ptr<Catalog> CatalogOf(Connection& connection) {
  if (connection.driver_name() == "sqlite") return SqliteCatalog(connection);
#ifdef TALLYWEAVE_WITH_POSTGRES
  if (connection.driver_name() == "postgresql") return PostgresCatalog(connection);
#endif
  // A build without TALLYWEAVE_WITH_POSTGRES also ends here for "postgresql".
  throw CaughtError(error_number::kModuleNotFound, "tallyweave",
                    "no catalog reader for the driver " + std::string(connection.driver_name()));
}

std::unique_ptr<Catalog> OpenCatalog(std::string_view connection_string) {
  std::unique_ptr<Connection> connection = Open(connection_string);
  std::unique_ptr<Catalog> catalog = CatalogOf(*connection);
  // The catalog already refers to the connection object; moving the unique_ptr leaves that object
  // in place, so the reference stays valid.
  catalog->owned_ = std::move(connection);
  return catalog;
}

std::string QuoteName(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    // Doubling keeps a quote inside the name from ending it: a"b becomes "a""b".
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

}  // namespace tallyweave::data
