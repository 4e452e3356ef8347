// Reading a statement's text the way a database's own lexer reads it, so that a driver that
// rewrites a form of the library's dialect (sqlite_dialect.h, postgres_dialect.h) touches only
// what lies outside literals, quoted names and comments.
//
// StatementScanner cuts a text into tokens by the lexical rules of one database:
//
//   both       '...' literals (a doubled quote inside), "..." quoted names (a doubled quote
//              inside), -- comments to the end of the line, /* */ comments
//   SQLite     `...` (a doubled backquote inside) and [...] (up to the first "]") quoted names;
//              block comments do not nest
//   PostgreSQL E'...' literals (a backslash hides the next character), $tag$...$tag$ literals
//              (the tag may be empty); block comments nest; "[" is an ordinary character
//
// An unterminated literal, quoted name or comment runs to the end of the text, as the database
// reads it. Everything else is a word (an unquoted name or keyword), a number, blanks, or one
// other character.
//
// The scanner holds a view of the text, which must outlive it. It is a plain value: each thread
// uses its own.
#ifndef TALLYWEAVE_DATA_STATEMENT_TEXT_H_
#define TALLYWEAVE_DATA_STATEMENT_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallyweave::data {

enum class SqlLexicon { kSqlite, kPostgres };

enum class TokenKind {
  kLiteral,     // a string literal, quotes (and an E prefix) included
  kQuotedName,  // a quoted identifier, quotes included
  kComment,     // a line or block comment
  kWord,        // an unquoted name or keyword
  kNumber,      // a run that starts with a digit: digits, letters, "_", "$" and "."
  kSpace,       // blanks, tabs, line breaks, form feeds
  kOther,       // any other single character
};

struct Token {
  TokenKind kind;
  std::string_view text;
};

class StatementScanner {
 public:
  StatementScanner(std::string_view sql, SqlLexicon lexicon) : sql_(sql), lexicon_(lexicon) {}

  bool AtEnd() const { return pos_ >= sql_.size(); }
  // The token at the current position; the position moves past it. Not to be called at the end.
  Token Next();
  // The text from the current position on.
  std::string_view rest() const { return sql_.substr(pos_); }
  // Moves the position `count` bytes on, for a caller that has read a form of its own from rest().
  void Skip(size_t count) { pos_ = count >= sql_.size() - pos_ ? sql_.size() : pos_ + count; }

 private:
  size_t QuotedEnd(size_t start, char quote, bool backslash_escapes) const;
  size_t BlockCommentEnd(size_t start) const;
  [[nodiscard]] std::optional<size_t> DollarQuotedEnd(size_t start) const;

  std::string_view sql_;
  SqlLexicon lexicon_;
  size_t pos_ = 0;
};

// A date literal between "#" at the start of `text`: "#", four digits, "-", one or two digits,
// "-", one or two digits, "#". `length` covers both "#"; `date` is the text between them.
struct HashDate {
  size_t length;
  std::string_view date;
};
[[nodiscard]] std::optional<HashDate> MatchHashDate(std::string_view text);

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_STATEMENT_TEXT_H_
