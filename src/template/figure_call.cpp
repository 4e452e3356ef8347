// The figure-call reader: a hand-written scanner over the call's text.
#include "template/figure_call.h"

#include <charconv>

#include <fmt/format.h>

#include "template/book_names.h"
#include "template/formula_scanner.h"
#include "template/request_fields.h"

namespace tallyweave::templates {
namespace {

// Letters, digits and "_" make a keyword's name.
bool IsKeywordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The reader of one figure call from its type's name (at the scanner's position) to the end of
// the scanner's text.
class FigureCallParser final : public FormulaScanner {
 public:
  // The text is kept whole and only the starting position moves, so that the positions of faults
  // count from the beginning of what the user typed and not from the figure type's name.
  FigureCallParser(std::string_view text, size_t begin)
      : FormulaScanner(text, Blanks::kSpacesAndTabs) {
    pos_ = begin;
  }

  // The call is built in a local and handed out only when Run succeeds, so a half-read call never
  // leaves the parser. After a failure the position and the reason stay in the parser, where
  // ParseFigureCall and ReadFigureCall pick them up.
  std::optional<FigureCall> Parse() {
    FigureCall call;
    if (!Run(call)) return std::nullopt;
    return call;
  }

 private:
  bool Run(FigureCall& call) {
    SkipBlanks();
    const size_t name_start = pos_;
    // The name runs to the first "(" or blank, whatever its bytes are, so a Chinese name and a
    // type's number are read alike, and ParseReportDataType decides whether it is one. In `期末
    // ("1001")` the blank ends the name and is skipped before "(" is asked for.
    while (pos_ < text_.size() && text_[pos_] != '(' && text_[pos_] != ' ' && text_[pos_] != '\t') {
      ++pos_;
    }
    const std::string_view name = text_.substr(name_start, pos_ - name_start);
    if (name.empty()) return Fail(name_start, "expected a figure type such as 期末");
    const std::optional<ReportDataType> type = ParseReportDataType(name);
    if (!type) return Fail(name_start, fmt::format("unknown figure type \"{}\"", name));
    call.request.rdt = *type;
    SkipBlanks();
    if (!Take('(')) return Fail(pos_, fmt::format("expected \"(\" after {}", name));
    SkipBlanks();
    if (Peek() != '"') return Fail(pos_, "expected the subject code as a quoted text");
    if (!Quoted('"', &call.request.Sid, "unterminated quoted text")) return false;
    // A comma must be followed by an argument: `("1001")` leaves the loop at once, while
    // `("1001",)` enters Keyword at ")" and fails there with "expected an argument name".
    for (;;) {
      SkipBlanks();
      if (Take(')')) break;
      if (!Take(',')) return Fail(pos_, "expected \",\" or \")\"");
      SkipBlanks();
      if (!Keyword(call)) return false;
    }
    SkipBlanks();
    // The call must fill the text up to its end, blanks aside. That is why ReadFigureCall cuts the
    // text behind the call before parsing: in a longer formula the next operator would fail here.
    if (!AtEnd()) return Fail(pos_, "unexpected text after \")\"");
    return true;
  }

  // One keyword argument: its name, "=" and its value.
  bool Keyword(FigureCall& call) {
    const size_t arg_start = pos_;
    while (pos_ < text_.size() && IsKeywordChar(text_[pos_])) ++pos_;
    const std::string_view arg = text_.substr(arg_start, pos_ - arg_start);
    if (arg.empty()) return Fail(arg_start, "expected an argument name");
    // Books has to be caught before the lookup: it is no request field, fills FigureCall::books
    // and has no bit in `named`.
    if (arg == "Books") return BooksArgument(call, arg_start);
    const RequestField* field = FindRequestField(arg);
    if (field == nullptr) return Fail(arg_start, fmt::format("unknown argument \"{}\"", arg));
    if (field->kind == FieldKind::kType) {
      return Fail(arg_start, "rdt is given by the figure type before \"(\"");
    }
    if (arg == "Sid") return Fail(arg_start, "Sid is given as the first argument");
    // The field's index is its bit number, the numbering by which FillDefaults::Apply walks the
    // fields; index 3, for instance, gives the bit 8. A second mention is refused even when it
    // repeats the same value.
    const FieldSet bit = static_cast<FieldSet>(1u << RequestFieldIndex(*field));
    if ((call.named & bit) != 0) return Fail(arg_start, fmt::format("{} is given twice", arg));
    SkipBlanks();
    if (!Take('=')) return Fail(pos_, fmt::format("expected \"=\" after {}", arg));
    SkipBlanks();
    // The bit is set only once the value has been read, since a set bit keeps the fill's default
    // from replacing the field.
    if (!Value(*field, call.request)) return false;
    call.named = static_cast<FieldSet>(call.named | bit);
    return true;
  }

