// The adaptation of the library's statements for PostgreSQL (see postgres_dialect.h).
#include "data/postgres_dialect.h"

#include <string>
#include <string_view>
#include <vector>

#include "data/statement_text.h"
#include "support/text.h"

namespace tallyweave::data {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Walks the statement once, token by token as PostgreSQL's lexer cuts it (statement_text.h),
// copying it to `out` and rewriting the three dialect forms. Literals, quoted names and comments
// are copied whole. Parentheses are tracked so that the one closing a year( gets the end of its
// replacement.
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
      const Token token = scanner_.Next();
      switch (token.kind) {
        case TokenKind::kWord:
          Word(token.text);
          break;
        case TokenKind::kOther:
          if (token.text == "(") {
            parens_.push_back(false);
            Emit(token.text);
          } else if (token.text == ")") {
            CloseParen();
          } else {
            Emit(token.text);
          }
          break;
        case TokenKind::kSpace:
        case TokenKind::kComment:
          out_.append(token.text);
          break;
        default:
          Emit(token.text);
          break;
      }
    }
    return std::move(out_);
  }

 private:
  // Copies a token that counts for what follows it (a "." before year is a qualified name).
  void Emit(std::string_view text) {
    out_.append(text);
    last_significant_ = text.back();
  }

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
    last_significant_ = '"';
    scanner_.Skip(at + 1);
    return true;
  }

  // #yyyy-m-d# becomes 'yyyy-m-d'; any other "#" (an operator in PostgreSQL) stays.
  bool QuotedHashDate(std::string_view rest) {
    const std::optional<HashDate> date = MatchHashDate(rest);
    if (!date) return false;
    out_.append("'").append(date->date).append("'");
    last_significant_ = '\'';
    scanner_.Skip(date->length);
    return true;
  }

  // An unquoted word: year( starts the year of a date, any other word is copied.
  void Word(std::string_view word) {
    if (support::EqualsAsciiNoCase(word, "year") && last_significant_ != '.') {
      const std::string_view rest = scanner_.rest();
      size_t at = 0;
      while (at < rest.size() && IsSpace(rest[at])) ++at;
      if (at < rest.size() && rest[at] == '(') {
        out_.append("cast(extract(year from ");
        parens_.push_back(true);
        last_significant_ = '(';
        scanner_.Skip(at + 1);
        return;
      }
    }
    Emit(word);
  }

  void CloseParen() {
    const bool year = !parens_.empty() && parens_.back();
    if (!parens_.empty()) parens_.pop_back();
    if (year) {
      out_.append(") as integer)");
      last_significant_ = ')';
    } else {
      Emit(")");
    }
  }

  StatementScanner scanner_;
  std::string out_;
  char last_significant_ = '\0';
  std::vector<bool> parens_;  // one per open parenthesis: true when it opened a year(
};

}  // namespace

std::string AdaptForPostgres(std::string_view sql) { return Adapter(sql).Run(); }

}  // namespace tallyweave::data
