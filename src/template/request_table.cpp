// The compact table of a template's distinct figure calls.
#include "template/request_table.h"

#include <functional>
#include <iterator>

namespace tallyweave::templates {

namespace {

// The text arguments a call may name, by number.
constexpr std::string ReportRequest::*kTextFields[] = {
    &ReportRequest::Sid,   &ReportRequest::Project, &ReportRequest::Department,
    &ReportRequest::Goods, &ReportRequest::Company, &ReportRequest::ForeignCur,
    &ReportRequest::Dx1,   &ReportRequest::Dx2,
};

// The number a call's Books text is kept under, after the request's texts.
constexpr size_t kBooksText = std::size(kTextFields);

enum Flag : uint8_t {
  kQuantity = 1,
  kIgnoreAcl = 2,
  kFCur2Rmb = 4,
};

}  // namespace

void RequestTable::AppendText(size_t field, std::string_view text) {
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
}

// Keeps only the texts that are not empty (an empty text is the default), each as its field's
// number, its length in seven-bit groups and its bytes; then looks for an equal entry, and drops
// the new one when there is.
size_t RequestTable::Add(const FigureCall& call) {
  const ReportRequest& r = call.request;
  Entry entry;
  entry.texts = texts_.size();
  entry.rdt = static_cast<int32_t>(r.rdt);
  entry.M1 = r.M1;
  entry.M2 = r.M2;
  entry.YY = r.YY;
  entry.named = call.named;
  entry.flags =
      static_cast<uint8_t>((r.isQuantity ? kQuantity : 0) | (r.isIgnoreACL ? kIgnoreAcl : 0) |
                           (r.isFCur2RMB ? kFCur2Rmb : 0));
  for (size_t field = 0; field < std::size(kTextFields); ++field) {
    const std::string& text = r.*kTextFields[field];
    if (text.empty()) continue;
    AppendText(field, text);
    ++entry.text_count;
  }
  if (!call.books.empty()) {
    AppendText(kBooksText, call.books);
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

std::string_view RequestTable::TextsOf(size_t index) const {
  return std::string_view(texts_).substr(entries_[index].texts, entries_[index].texts_size);
}

size_t RequestTable::Hash(const Entry& entry, std::string_view texts) const {
  size_t h = std::hash<std::string_view>()(texts);
  for (const uint64_t part :
       {uint64_t(uint32_t(entry.rdt)), uint64_t(uint16_t(entry.M1)), uint64_t(uint16_t(entry.M2)),
        uint64_t(uint16_t(entry.YY)), uint64_t(entry.named), uint64_t(entry.flags),
        uint64_t(entry.text_count)}) {
    h = (h ^ part) * 0x100000001B3ull;
  }
  return h ^ (h >> 29);
}

bool RequestTable::Same(const Entry& a, const Entry& b, std::string_view b_texts) const {
  const size_t index = static_cast<size_t>(&a - entries_.data());
  return a.rdt == b.rdt && a.M1 == b.M1 && a.M2 == b.M2 && a.YY == b.YY && a.named == b.named &&
         a.flags == b.flags && a.text_count == b.text_count && TextsOf(index) == b_texts;
}

// Doubles the index and places every entry anew.
void RequestTable::Grow() {
  slots_.assign(slots_.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t slot = Hash(entries_[i], TextsOf(i)) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

// Rebuilds the call from its entry and its texts.
FigureCall RequestTable::Get(size_t index) const {
  const Entry& entry = entries_[index];
  FigureCall call;
  ReportRequest& r = call.request;
  r.rdt = static_cast<ReportDataType>(entry.rdt);
  r.M1 = entry.M1;
  r.M2 = entry.M2;
  r.YY = entry.YY;
  call.named = entry.named;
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
    if (field == kBooksText) {
      call.books = texts_.substr(at, length);
    } else {
      r.*kTextFields[field] = texts_.substr(at, length);
    }
    at += length;
  }
  return call;
}

}  // namespace tallyweave::templates