  // Books="总公司+华东子公司": the books the figure is read from, kept as BooksText writes them.
  bool BooksArgument(FigureCall& call, size_t arg_start) {
    if (!call.books.empty()) return Fail(arg_start, "Books is given twice");
    SkipBlanks();
    if (!Take('=')) return Fail(pos_, "expected \"=\" after Books");
    SkipBlanks();
    const size_t start = pos_;
    if (Peek() != '"') return Fail(start, "Books takes book names in double quotes");
    std::string text;
    if (!Quoted('"', &text, "unterminated quoted text")) return false;
    std::string error;
    const std::optional<std::vector<BookTerm>> terms = ParseBooks(text, &error);
    // A fault inside the book names is reported at the opening quote, because ParseBooks sees only
    // the unquoted text and its offsets would not match the formula's.
    if (!terms) return Fail(start, error);
    call.books = BooksText(*terms);
    return true;
  }

  // Reads the value that the field's kind calls for and writes it straight into `request` through
  // the field's accessor. A number or a word that does not fit is reported at its first character,
  // with the kind that was expected.
  bool Value(const RequestField& field, ReportRequest& request) {
    const size_t start = pos_;
    const std::string expected = fmt::format("{} takes {}", field.name, DescribeKind(field.kind));
    switch (field.kind) {
      case FieldKind::kText:
        if (Peek() != '"') return Fail(start, expected + " in double quotes");
        return Quoted('"', field.text(request), "unterminated quoted text");
      case FieldKind::kInt16: {
        size_t end = pos_;
        if (end < text_.size() && (text_[end] == '-' || text_[end] == '+')) ++end;
        while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
        std::string_view digits = text_.substr(pos_, end - pos_);
        // std::from_chars takes a leading "-" but no "+", so the plus is dropped first: "+3" is
        // converted as "3". Only one sign was scanned, so "+-3" leaves no digits and is refused.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        int16_t value = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The number must be followed by a separator, a blank or the end. For `M1=1.5` the scan
        // stops at "." with a valid 1; without this test the fault would be a missing comma behind
        // the 1 instead of a wrong value for M1.
        const bool ends_well = end >= text_.size() || text_[end] == ',' || text_[end] == ')' ||
                               text_[end] == ' ' || text_[end] == '\t';
        // A number outside the 16-bit range, such as 40000, comes back as an error code and is
        // refused, never wrapped. Whether a month lies in 1 to 12 is not tested here.
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
            !ends_well) {
          return Fail(start, expected);
        }
        *field.int16(request) = value;
        pos_ = end;
        return true;
      }
      case FieldKind::kBool: {
        // The whole word is taken before comparing, so "true1" is refused and not read as "true"
        // with something left over. Only the three spellings of each value count; "tRUE" does not.
        size_t end = pos_;
        while (end < text_.size() && IsKeywordChar(text_[end])) ++end;
        const std::string_view word = text_.substr(pos_, end - pos_);
        if (word == "true" || word == "TRUE" || word == "True") {
          *field.flag(request) = true;
        } else if (word == "false" || word == "FALSE" || word == "False") {
          *field.flag(request) = false;
        } else {
          return Fail(start, expected);
        }
        pos_ = end;
        return true;
      }
      // Keyword refuses a field of this kind before it calls Value; the case keeps the switch
      // complete and ends in the general failure.
      case FieldKind::kType:
        break;
    }
    return Fail(start, expected);
  }
};

}  // namespace

std::optional<FigureCall> ParseFigureCall(std::string_view cell, std::string* error,
                                          size_t* fault_column) {
  if (!IsFormula(cell)) {
    if (error) *error = "a formula begins with \"=\" at character 1";
    if (fault_column) *fault_column = 1;
    return std::nullopt;
  }
  // Starts behind the "=", which still counts as character 1 in the reported column.
  FigureCallParser parser(cell, 1);
  std::optional<FigureCall> call = parser.Parse();
  if (!call) {
    if (error) *error = parser.Fault();
    if (fault_column) *fault_column = parser.FaultColumn();
  }
  return call;
}

std::optional<FigureCall> ReadFigureCall(std::string_view text, size_t begin, size_t end,
                                         size_t* fault, std::string* error) {
  // Cuts the text only at its end. The front stays, so the fault is a byte offset in `text` itself
  // and the caller can use it without adding `begin`. Both `fault` and `error` are written
  // unconditionally on failure, so neither may be null, unlike the pointers of ParseFigureCall.
  FigureCallParser parser(text.substr(0, end), begin);
  std::optional<FigureCall> call = parser.Parse();
  if (!call) {
    *fault = parser.fault();
    *error = parser.fault_message();
  }
  return call;
}

}  // namespace tallyweave::templates
