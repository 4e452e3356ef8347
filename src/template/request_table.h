// The distinct figure calls of a template, each the request it makes, kept compactly.
#ifndef TALLYWEAVE_TEMPLATE_REQUEST_TABLE_H_
#define TALLYWEAVE_TEMPLATE_REQUEST_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "template/figure_call.h"

namespace tallyweave::templates {

// A call costs about 30 bytes beside the texts it names (its subject code, any text arguments
// and its Books), which are kept once, in one buffer. A call is made back into a whole FigureCall
// only when its figure is asked for. Adding a call equal to one already there (every argument the
// same, and the same arguments named) gives the index of that one, so that each figure is asked
// for once however many cells make the call.
//
// A table is a value; reading it from several threads at once is safe.
class RequestTable {
 public:
  // Adds a call unless an equal one is there; returns the index of the call in the table (the
  // count of distinct calls before it).
  size_t Add(const FigureCall& call);
  size_t size() const { return entries_.size(); }
  // The call at `index`, as it was added.
  FigureCall Get(size_t index) const;

 private:
  struct Entry {
    uint64_t texts = 0;  // where its texts start in texts_
    int32_t rdt = 0;
    int16_t M1 = 0, M2 = 0, YY = 0;
    FieldSet named = 0;
    uint8_t flags = 0;        // isQuantity, isIgnoreACL, isFCur2RMB
    uint8_t text_count = 0;   // texts stored, the subject code first
    uint32_t texts_size = 0;  // bytes of them in texts_
  };
  // The bytes of entry `index`'s texts in texts_.
  std::string_view TextsOf(size_t index) const;
  // Appends one text: its field's number, its length in seven-bit groups and its bytes.
  void AppendText(size_t field, std::string_view text);
  size_t Hash(const Entry& entry, std::string_view texts) const;
  bool Same(const Entry& a, const Entry& b, std::string_view b_texts) const;
  void Grow();

  // Per text: the field's number, its length (as a varint) and its bytes.
  std::string texts_;
  std::vector<Entry> entries_;
  // An open-addressing index of the entries (each slot 0 or an index plus one), a power of two
  // in size and at most half full.
  std::vector<uint32_t> slots_;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_REQUEST_TABLE_H_
