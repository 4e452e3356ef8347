// Fixture files with their table lines written out (see fixture_sql.h).
#include "fixture_sql.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/schema.h"

namespace tallyweave::testing {

namespace {

// The trailing blank belongs to the marker; a line without it is copied as an ordinary SQL
// comment.
constexpr const char* kTableLine = "-- @tables ";

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The tables one line names, each edited by the line's variants.
std::vector<schema::Table> TablesOf(const std::string& line) {
  // Relies on ExpandTableLines having checked the prefix, which is cut off here by length alone.
  const std::vector<std::string> words = Words(line.substr(std::string(kTableLine).size()));
  const auto refuse = [&line] { throw std::invalid_argument("fixture table line: " + line); };
  // Must come first, as the tests below read words[0].
  if (words.empty()) refuse();
  if (words.size() == 1 && words[0] == "code") return schema::CodeTables();
  if (words.size() == 1 && words[0] == "carrydown") return {schema::CarryDownTable()};
  if (words.size() == 1 && words[0] == "settings") return {schema::SettingsTable()};
  if (words[0] != "year" || words.size() < 2) refuse();

  // A word that does not start with a number makes std::stoi itself throw std::invalid_argument.
  const int year = std::stoi(words[1]);
  std::vector<schema::Table> tables = schema::YearTables(year);
  // These references edit the returned vector in place. They depend on the order in which
  // YearTables lists its tables, and the vector must not grow while they are in use.
  schema::Table& subjects = tables[0];
  schema::Table& vouchers = tables[1];
  schema::Table& lines = tables[2];
  for (size_t i = 2; i < words.size(); ++i) {
    if (words[i] == "timestamp-dates") {
      vouchers.Retype(schema::kVoucherDate, "TIMESTAMP");
    } else if (words[i] == "stored-names") {
      subjects.name = schema::YearTable(year, schema::kContextSubjectSuffix);
      vouchers.name = schema::YearTable(year, schema::kContextCredenceSuffix);
      lines.name = schema::YearTable(year, schema::kContextCredenceItemSuffix);
    } else if (words[i] == "no-quantity") {
      lines.Without(schema::kQuantity);
    } else {
      refuse();
    }
  }
  return tables;
}

}  // namespace

std::string ExpandTableLines(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // Matches only at the very start of a line, so an indented marker is left as it is.
    if (line.rfind(kTableLine, 0) == 0) {
      for (const schema::Table& table : TablesOf(line)) {
        // Statements take the line's own place, so rows inserted further down find their tables.
        out += schema::CreateTableStatement(table) + ";\n";
      }
    } else {
      // std::getline drops the line break, so it is put back; a last line without one gains it.
      out += line + "\n";
    }
  }
  return out;
}

std::string ReadFixtureSql(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::stringstream text;
  text << in.rdbuf();
  return ExpandTableLines(text.str());
}

}  // namespace tallyweave::testing
