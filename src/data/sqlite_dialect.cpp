// The adaptation of the library's statements for SQLite (see sqlite_dialect.h).
#include "data/sqlite_dialect.h"

#include <optional>
#include <string>
#include <string_view>

#include "data/sqlite_exact_sum.h"
#include "data/statement_text.h"
#include "support/text.h"

namespace tallyweave::data {

namespace {

// Whether the text can hold a form that is adapted: a "#" or the letters of "sum". A statement
// without either, most of the support statements, is copied without being read token by token.
bool MayNeedAdapting(std::string_view sql) {
  if (sql.find('#') != std::string_view::npos) return true;
  for (size_t at = sql.find_first_of("sS"); at != std::string_view::npos;
       at = sql.find_first_of("sS", at + 1)) {
    if (support::StartsWithAsciiNoCase(sql.substr(at), "sum")) return true;
  }
  return false;
}

// Whether the next token that is no blank and no comment is "(".
bool CallFollows(StatementScanner scanner) {
  while (!scanner.AtEnd()) {
    const Token token = scanner.Next();
    if (token.kind == TokenKind::kSpace || token.kind == TokenKind::kComment) continue;
    return token.kind == TokenKind::kOther && token.text == "(";
  }
  return false;
}

// Writes a date between "#" as 'yyyy-mm-dd', month and day in two digits.
void AppendQuotedDate(const HashDate& date, std::string& out) {
  const std::string_view year = date.date.substr(0, 4);
  const size_t second_dash = date.date.find('-', 5);
  const std::string_view month = date.date.substr(5, second_dash - 5);
  const std::string_view day = date.date.substr(second_dash + 1);
  out.append("'").append(year).append("-");
  if (month.size() == 1) out.push_back('0');
  out.append(month).append("-");
  if (day.size() == 1) out.push_back('0');
  out.append(day).append("'");
}

}  // namespace

// Copies the statement token by token as SQLite's lexer cuts it, rewriting the two forms.
std::string AdaptForSqlite(std::string_view sql) {
  if (!MayNeedAdapting(sql)) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  StatementScanner scanner(sql, SqlLexicon::kSqlite);
  char last_significant = '\0';
  while (!scanner.AtEnd()) {
    const std::string_view rest = scanner.rest();
    if (rest.front() == '#') {
      if (const std::optional<HashDate> date = MatchHashDate(rest)) {
        AppendQuotedDate(*date, out);
        last_significant = '\'';
        scanner.Skip(date->length);
        continue;
      }
    }
    const Token token = scanner.Next();
    if (token.kind == TokenKind::kWord && last_significant != '.' &&
        support::EqualsAsciiNoCase(token.text, "sum") && CallFollows(scanner)) {
      out.append(kExactSumName);
    } else {
      out.append(token.text);
    }
    if (token.kind != TokenKind::kSpace && token.kind != TokenKind::kComment) {
      last_significant = token.text.back();
    }
  }
  return out;
}

}  // namespace tallyweave::data
