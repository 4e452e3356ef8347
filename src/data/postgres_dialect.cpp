// The adaptation of the library's statements for PostgreSQL (see postgres_dialect.h).
#include "data/postgres_dialect.h"

#include <string>
#include <string_view>
#include <vector>

namespace tallyweave::data {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHighByte(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool IsIdentifierStart(char c) { return IsAsciiLetter(c) || c == '_' || IsHighByte(c); }
bool IsIdentifierPart(char c) { return IsIdentifierStart(c) || IsDigit(c) || c == '$'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Walks the statement once, copying it to `out` and rewriting the three dialect forms. Parentheses
// are tracked so that the one closing a year( gets the end of its replacement.
class Adapter {
 public:
  explicit Adapter(std::string_view sql) : sql_(sql) { out_.reserve(sql.size() + 16); }

  // Produces the adapted statement.
  std::string Run() {
    while (pos_ < sql_.size()) {
      const char c = sql_[pos_];
      const char next = pos_ + 1 < sql_.size() ? sql_[pos_ + 1] : '\0';
      if (c == '\'') {
        CopyQuoted('\'', false);
      } else if (c == '"') {
        CopyQuoted('"', false);
      } else if (c == '-' && next == '-') {
        CopyLineComment();
      } else if (c == '/' && next == '*') {
        CopyBlockComment();
      } else if (c == '$' && TryCopyDollarQuoted()) {
        // copied
      } else if (c == '[') {
        BracketedName();
      } else if (c == '#') {
        HashDate();
      } else if (IsIdentifierStart(c)) {
        Word();
      } else if (IsDigit(c)) {
        CopyWhile([](char d) { return IsIdentifierPart(d) || d == '.'; });
      } else if (c == '(') {
        parens_.push_back(false);
        Emit(c);
      } else if (c == ')') {
        CloseParen();
      } else {
        Emit(c);
      }
    }
    return std::move(out_);
  }

 private:
  void Emit(char c) {
    out_.push_back(c);
    if (!IsSpace(c)) last_significant_ = c;
    ++pos_;
  }

  template <typename Pred>
  void CopyWhile(Pred pred) {
    const size_t start = pos_;
    while (pos_ < sql_.size() && pred(sql_[pos_])) ++pos_;
    out_.append(sql_.substr(start, pos_ - start));
    last_significant_ = sql_[pos_ - 1];
  }

  // A literal or quoted identifier: up to the closing quote, a doubled quote standing for one.
  // With `backslash_escapes` (E'...') a backslash also hides the character after it.
  void CopyQuoted(char quote, bool backslash_escapes) {
    const size_t start = pos_++;
    while (pos_ < sql_.size()) {
      const char c = sql_[pos_];
      if (backslash_escapes && c == '\\') {
        pos_ += 2;
      } else if (c == quote) {
        if (pos_ + 1 < sql_.size() && sql_[pos_ + 1] == quote) {
          pos_ += 2;
        } else {
          ++pos_;
          break;
        }
      } else {
        ++pos_;
      }
    }
    if (pos_ > sql_.size()) pos_ = sql_.size();
    out_.append(sql_.substr(start, pos_ - start));
    last_significant_ = quote;
  }

  void CopyLineComment() {
    const size_t end = sql_.find('\n', pos_);
    const size_t stop = end == std::string_view::npos ? sql_.size() : end;
    out_.append(sql_.substr(pos_, stop - pos_));
    pos_ = stop;
  }

  // A block comment; PostgreSQL nests them.
  void CopyBlockComment() {
    const size_t start = pos_;
    pos_ += 2;
    int depth = 1;
    while (pos_ < sql_.size() && depth > 0) {
      if (sql_.compare(pos_, 2, "/*") == 0) {
        ++depth;
        pos_ += 2;
      } else if (sql_.compare(pos_, 2, "*/") == 0) {
        --depth;
        pos_ += 2;
      } else {
        ++pos_;
      }
    }
    if (pos_ > sql_.size()) pos_ = sql_.size();
    out_.append(sql_.substr(start, pos_ - start));
  }

  // $tag$...$tag$ (the tag may be empty). A "$" that opens no such quote is left to the caller.
  bool TryCopyDollarQuoted() {
    size_t end = pos_ + 1;
    if (end < sql_.size() && IsIdentifierStart(sql_[end])) {
      while (end < sql_.size() && IsIdentifierPart(sql_[end]) && sql_[end] != '$') ++end;
    }
    if (end >= sql_.size() || sql_[end] != '$') return false;
    const std::string_view tag = sql_.substr(pos_, end - pos_ + 1);
    const size_t close = sql_.find(tag, end + 1);
    const size_t stop = close == std::string_view::npos ? sql_.size() : close + tag.size();
    out_.append(sql_.substr(pos_, stop - pos_));
    pos_ = stop;
    last_significant_ = '$';
    return true;
  }

  // [Name] becomes "name"; a "[" without its "]" stays as it is.
  void BracketedName() {
    std::string name;
    size_t at = pos_ + 1;
    bool closed = false;
    while (at < sql_.size()) {
      if (sql_[at] == ']') {
        if (at + 1 < sql_.size() && sql_[at + 1] == ']') {
          name.push_back(']');
          at += 2;
          continue;
        }
        closed = true;
        break;
      }
      name.push_back(sql_[at++]);
    }
    if (!closed) {
      Emit('[');
      return;
    }
    out_.push_back('"');
    for (const char c : name) {
      if (c == '"') out_.push_back('"');
      out_.push_back(AsciiLower(c));
    }
    out_.push_back('"');
    last_significant_ = '"';
    pos_ = at + 1;
  }

  // #yyyy-m-d# becomes 'yyyy-m-d'; any other "#" (an operator in PostgreSQL) stays.
  void HashDate() {
    size_t at = pos_ + 1;
    const auto digits = [&](size_t min, size_t max) {
      size_t n = 0;
      while (at < sql_.size() && IsDigit(sql_[at]) && n < max) ++at, ++n;
      return n >= min;
    };
    const bool date = digits(4, 4) && at < sql_.size() && sql_[at++] == '-' && digits(1, 2) &&
                      at < sql_.size() && sql_[at++] == '-' && digits(1, 2) && at < sql_.size() &&
                      sql_[at] == '#';
    if (!date) {
      Emit('#');
      return;
    }
    out_.push_back('\'');
    out_.append(sql_.substr(pos_ + 1, at - pos_ - 1));
    out_.push_back('\'');
    last_significant_ = '\'';
    pos_ = at + 1;
  }

  // An unquoted word: year( starts the year of a date, E'...' is a literal with escapes, any
  // other word is copied.
  void Word() {
    const size_t start = pos_;
    while (pos_ < sql_.size() && IsIdentifierPart(sql_[pos_])) ++pos_;
    const std::string_view word = sql_.substr(start, pos_ - start);
    if ((word == "E" || word == "e") && pos_ < sql_.size() && sql_[pos_] == '\'') {
      out_.append(word);
      CopyQuoted('\'', true);
      return;
    }
    if (EqualsIgnoringAsciiCase(word, "year") && last_significant_ != '.') {
      size_t at = pos_;
      while (at < sql_.size() && IsSpace(sql_[at])) ++at;
      if (at < sql_.size() && sql_[at] == '(') {
        out_.append("cast(extract(year from ");
        parens_.push_back(true);
        last_significant_ = '(';
        pos_ = at + 1;
        return;
      }
    }
    out_.append(word);
    last_significant_ = word.back();
  }

  void CloseParen() {
    const bool year = !parens_.empty() && parens_.back();
    if (!parens_.empty()) parens_.pop_back();
    if (year) {
      out_.append(") as integer)");
      last_significant_ = ')';
      ++pos_;
    } else {
      Emit(')');
    }
  }

  std::string_view sql_;
  size_t pos_ = 0;
  std::string out_;
  char last_significant_ = '\0';
  std::vector<bool> parens_;  // one per open parenthesis: true when it opened a year(
};

}  // namespace

std::string AdaptForPostgres(std::string_view sql) { return Adapter(sql).Run(); }

}  // namespace tallyweave::data
