// The names of a group's books and the expressions over them that a figure call, a batch line or
// an HTTP request writes as Books: one name, or names joined by "+" and "-" ("总公司+华东子公司",
// "总公司-华南子公司"), read from left to right as the subject codes are.
//
// A name is the company's short name: any UTF-8 text without "=", "+", "-" or the double quote,
// not empty; the blanks (spaces and tabs) around a name are not part of it, so "总公司 +
// 华东子公司" names the same two books as "总公司+华东子公司".
#ifndef TALLYWEAVE_TEMPLATE_BOOK_NAMES_H_
#define TALLYWEAVE_TEMPLATE_BOOK_NAMES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyweave::templates {

// One name of a Books expression and whether its figure is subtracted.
struct BookTerm {
  std::string name;
  bool subtract = false;
};

// Why `name` cannot name a book ("a book's name holds no \"+\""), or empty when it can. The name
// is taken as it stands: blanks around it are refused as well.
std::string BookNameFault(std::string_view name);

// The terms of a Books expression, left to right; nothing, with the reason in `*error`, for an
// empty expression, an empty name ("总公司+", "+总公司") or a name that is no name.
std::optional<std::vector<BookTerm>> ParseBooks(std::string_view text, std::string* error);

// The expression of `terms` written without blanks: "总公司+华东子公司-华南子公司". Two
// expressions that name the same books in the same order are equal so written.
std::string BooksText(const std::vector<BookTerm>& terms);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_BOOK_NAMES_H_
