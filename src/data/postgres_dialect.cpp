// The adaptation of the library's statements for PostgreSQL (see postgres_dialect.h).
#include "data/postgres_dialect.h"

#include <optional>
#include <string>
#include <string_view>

#include "data/statement_text.h"
#include "support/text.h"

namespace tallyweave::data {

namespace {

// Walks the statement once, token by token as PostgreSQL's lexer cuts it (statement_text.h),
// copying it to `out` and rewriting the two dialect forms. Literals, quoted names and comments
// are copied whole.
class Adapter {
 public:
  explicit Adapter(std::string_view sql) : scanner_(sql, SqlLexicon::kPostgres) {
    out_.reserve(sql.size() + 16);
  }

  // Produces the adapted statement.
  std::string Run() {
    while (!scanner_.AtEnd()) {
      const std::string_view rest = scanner_.rest();
      if (rest.front() == '[' && BracketedName(rest)) continue;
      if (rest.front() == '#' && QuotedHashDate(rest)) continue;
      out_.append(scanner_.Next().text);
    }
    return std::move(out_);
  }

 private:
  // [Name] becomes "name"; a "[" without its "]" is left to the scanner as it is.
  bool BracketedName(std::string_view rest) {
    std::string name;
    size_t at = 1;
    bool closed = false;
    while (at < rest.size()) {
      if (rest[at] == ']') {
        if (at + 1 < rest.size() && rest[at + 1] == ']') {
          name.push_back(']');
          at += 2;
          continue;
        }
        closed = true;
        break;
      }
      name.push_back(rest[at++]);
    }
    if (!closed) return false;
    out_.push_back('"');
    for (const char c : name) {
      if (c == '"') out_.push_back('"');
      out_.push_back(support::AsciiLower(c));
    }
    out_.push_back('"');
    scanner_.Skip(at + 1);
    return true;
  }

  // #yyyy-m-d# becomes 'yyyy-m-d'; any other "#" (an operator in PostgreSQL) stays.
  bool QuotedHashDate(std::string_view rest) {
    const std::optional<HashDate> date = MatchHashDate(rest);
    if (!date) return false;
    out_.append("'").append(date->date).append("'");
    scanner_.Skip(date->length);
    return true;
  }

  StatementScanner scanner_;
  std::string out_;
};

}  // namespace

std::string AdaptForPostgres(std::string_view sql) { return Adapter(sql).Run(); }

}  // namespace tallyweave::data
