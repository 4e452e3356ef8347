// The voucher ids cut into buckets (see voucher_buckets.h).
#include "engine/voucher_buckets.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "data/catalog.h"
#include "data/connection.h"
#include "engine/schema.h"
#include "engine/statement_pool.h"
#include "support/convert.h"
#include "support/text.h"

namespace tallyweave::engine {

namespace {

// The most days the conditions may compare with (the classes are numbered by them), and the
// most vouchers looked at one by one, or left out by the carry-down exclusions.
constexpr size_t kMostDays = 63;
constexpr size_t kMostSingles = 256;

__extension__ typedef __int128 Wide;

// A reason the join is kept.
using Refusal = std::string;

struct VoucherClass {
  int64_t count = 0;  // -1: not counted, the range proven by the order of the ids (PostgreSQL)
  int64_t least = 0;
  int64_t greatest = 0;
  int64_t first = 0;  // a voucher of the class, read by id for its conditions
};

// What the pass over the voucher table found.
struct VoucherCensus {
  int64_t count = 0;
  int64_t least = 0;
  int64_t greatest = 0;
  std::map<int64_t, VoucherClass> classes;  // by class number
  std::vector<int64_t> singles;
};

std::string VoucherColumn(std::string_view column) {
  return std::string(schema::kVoucherPlaceholder) + "." + std::string(column);
}

bool IsIsoDay(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (size_t i = 0; i < day.size(); ++i) {
    if (i != 4 && i != 7 && (day[i] < '0' || day[i] > '9')) return false;
  }
  return true;
}

// The affinity SQLite gives a column of a declared type: only INTEGER and NUMERIC store every
// number-like value as a number, so that a voucher line's id is an INTEGER exactly when some
// voucher's id can equal it.
bool SqliteIdAffinity(std::string type) {
  type = support::AsciiLowered(type);
  if (type.find("int") != std::string::npos) return true;
  for (const char* other : {"char", "clob", "text", "blob", "real", "floa", "doub"}) {
    if (type.find(other) != std::string::npos) return false;
  }
  return !type.empty();
}

bool PostgresIntegerType(const std::string& type) {
  return type == "integer" || type == "bigint" || type == "smallint";
}

// What the catalog must say for the ids to classify the lines and the days to order the
// vouchers; a refusal where it does not.
std::optional<Refusal> CheckCatalog(data::Connection& cn, const YearTables& tables,
                                    const std::vector<data::CatalogColumn>& lines) {
  const std::unique_ptr<data::Catalog> catalog = data::CatalogOf(cn);
  const auto column = [](const std::vector<data::CatalogColumn>& columns,
                         std::string_view name) -> const data::CatalogColumn* {
    for (const data::CatalogColumn& found : columns) {
      if (support::EqualsAsciiNoCase(found.name, name)) return &found;
    }
    return nullptr;
  };
  const bool sqlite = cn.driver_name() == "sqlite";
  const std::vector<data::CatalogColumn> vouchers =
      catalog->Columns(sqlite ? tables.voucherTable : support::AsciiLowered(tables.voucherTable));
  const data::CatalogColumn* line_id = column(lines, schema::kVoucherId);
  const data::CatalogColumn* voucher_id = column(vouchers, schema::kVoucherId);
  const data::CatalogColumn* date = column(vouchers, schema::kVoucherDate);
  if (line_id == nullptr || voucher_id == nullptr || date == nullptr) {
    return Refusal("the catalog does not describe the year's tables");
  }
  if (sqlite) {
    if (!SqliteIdAffinity(line_id->type)) {
      return Refusal("the voucher lines' " + std::string(schema::kVoucherId) +
                     " is declared neither INTEGER nor NUMERIC");
    }
    const std::string collation = support::AsciiLowered(date->collation);
    if (collation != "binary" && collation != "nocase" && collation != "rtrim") {
      return Refusal("the voucher date compares by a collation of its own");
    }
    return std::nullopt;
  }
  if (!PostgresIntegerType(line_id->type) || !PostgresIntegerType(voucher_id->type)) {
    return Refusal("a voucher id column is not of an integer type");
  }
  for (const data::CatalogIndex& index :
       catalog->Indexes(support::AsciiLowered(tables.voucherTable))) {
    if (index.unique && index.columns.size() == 1 &&
        support::EqualsAsciiNoCase(index.columns[0].name, schema::kVoucherId)) {
      return std::nullopt;
    }
  }
  return Refusal("no unique index keeps a voucher id from being there twice");
}

// The class of an ordinary voucher: how many of the days (ascending) its date is on or after,
// written as nested comparisons, halving the days at each step.
std::string ClassByDays(const StatementWriter& writer, const std::string& date,
                        const std::vector<std::string>& days, size_t least, size_t greatest) {
  if (least == greatest) return std::to_string(least);
  const size_t middle = (least + greatest + 1) / 2;
  return "case when " + date + ">=" + writer.DateLiteral(days[middle - 1]) + " then " +
         ClassByDays(writer, date, days, middle, greatest) + " else " +
         ClassByDays(writer, date, days, least, middle - 1) + " end";
}

// The voucher's class where it is ordinary (numbered other than -1, dated from 1901 on), else
// NULL. On SQLite the date is written "+date": the same comparisons, but without the numeric
// conversion SQLite tries on the day's text for every voucher when the column has a numeric
// affinity (a day is never a number, so nothing else changes).
//
// The days up to 1901-01-01 do not split the ordinary vouchers (each is on or after them), so the
// classes count only the later ones: a date compares with the days as a total order does under
// the collations the catalog check lets through.
constexpr std::string_view kFirstOrdinaryDay = "1901-01-01";

// The days after 1901-01-01, which split the ordinary vouchers into classes.
std::vector<std::string> LaterDays(const std::vector<std::string>& days) {
  std::vector<std::string> later;
  for (const std::string& day : days) {
    if (day > kFirstOrdinaryDay) later.push_back(day);
  }
  return later;
}

std::string DateOf(bool sqlite) {
  return (sqlite ? "+" : "") + VoucherColumn(schema::kVoucherDate);
}

// Whether a voucher is ordinary.
std::string Ordinary(const StatementWriter& writer, bool sqlite) {
  return VoucherColumn(schema::kVoucherNo) + "<>-1 and " + DateOf(sqlite) +
         ">=" + writer.DateLiteral(std::string(kFirstOrdinaryDay));
}

std::string ClassExpression(const StatementWriter& writer, bool sqlite,
                            const std::vector<std::string>& days) {
  const std::vector<std::string> later = LaterDays(days);
  return "case when " + Ordinary(writer, sqlite) + " then " +
         ClassByDays(writer, DateOf(sqlite), later, 0, later.size()) + " end";
}

// The pass over the vouchers on PostgreSQL, whose aggregates cost per row and per column: the
// ids (counted, least, greatest), the single vouchers' ids, and for each later day the greatest
// ordinary voucher dated before it and the least dated on or after it (and the least and
// greatest ordinary voucher of all). Where the one is below the other at every day, the ids rise
// with the dates: each class is then the range from its least voucher to the greatest one dated
// before the next day, holding besides its own only single vouchers.
std::string PostgresCensusStatement(const StatementWriter& writer,
                                    const std::vector<std::string>& days,
                                    const std::string& where) {
  const std::vector<std::string> later = LaterDays(days);
  const std::string id = VoucherColumn(schema::kVoucherId);
  const std::string ordinary = "(" + Ordinary(writer, false) + ")";
  const std::string date = DateOf(false);
  std::string sql = "select count(*),count(" + id + "),string_agg(" + id +
                    "::text,',') filter (where not coalesce(" + ordinary + ",false)),min(" + id +
                    ") filter (where " + ordinary + "),max(" + id + ") filter (where " + ordinary +
                    ")";
  for (const std::string& day : later) {
    const std::string literal = writer.DateLiteral(day);
    sql += ",max(" + id + ") filter (where " + ordinary + " and " + date + "<" + literal +
           "),min(" + id + ") filter (where " + ordinary + " and " + date + ">=" + literal + ")";
  }
  return sql + " from " + schema::kVoucherPlaceholder + where;
}

int64_t ToInteger(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error("not an integer");
  }
  return value;
}

// An integer the database gave (PostgreSQL gives a count as a decimal where it is numeric).
int64_t IntegerOf(const Variant& value) {
  if (value.is_integer()) return value.integer();
  return ToInteger(support::ToTextOrEmpty(value));
}

// The census from the one row of tallyweave_voucher_classes (data/sqlite_report_sums.h).
std::variant<VoucherCensus, Refusal> SqliteCensus(data::Connection& cn, const std::string& sql) {
  data::Recordset rs;
  rs.Open(sql, cn);
  const Variant result = rs.Eof() ? Variant::Null() : rs.Fields(0);
  rs.Close();
  if (!result.is_text()) return Refusal("the pass over the vouchers gave nothing");
  VoucherCensus census;
  std::istringstream lines(result.text());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "refused") {
      std::string reason;
      std::getline(words >> std::ws, reason);
      return Refusal("voucher ids: " + reason);
    }
    std::vector<int64_t> numbers;
    for (std::string word; words >> word;) numbers.push_back(ToInteger(word));
    if (kind == "vouchers" && numbers.size() == 3) {
      census.count = numbers[0];
      census.least = numbers[1];
      census.greatest = numbers[2];
    } else if (kind == "class" && numbers.size() == 5) {
      census.classes[numbers[0]] = {numbers[1], numbers[2], numbers[3], numbers[4]};
    } else if (kind == "single" && numbers.size() == 1) {
      census.singles.push_back(numbers[0]);
    } else {
      return Refusal("the pass over the vouchers gave an unknown line");
    }
  }
  return census;
}

