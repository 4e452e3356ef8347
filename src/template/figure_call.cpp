// The template formula parser: a hand-written scanner over the cell's text.
#include "template/figure_call.h"

#include <charconv>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "support/text.h"
#include "template/request_fields.h"

namespace tallyweave::templates {
namespace {

class FormulaParser {
 public:
  explicit FormulaParser(std::string_view text) : text_(text) {}

  std::optional<Formula> Parse(std::string* error, size_t* fault_column) {
    Formula formula;
    if (!Run(formula)) {
      if (error) *error = fmt::format("{} at character {}", message_, Column(fault_));
      if (fault_column) *fault_column = Column(fault_);
      return std::nullopt;
    }
    return formula;
  }

 private:
  bool Run(Formula& formula) {
    pos_ = 1;  // past "="
    SkipBlanks();
    const size_t name_start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '(' && text_[pos_] != ' ' && text_[pos_] != '\t') {
      ++pos_;
    }
    const std::string_view name = text_.substr(name_start, pos_ - name_start);
    if (name.empty()) return Fail(name_start, "expected a figure type such as 期末");
    const std::optional<ReportDataType> type = ParseReportDataType(name);
    if (!type) return Fail(name_start, fmt::format("unknown figure type \"{}\"", name));
    formula.request.rdt = *type;
    SkipBlanks();
    if (!Take('(')) return Fail(pos_, fmt::format("expected \"(\" after {}", name));
    SkipBlanks();
    if (Peek() != '"') return Fail(pos_, "expected the subject code as a quoted text");
    if (!QuotedText(&formula.request.Sid)) return false;
    std::set<std::string_view> named;
    for (;;) {
      SkipBlanks();
      if (Take(')')) break;
      if (!Take(',')) return Fail(pos_, "expected \",\" or \")\"");
      SkipBlanks();
      const size_t arg_start = pos_;
      while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
      const std::string_view arg = text_.substr(arg_start, pos_ - arg_start);
      if (arg.empty()) return Fail(arg_start, "expected an argument name");
      const RequestField* field = FindRequestField(arg);
      if (field == nullptr) return Fail(arg_start, fmt::format("unknown argument \"{}\"", arg));
      if (field->kind == FieldKind::kType) {
        return Fail(arg_start, "rdt is given by the figure type before \"(\"");
      }
      if (arg == "Sid") return Fail(arg_start, "Sid is given as the first argument");
      if (!named.insert(arg).second) return Fail(arg_start, fmt::format("{} is given twice", arg));
      SkipBlanks();
      if (!Take('=')) return Fail(pos_, fmt::format("expected \"=\" after {}", arg));
      SkipBlanks();
      if (!Value(*field, formula)) return false;
      if (arg == "M1") formula.has_M1 = true;
      if (arg == "M2") formula.has_M2 = true;
    }
    SkipBlanks();
    if (pos_ != text_.size()) return Fail(pos_, "unexpected text after \")\"");
    return true;
  }

  bool Value(const RequestField& field, Formula& formula) {
    const size_t start = pos_;
    const std::string expected = fmt::format("{} takes {}", field.name, DescribeKind(field.kind));
    switch (field.kind) {
      case FieldKind::kText:
        if (Peek() != '"') return Fail(start, expected + " in double quotes");
        return QuotedText(field.text(formula.request));
      case FieldKind::kInt16: {
        size_t end = pos_;
        if (end < text_.size() && (text_[end] == '-' || text_[end] == '+')) ++end;
        while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
        std::string_view digits = text_.substr(pos_, end - pos_);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        int16_t value = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        const bool ends_well = end >= text_.size() || text_[end] == ',' || text_[end] == ')' ||
                               text_[end] == ' ' || text_[end] == '\t';
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
            !ends_well) {
          return Fail(start, expected);
        }
        *field.int16(formula.request) = value;
        pos_ = end;
        return true;
      }
      case FieldKind::kBool: {
        size_t end = pos_;
        while (end < text_.size() && IsNameChar(text_[end])) ++end;
        const std::string_view word = text_.substr(pos_, end - pos_);
        if (word == "true" || word == "TRUE" || word == "True") {
          *field.flag(formula.request) = true;
        } else if (word == "false" || word == "FALSE" || word == "False") {
          *field.flag(formula.request) = false;
        } else {
          return Fail(start, expected);
        }
        pos_ = end;
        return true;
      }
      case FieldKind::kType:
        break;
    }
    return Fail(start, expected);
  }

  // Reads "..." with "" standing for one quote.
  bool QuotedText(std::string* out) {
    const size_t start = pos_;
    ++pos_;
    out->clear();
    for (;;) {
      if (pos_ >= text_.size()) return Fail(start, "unterminated quoted text");
      const char c = text_[pos_++];
      if (c != '"') {
        out->push_back(c);
        continue;
      }
      if (Peek() == '"') {
        out->push_back('"');
        ++pos_;
        continue;
      }
      return true;
    }
  }

  static bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool Fail(size_t at, std::string message) {
    fault_ = at;
    message_ = std::move(message);
    return false;
  }
  // The character position (from 1) of a byte offset.
  size_t Column(size_t offset) const {
    return support::CountCodePoints(text_.substr(0, std::min(offset, text_.size()))) + 1;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t fault_ = 0;
  std::string message_;
};

}  // namespace

std::optional<Formula> ParseFormula(std::string_view cell, std::string* error,
                                    size_t* fault_column) {
  if (!IsFormula(cell)) {
    if (error) *error = "a formula begins with \"=\" at character 1";
    if (fault_column) *fault_column = 1;
    return std::nullopt;
  }
  return FormulaParser(cell).Parse(error, fault_column);
}

