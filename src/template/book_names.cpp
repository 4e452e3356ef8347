// Reading the names of books and the expressions over them.
#include "template/book_names.h"

#include <fmt/format.h>

#include "support/text.h"

namespace tallyweave::templates {
namespace {

// Spaces and tabs both count as blanks around a name, which is wider than support::kBlank, the
// space alone.
bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && IsBlankChar(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankChar(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string BookNameFault(std::string_view name) {
  if (name.empty()) return "a book's name is not empty";
  if (!support::IsValidUtf8(name)) return "a book's name is UTF-8 text";
  // The four refused characters are ASCII, and in the valid UTF-8 checked above an ASCII byte is
  // never part of a longer sequence, so a byte search cannot hit the middle of a Chinese
  // character.
  for (const char c : {'=', '+', '-', '"'}) {
    if (name.find(c) != std::string_view::npos) {
      return fmt::format("a book's name holds no \"{}\"", c);
    }
  }
  if (TrimSpacesAndTabs(name).size() != name.size()) {
    return "a book's name neither begins nor ends with a blank";
  }
  for (const char c : name) {
    // Without the cast, the bytes of Chinese text would be negative where char is signed and would
    // pass for control characters. A tab inside a name is allowed.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      return "a book's name holds no control character";
    }
  }
  return {};
}

std::optional<std::vector<BookTerm>> ParseBooks(std::string_view text, std::string* error) {
  std::vector<BookTerm> terms;
  bool subtract = false;
  size_t start = 0;
  // The loop runs one step past the last character so that the end of the text closes a name just
  // as an operator does: "A+B" closes A at 1 and B at 3.
  for (size_t i = 0;; ++i) {
    if (i < text.size() && text[i] != '+' && text[i] != '-') continue;
    const std::string_view name = TrimSpacesAndTabs(text.substr(start, i - start));
    if (name.empty()) {
      *error = terms.empty() && i >= text.size()
                   ? std::string("Books names at least one book")
                   : std::string("Books has an empty name beside \"+\" or \"-\"");
      return std::nullopt;
    }
    if (const std::string fault = BookNameFault(name); !fault.empty()) {
      *error = fmt::format("Books: \"{}\": {}", name, fault);
      return std::nullopt;
    }
    terms.push_back({std::string(name), subtract});
    if (i >= text.size()) break;
    // An operator signs the name after it, so "A-B" gives A added and B subtracted.
    subtract = text[i] == '-';
    start = i + 1;
  }
  return terms;
}

std::string BooksText(const std::vector<BookTerm>& terms) {
  std::string text;
  for (size_t i = 0; i < terms.size(); ++i) {
    // The first term's subtract has no place in the text; ParseBooks leaves it false there.
    if (i > 0) text += terms[i].subtract ? '-' : '+';
    text += terms[i].name;
  }
  return text;
}

}  // namespace tallyweave::templates