// The fields of one row of PostgresCensusStatement: the counts and ids (nothing for NULL), and the
// single vouchers' ids as the text of a list.
struct CensusFields {
  std::vector<std::optional<int64_t>> ids;
  std::string singles;
};

CensusFields ReadCensusFields(data::Connection& cn, const std::string& sql) {
  CensusFields read;
  data::Recordset rs;
  rs.Open(sql, cn);
  if (rs.Eof()) throw std::runtime_error("the pass over the vouchers gave nothing");
  for (int f = 0; f < rs.FieldCount(); ++f) {
    const Variant value = f == 2 ? Variant::Null() : rs.Fields(f);
    read.ids.push_back(value.is_null() ? std::nullopt : std::optional<int64_t>(IntegerOf(value)));
  }
  read.singles = support::ToTextOrEmpty(rs.Fields(2));
  rs.Close();
  return read;
}

// The fields of the passes over parts of the vouchers joined into those of one pass over all:
// counts added, single ids listed, the least of the least ids and the greatest of the greatest.
CensusFields JoinCensusFields(const std::vector<CensusFields>& parts) {
  CensusFields all = parts.front();
  for (size_t p = 1; p < parts.size(); ++p) {
    const CensusFields& part = parts[p];
    if (part.ids.size() != all.ids.size()) throw std::runtime_error("parts of the pass differ");
    for (size_t f = 0; f < all.ids.size(); ++f) {
      const std::optional<int64_t>& value = part.ids[f];
      std::optional<int64_t>& joined = all.ids[f];
      if (f < 2) {
        joined = joined.value_or(0) + value.value_or(0);
      } else if (value) {
        // 3: the least ordinary; 4: the greatest; then per day the greatest before, the least
        // on or after.
        const bool least = f == 3 || (f > 4 && (f - 5) % 2 == 1);
        joined = !joined ? *value : least ? std::min(*joined, *value) : std::max(*joined, *value);
      }
    }
    if (!part.singles.empty()) {
      if (!all.singles.empty()) all.singles += ',';
      all.singles += part.singles;
    }
  }
  return all;
}

