// Statement texts read by a database's lexical rules (see statement_text.h).
#include "data/statement_text.h"

#include <string>
#include <string_view>

namespace tallyweave::data {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHighByte(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool IsIdentifierStart(char c) { return IsAsciiLetter(c) || c == '_' || IsHighByte(c); }
bool IsIdentifierPart(char c) { return IsIdentifierStart(c) || IsDigit(c) || c == '$'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// The end of a quoted run that opens at `start`: after the closing quote, a doubled quote
// standing for one; with `backslash_escapes` a backslash also hides the character after it.
size_t StatementScanner::QuotedEnd(size_t start, char quote, bool backslash_escapes) const {
  size_t at = start + 1;
  while (at < sql_.size()) {
    const char c = sql_[at];
    if (backslash_escapes && c == '\\') {
      at += 2;
    } else if (c == quote) {
      if (at + 1 < sql_.size() && sql_[at + 1] == quote) {
        at += 2;
      } else {
        return at + 1;
      }
    } else {
      ++at;
    }
  }
  return sql_.size();
}

// The end of the block comment that opens at `start`. PostgreSQL nests them; SQLite ends one at
// the first "*/".
size_t StatementScanner::BlockCommentEnd(size_t start) const {
  size_t at = start + 2;
  int depth = 1;
  while (at < sql_.size()) {
    if (sql_.compare(at, 2, "*/") == 0) {
      at += 2;
      if (--depth == 0) return at;
    } else if (lexicon_ == SqlLexicon::kPostgres && sql_.compare(at, 2, "/*") == 0) {
      ++depth;
      at += 2;
    } else {
      ++at;
    }
  }
  return sql_.size();
}

// The end of a $tag$...$tag$ literal that opens at `start`, or nothing when the "$" there opens
// none (a parameter such as $1).
std::optional<size_t> StatementScanner::DollarQuotedEnd(size_t start) const {
  size_t end = start + 1;
  if (end < sql_.size() && IsIdentifierStart(sql_[end])) {
    while (end < sql_.size() && IsIdentifierPart(sql_[end]) && sql_[end] != '$') ++end;
  }
  if (end >= sql_.size() || sql_[end] != '$') return std::nullopt;
  const std::string_view tag = sql_.substr(start, end - start + 1);
  const size_t close = sql_.find(tag, end + 1);
  return close == std::string_view::npos ? sql_.size() : close + tag.size();
}

// Takes the longest token at the position by the rules of the lexicon.
Token StatementScanner::Next() {
  const size_t start = pos_;
  const char c = sql_[start];
  const char next = start + 1 < sql_.size() ? sql_[start + 1] : '\0';
  const bool postgres = lexicon_ == SqlLexicon::kPostgres;
  TokenKind kind = TokenKind::kOther;
  size_t end = start + 1;
  if (c == '\'') {
    kind = TokenKind::kLiteral;
    end = QuotedEnd(start, '\'', false);
  } else if (c == '"' || (!postgres && c == '`')) {
    kind = TokenKind::kQuotedName;
    end = QuotedEnd(start, c, false);
  } else if (!postgres && c == '[') {
    kind = TokenKind::kQuotedName;
    const size_t close = sql_.find(']', start + 1);
    end = close == std::string_view::npos ? sql_.size() : close + 1;
  } else if (c == '-' && next == '-') {
    kind = TokenKind::kComment;
    const size_t line_end = sql_.find('\n', start);
    end = line_end == std::string_view::npos ? sql_.size() : line_end;
  } else if (c == '/' && next == '*') {
    kind = TokenKind::kComment;
    end = BlockCommentEnd(start);
  } else if (postgres && c == '$' && DollarQuotedEnd(start)) {
    kind = TokenKind::kLiteral;
    end = *DollarQuotedEnd(start);
  } else if (IsIdentifierStart(c)) {
    kind = TokenKind::kWord;
    while (end < sql_.size() && IsIdentifierPart(sql_[end])) ++end;
    if (postgres && end == start + 1 && (c == 'E' || c == 'e') && next == '\'') {
      kind = TokenKind::kLiteral;
      end = QuotedEnd(start + 1, '\'', true);
    }
  } else if (IsDigit(c)) {
    kind = TokenKind::kNumber;
    while (end < sql_.size() && (IsIdentifierPart(sql_[end]) || sql_[end] == '.')) ++end;
  } else if (IsSpace(c)) {
    kind = TokenKind::kSpace;
    while (end < sql_.size() && IsSpace(sql_[end])) ++end;
  }
  if (end > sql_.size()) end = sql_.size();
  pos_ = end;
  return Token{kind, sql_.substr(start, end - start)};
}

// Reads the fixed shape of a date between "#"; nothing else counts.
std::optional<HashDate> MatchHashDate(std::string_view text) {
  size_t at = 1;
  const auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (at < text.size() && IsDigit(text[at]) && n < max) ++at, ++n;
    return n >= min;
  };
  const bool date = !text.empty() && text[0] == '#' && digits(4, 4) && at < text.size() &&
                    text[at++] == '-' && digits(1, 2) && at < text.size() && text[at++] == '-' &&
                    digits(1, 2) && at < text.size() && text[at] == '#';
  if (!date) return std::nullopt;
  return HashDate{at + 1, text.substr(1, at - 1)};
}

}  // namespace tallyweave::data