namespace {

// The text arguments a formula may name, by number.
constexpr std::string ReportRequest::*kTextFields[] = {
    &ReportRequest::Sid,   &ReportRequest::Project, &ReportRequest::Department,
    &ReportRequest::Goods, &ReportRequest::Company, &ReportRequest::ForeignCur,
    &ReportRequest::Dx1,   &ReportRequest::Dx2,
};

enum Flag : uint8_t {
  kHasM1 = 1,
  kHasM2 = 2,
  kQuantity = 4,
  kIgnoreAcl = 8,
  kFCur2Rmb = 16,
};

}  // namespace

// Keeps only the texts that are not empty (an empty text is the default), each as its field's
// number, its length in seven-bit groups and its bytes; then looks for an equal entry, and drops
// the new one when there is.
size_t FormulaTable::Add(const Formula& formula) {
  const ReportRequest& r = formula.request;
  Entry entry;
  entry.texts = texts_.size();
  entry.rdt = static_cast<int32_t>(r.rdt);
  entry.M1 = r.M1;
  entry.M2 = r.M2;
  entry.YY = r.YY;
  entry.flags =
      static_cast<uint8_t>((formula.has_M1 ? kHasM1 : 0) | (formula.has_M2 ? kHasM2 : 0) |
                           (r.isQuantity ? kQuantity : 0) | (r.isIgnoreACL ? kIgnoreAcl : 0) |
                           (r.isFCur2RMB ? kFCur2Rmb : 0));
  for (size_t field = 0; field < std::size(kTextFields); ++field) {
    const std::string& text = r.*kTextFields[field];
    if (text.empty()) continue;
    texts_.push_back(static_cast<char>(field));
    for (size_t length = text.size();; length >>= 7) {
      const auto group = static_cast<uint8_t>(length & 0x7F);
      if (length < 0x80) {
        texts_.push_back(static_cast<char>(group));
        break;
      }
      texts_.push_back(static_cast<char>(group | 0x80));
    }
    texts_ += text;
    ++entry.text_count;
  }
  entry.texts_size = static_cast<uint32_t>(texts_.size() - entry.texts);
  const std::string_view texts = std::string_view(texts_).substr(entry.texts);
  if (slots_.empty()) slots_.assign(16, 0);
  const size_t mask = slots_.size() - 1;
  for (size_t slot = Hash(entry, texts) & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == 0) {
      entries_.push_back(entry);
      slots_[slot] = static_cast<uint32_t>(entries_.size());
      if (entries_.size() * 2 > slots_.size()) Grow();
      return entries_.size() - 1;
    }
    const size_t index = slots_[slot] - 1;
    if (Same(entries_[index], entry, texts)) {
      texts_.resize(entry.texts);
      return index;
    }
  }
}

std::string_view FormulaTable::TextsOf(size_t index) const {
  return std::string_view(texts_).substr(entries_[index].texts, entries_[index].texts_size);
}

size_t FormulaTable::Hash(const Entry& entry, std::string_view texts) const {
  size_t h = std::hash<std::string_view>()(texts);
  for (const uint64_t part :
       {uint64_t(uint32_t(entry.rdt)), uint64_t(uint16_t(entry.M1)), uint64_t(uint16_t(entry.M2)),
        uint64_t(uint16_t(entry.YY)), uint64_t(entry.flags), uint64_t(entry.text_count)}) {
    h = (h ^ part) * 0x100000001B3ull;
  }
  return h ^ (h >> 29);
}

bool FormulaTable::Same(const Entry& a, const Entry& b, std::string_view b_texts) const {
  const size_t index = static_cast<size_t>(&a - entries_.data());
  return a.rdt == b.rdt && a.M1 == b.M1 && a.M2 == b.M2 && a.YY == b.YY && a.flags == b.flags &&
         a.text_count == b.text_count && TextsOf(index) == b_texts;
}

// Doubles the index and places every entry anew.
void FormulaTable::Grow() {
  slots_.assign(slots_.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t slot = Hash(entries_[i], TextsOf(i)) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

// Rebuilds the formula from its entry and its texts.
Formula FormulaTable::Get(size_t index) const {
  const Entry& entry = entries_[index];
  Formula formula;
  ReportRequest& r = formula.request;
  r.rdt = static_cast<ReportDataType>(entry.rdt);
  r.M1 = entry.M1;
  r.M2 = entry.M2;
  r.YY = entry.YY;
  formula.has_M1 = (entry.flags & kHasM1) != 0;
  formula.has_M2 = (entry.flags & kHasM2) != 0;
  r.isQuantity = (entry.flags & kQuantity) != 0;
  r.isIgnoreACL = (entry.flags & kIgnoreAcl) != 0;
  r.isFCur2RMB = (entry.flags & kFCur2Rmb) != 0;
  size_t at = entry.texts;
  for (uint8_t n = 0; n < entry.text_count; ++n) {
    const auto field = static_cast<size_t>(static_cast<uint8_t>(texts_[at++]));
    size_t length = 0;
    for (int shift = 0;; shift += 7) {
      const auto group = static_cast<uint8_t>(texts_[at++]);
      length |= static_cast<size_t>(group & 0x7F) << shift;
      if ((group & 0x80) == 0) break;
    }
    r.*kTextFields[field] = texts_.substr(at, length);
    at += length;
  }
  return formula;
}

}  // namespace tallyweave::templates