// The census from the fields of PostgresCensusStatement.
std::variant<VoucherCensus, Refusal> PostgresCensus(const CensusFields& read, size_t later_days) {
  const std::vector<std::optional<int64_t>>& fields = read.ids;
  if (fields.size() != 5 + 2 * later_days) return Refusal("the pass over the vouchers gave less");
  VoucherCensus census;
  census.count = fields[0].value_or(0);
  if (fields[1].value_or(0) != census.count) return Refusal("voucher ids: a NULL id");
  if (census.count == 0) return census;
  std::istringstream ids(read.singles);
  for (std::string single; std::getline(ids, single, ',');) {
    if (census.singles.size() >= kMostSingles) {
      return Refusal("voucher ids: too many vouchers to look at one by one");
    }
    census.singles.push_back(ToInteger(single));
  }
  // firsts[c]: the least ordinary voucher on or after day c (day 0: of all); lasts[c]: the
  // greatest before day c + 1 (the last: of all).
  std::vector<std::optional<int64_t>> firsts = {fields[3]};
  std::vector<std::optional<int64_t>> lasts;
  for (size_t d = 0; d < later_days; ++d) {
    const std::optional<int64_t> before = fields[5 + 2 * d];
    const std::optional<int64_t> after = fields[6 + 2 * d];
    if (before && after && *before >= *after) {
      return Refusal("a class of vouchers is no range of ids: the ids do not rise with the dates");
    }
    lasts.push_back(before);
    firsts.push_back(after);
  }
  lasts.push_back(fields[4]);
  bool any = false;
  const auto take = [&](int64_t id) {
    census.least = any ? std::min(census.least, id) : id;
    census.greatest = any ? std::max(census.greatest, id) : id;
    any = true;
  };
  for (const int64_t single : census.singles) take(single);
  if (fields[3]) take(*fields[3]);
  if (fields[4]) take(*fields[4]);
  for (size_t c = 0; c < firsts.size(); ++c) {
    if (firsts[c] && lasts[c] && *firsts[c] <= *lasts[c]) {
      census.classes[static_cast<int64_t>(c)] = {-1, *firsts[c], *lasts[c], *firsts[c]};
    }
  }
  return census;
}

