// The scaffolding that the two readers of a formula's text share (the figure call in
// figure_call.cpp, the cell arithmetic in expression.cpp): a byte position in the text, blanks
// skipped, quoted runs read with their quote doubled inside, and the one fault of a failed read
// kept with its place, which messages give in characters counted from 1.
//
// A scanner reads one text; it is made, used and dropped by one reader on one thread.
#ifndef TALLYWEAVE_TEMPLATE_FORMULA_SCANNER_H_
#define TALLYWEAVE_TEMPLATE_FORMULA_SCANNER_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/text.h"

namespace tallyweave::templates {

// Past a quoted run of `text` from the quote at `at` (a doubled quote stays inside): one past its
// closing quote, or npos when it is not closed.
inline size_t QuotedRunEnd(std::string_view text, size_t at) {
  const char quote = text[at];
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != quote) continue;
    if (i + 1 < text.size() && text[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

// The blanks between the parts of cell arithmetic: " ", "\t", "\r" and "\n".
inline bool IsFormulaBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The position after the blanks of `text` from `at`.
inline size_t SkipFormulaBlanks(std::string_view text, size_t at) {
  while (at < text.size() && IsFormulaBlank(text[at])) ++at;
  return at;
}

// `text` without blanks at its ends.
inline std::string_view TrimFormulaBlanks(std::string_view text) {
  const size_t begin = SkipFormulaBlanks(text, 0);
  size_t end = text.size();
  while (end > begin && IsFormulaBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

class FormulaScanner {
 public:
  // Which characters count as blanks between the parts of a formula.
  enum class Blanks {
    kSpacesAndTabs,  // a figure call: " " and "\t"
    kWhiteSpace,     // arithmetic: " ", "\t", "\r" and "\n"
  };

  FormulaScanner(std::string_view text, Blanks blanks) : text_(text), blanks_(blanks) {}

  // The fault of the last failed read: "<message> at character <N>".
  std::string Fault() const { return message_ + " at character " + std::to_string(FaultColumn()); }
  size_t FaultColumn() const { return Column(fault_); }
  size_t fault() const { return fault_; }
  const std::string& fault_message() const { return message_; }

 protected:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  bool IsBlank(char c) const {
    return c == ' ' || c == '\t' || (blanks_ == Blanks::kWhiteSpace && (c == '\r' || c == '\n'));
  }
  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }
  // Ends a read with `message` placed at byte `at`; false, for the caller to return.
  bool Fail(size_t at, std::string message) {
    fault_ = at;
    message_ = std::move(message);
    return false;
  }
  // Reads a run in `quote`s from the quote at the position, a doubled quote standing for one,
  // into `*out`; a run that is not closed fails with `unclosed` at its opening quote.
  bool Quoted(char quote, std::string* out, std::string_view unclosed) {
    const size_t start = pos_++;
    out->clear();
    for (;;) {
      if (pos_ >= text_.size()) return Fail(start, std::string(unclosed));
      const char c = text_[pos_++];
      if (c != quote) {
        out->push_back(c);
      } else if (Peek() == quote) {
        out->push_back(quote);
        ++pos_;
      } else {
        return true;
      }
    }
  }
  // Past a quoted run from the quote at `at` (a doubled quote stays inside): where it ends, one
  // past its closing quote, or npos when it is not closed.
  size_t SkipQuoted(size_t at) const { return QuotedRunEnd(text_, at); }
  // The character position (from 1) of a byte offset.
  size_t Column(size_t offset) const {
    return support::CountCodePoints(text_.substr(0, std::min(offset, text_.size()))) + 1;
  }

  std::string_view text_;
  size_t pos_ = 0;

 private:
  Blanks blanks_;
  size_t fault_ = 0;
  std::string message_;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_FORMULA_SCANNER_H_