// Where the call has a pool of more than one connection and the vouchers' ids spread wide
// enough: the conditions that split the voucher table into one part per connection by ranges of
// ids, for the parts to be read at once, each through its own range of the id index. The first
// part takes the NULL ids and the last everything above its least id (on SQLite every text and
// blob), so that every row is in one part, and all rows of one id in the same part. Nothing
// otherwise: one pass over all.
std::vector<std::string> IdRangeParts(data::Connection& cn, StatementPool* pool,
                                      const YearTables& tables) {
  const size_t parts = pool == nullptr ? 1 : pool->width();
  if (parts <= 1) return {};
  const std::string id = VoucherColumn(schema::kVoucherId);
  const std::string from = std::string(" from ") + schema::kVoucherPlaceholder;
  data::Recordset rs;
  rs.Open(ReplacePlaceholders(
              "select (select min(" + id + ")" + from + "),(select max(" + id + ")" + from + ")",
              tables),
          cn);
  const Variant least = rs.Eof() ? Variant::Null() : rs.Fields(0);
  const Variant greatest = rs.Eof() ? Variant::Null() : rs.Fields(1);
  rs.Close();
  if (!least.is_integer() || !greatest.is_integer() ||
      static_cast<Wide>(greatest.integer()) - least.integer() <= static_cast<Wide>(parts) * 1000) {
    return {};
  }
  const auto step = static_cast<int64_t>(
      (static_cast<Wide>(greatest.integer()) - least.integer()) / static_cast<Wide>(parts) + 1);
  // The least id of part p, for p below `parts`: at most the greatest id, as the ids spread over
  // more than 1000 per part.
  const auto bound = [&](size_t p) {
    return std::to_string(least.integer() + step * static_cast<int64_t>(p));
  };
  std::vector<std::string> wheres = {" where (" + id + "<" + bound(1) + " or " + id + " is null)"};
  for (size_t p = 1; p + 1 < parts; ++p) {
    wheres.push_back(" where " + id + ">=" + bound(p) + " and " + id + "<" + bound(p + 1));
  }
  wheres.push_back(" where " + id + ">=" + bound(parts - 1));
  return wheres;
}

// Runs `read` on every part at once on the pool's connections, the results in the parts' order;
// throws the first failure. The pass reads its pages once: the workers' connections are told so
// (the call's own, `cn`, is told by the call).
template <typename Part>
std::vector<Part> ReadParts(
    data::Connection& cn, StatementPool& pool, const std::vector<std::string>& statements,
    const std::function<Part(data::Connection&, const std::string&)>& read) {
  std::vector<Part> parts(statements.size());
  std::vector<std::string> failed(statements.size());
  std::vector<PoolTask> tasks;
  for (size_t p = 0; p < statements.size(); ++p) {
    tasks.push_back([&, p](data::Connection& connection) {
      const bool worker = &connection != &cn;
      if (worker) connection.set_single_pass(true);
      try {
        parts[p] = read(connection, statements[p]);
        if (worker) connection.set_single_pass(false);
      } catch (const std::exception& error) {
        if (worker) connection.set_single_pass(false);
        failed[p] = error.what();
        if (failed[p].empty()) failed[p] = "a part of the pass over the vouchers failed";
      }
    });
  }
  pool.Run(tasks);
  for (const std::string& failure : failed) {
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  return parts;
}

// The pass over the vouchers on PostgreSQL, split by id over the pool's connections where it has
// more than one (IdRangeParts).
CensusFields PostgresCensusFields(data::Connection& cn, StatementPool* pool,
                                  const StatementWriter& writer,
                                  const std::vector<std::string>& days, const YearTables& tables) {
  const std::vector<std::string> wheres = IdRangeParts(cn, pool, tables);
  if (wheres.empty()) {
    return ReadCensusFields(
        cn, ReplacePlaceholders(PostgresCensusStatement(writer, days, std::string()), tables));
  }
  std::vector<std::string> statements;
  for (const std::string& where : wheres) {
    statements.push_back(ReplacePlaceholders(PostgresCensusStatement(writer, days, where), tables));
  }
  return JoinCensusFields(ReadParts<CensusFields>(cn, *pool, statements, ReadCensusFields));
}

// The censuses of parts of the vouchers joined into that of all: counts added, the least of the
// least ids and the greatest of the greatest, each class's likewise, the single vouchers listed.
// The parts hold disjoint sets of ids (IdRangeParts), so an id twice is twice in one part, whose
// pass refused it.
std::variant<VoucherCensus, Refusal> JoinCensuses(
    std::vector<std::variant<VoucherCensus, Refusal>> parts) {
  VoucherCensus all;
  for (auto& read : parts) {
    if (Refusal* refused = std::get_if<Refusal>(&read)) return *refused;
    const VoucherCensus& part = std::get<VoucherCensus>(read);
    if (part.count == 0) continue;
    all.least = all.count == 0 ? part.least : std::min(all.least, part.least);
    all.greatest = all.count == 0 ? part.greatest : std::max(all.greatest, part.greatest);
    all.count += part.count;
    for (const auto& [number, found] : part.classes) {
      const auto [joined, added] = all.classes.emplace(number, found);
      if (added) continue;
      joined->second.count += found.count;
      joined->second.least = std::min(joined->second.least, found.least);
      joined->second.greatest = std::max(joined->second.greatest, found.greatest);
    }
    all.singles.insert(all.singles.end(), part.singles.begin(), part.singles.end());
    if (all.singles.size() > kMostSingles) {
      return Refusal("voucher ids: too many vouchers to look at one by one");
    }
  }
  return all;
}

// The pass over the vouchers on SQLite: tallyweave_voucher_classes over all of them, or over
// each part of IdRangeParts at once on the pool's connections.
std::variant<VoucherCensus, Refusal> SqliteCensusOf(data::Connection& cn, StatementPool* pool,
                                                    const StatementWriter& writer,
                                                    const std::vector<std::string>& days,
                                                    const YearTables& tables) {
  const std::string id = VoucherColumn(schema::kVoucherId);
  const std::string head = "select tallyweave_voucher_classes(" + id + "," +
                           ClassExpression(writer, true, days) + ") from " +
                           schema::kVoucherPlaceholder;
  const std::vector<std::string> wheres = IdRangeParts(cn, pool, tables);
  if (wheres.empty()) return SqliteCensus(cn, ReplacePlaceholders(head, tables));
  std::vector<std::string> statements;
  for (const std::string& where : wheres) {
    statements.push_back(ReplacePlaceholders(head + where, tables));
  }
  return JoinCensuses(
      ReadParts<std::variant<VoucherCensus, Refusal>>(cn, *pool, statements, SqliteCensus));
}

// A condition's value read back: NULL and false do not pass; anything but a truth value fails.
std::optional<bool> TruthOf(const Variant& value) {
  if (value.is_null()) return false;
  if (value.kind() == Variant::Kind::kBool || value.is_integer()) return value.integer() != 0;
  return std::nullopt;
}

// The ids a statement's first column gives, as integers; nothing when one is not.
std::optional<std::set<int64_t>> IdsOf(data::Connection& cn, const std::string& sql) {
  std::set<int64_t> ids;
  data::Recordset rs;
  rs.Open(sql, cn);
  for (; !rs.Eof(); rs.MoveNext()) {
    const Variant id = rs.Fields(0);
    if (!id.is_integer()) return std::nullopt;
    ids.insert(id.integer());
  }
  rs.Close();
  return ids;
}

std::string IdList(const std::set<int64_t>& ids) {
  std::string list;
  for (const int64_t id : ids) {
    if (!list.empty()) list += ',';
    list += std::to_string(id);
  }
  return list;
}

}  // namespace

std::string VoucherBuckets::ThresholdsText() const {
  std::string text;
  for (const int64_t threshold : thresholds) {
    if (!text.empty()) text += ' ';
    text += std::to_string(threshold);
  }
  return text;
}

std::variant<VoucherBuckets, std::string> ClassifyVouchers(
    data::Connection& cn, const StatementWriter& writer, const VoucherQuestions& questions,
    const std::vector<data::CatalogColumn>& line_columns, StatementPool* pool) {
  const bool sqlite = cn.driver_name() == "sqlite";
  if (!sqlite && cn.driver_name() != "postgresql") return Refusal("a driver without the sums");
  std::vector<std::string> days = questions.days;
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  if (days.size() > kMostDays) return Refusal("the conditions compare with too many days");
  for (const std::string& day : days) {
    if (!IsIsoDay(day)) return Refusal("a day that is no yyyy-mm-dd: " + day);
  }
  if (std::optional<Refusal> refused = CheckCatalog(cn, questions.tables, line_columns)) {
    return *refused;
  }

  // The pass over the vouchers.
  const std::string id = VoucherColumn(schema::kVoucherId);
  std::variant<VoucherCensus, Refusal> read =
      sqlite ? SqliteCensusOf(cn, pool, writer, days, questions.tables)
             : PostgresCensus(PostgresCensusFields(cn, pool, writer, days, questions.tables),
                              LaterDays(days).size());
  if (const Refusal* refused = std::get_if<Refusal>(&read)) return *refused;
  const VoucherCensus& census = std::get<VoucherCensus>(read);

  // Every integer from the least id to the greatest is a voucher's id, once.
  if (census.count == 0) return Refusal("no vouchers");
  if (census.greatest == INT64_MAX ||
      static_cast<Wide>(census.greatest) - census.least + 1 != census.count) {
    return Refusal("the voucher ids leave gaps");
  }
  // The classes are ranges that no other class's range overlaps, holding besides their own only
  // single vouchers.
  const std::set<int64_t> singles(census.singles.begin(), census.singles.end());
  std::vector<std::pair<int64_t, int64_t>> ranges;  // least, class number
  for (const auto& [number, found] : census.classes) {
    const auto inside =
        std::distance(singles.lower_bound(found.least), singles.upper_bound(found.greatest));
    if (found.count >= 0 &&
        static_cast<Wide>(found.greatest) - found.least + 1 != found.count + inside) {
      return Refusal("a class of vouchers is no range of ids");
    }
    ranges.emplace_back(found.least, number);
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (census.classes.at(ranges[i - 1].second).greatest >= ranges[i].first) {
      return Refusal("the ranges of two classes of vouchers overlap");
    }
  }
  const auto class_of = [&](int64_t voucher) -> std::optional<int64_t> {
    auto after = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(voucher, INT64_MAX));
    if (after == ranges.begin()) return std::nullopt;
    --after;
    if (voucher > census.classes.at(after->second).greatest) return std::nullopt;
    return after->second;
  };

  // The conditions, evaluated by the database on one voucher of each class and on every single
  // voucher.
  std::set<int64_t> asked(singles.begin(), singles.end());
  for (const auto& [number, found] : census.classes) asked.insert(found.first);
  std::string conditions_sql = "select " + id;
  for (const std::string& condition : questions.conditions)
    conditions_sql += ",(" + condition + ")";
  conditions_sql += std::string(" from ") + schema::kVoucherPlaceholder + " where " + id + " in (" +
                    IdList(asked) + ")";
  conditions_sql = ReplacePlaceholders(std::move(conditions_sql), questions.tables);
  std::map<int64_t, std::vector<bool>> passes_of;
  {
    data::Recordset rs;
    rs.Open(conditions_sql, cn);
    for (; !rs.Eof(); rs.MoveNext()) {
      const Variant voucher = rs.Fields(0);
      if (!voucher.is_integer() || asked.count(voucher.integer()) == 0) {
        return Refusal("the conditions read back another voucher");
      }
      std::vector<bool> passes;
      for (size_t c = 0; c < questions.conditions.size(); ++c) {
        const std::optional<bool> truth = TruthOf(rs.Fields(static_cast<int>(c) + 1));
        if (!truth) return Refusal("a condition that is no truth value");
        passes.push_back(*truth);
      }
      if (!passes_of.emplace(voucher.integer(), std::move(passes)).second) {
        return Refusal("a voucher read back twice");
      }
    }
    rs.Close();
  }
  if (passes_of.size() != asked.size()) return Refusal("a voucher not read back");

  // The vouchers each carry-down exclusion leaves out.
  std::vector<std::set<int64_t>> left_out;
  std::set<int64_t> points(singles.begin(), singles.end());
  for (const std::string& to_code : questions.to_codes) {
    std::optional<std::set<int64_t>> ids =
        IdsOf(cn, ReplacePlaceholders(writer.CarryDownVouchers(to_code), questions.tables));
    if (!ids) return Refusal("a carry-down exclusion gave an id that is no integer");
    if (ids->size() > kMostSingles) return Refusal("a carry-down exclusion leaves out too many");
    for (const int64_t voucher : *ids) {
      if (voucher < census.least || voucher > census.greatest) {
        return Refusal("a carry-down exclusion gave an id of no voucher");
      }
      points.insert(voucher);
    }
    left_out.push_back(std::move(*ids));
  }

  // The buckets: the classes' ranges, with every single and left-out voucher a bucket of its own.
  std::set<int64_t> cuts = {census.least, census.greatest + 1};
  for (const auto& [number, found] : census.classes) {
    cuts.insert(found.least);
    cuts.insert(found.greatest + 1);
  }
  for (const int64_t point : points) {
    cuts.insert(point);
    cuts.insert(point + 1);
  }
  VoucherBuckets buckets;
  buckets.thresholds.assign(cuts.begin(), cuts.end());
  for (size_t b = 0; b + 1 < buckets.thresholds.size(); ++b) {
    const int64_t first = buckets.thresholds[b];
    const int64_t last = buckets.thresholds[b + 1] - 1;
    std::vector<bool> passes;
    if (singles.count(first) != 0) {
      passes = passes_of.at(first);
    } else {
      const std::optional<int64_t> number = class_of(first);
      if (!number || class_of(last) != number) return Refusal("ids of no class");
      passes = passes_of.at(census.classes.at(*number).first);
    }
    std::vector<bool> out;
    for (const std::set<int64_t>& ids : left_out) {
      out.push_back(first == last && ids.count(first) != 0);
    }
    buckets.passes.push_back(std::move(passes));
    buckets.left_out.push_back(std::move(out));
  }
  return buckets;
}

}  // namespace tallyweave::engine
