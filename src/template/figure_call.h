// Template formulas: a cell that begins with "=" asks for one figure, written as the figure type
// (a ReportDataType member name or number) and its arguments in parentheses: the subject code as
// a quoted text, then named arguments for any other GetReportData parameter.
//
//   =期末("1001+1002")
//   =本期("6001", M1=1, M2=3)
//   =借方("1002", Project="P01", isQuantity=true)
//
// Texts are in double quotes, a quote inside written twice (""); M1, M2 and YY take whole
// numbers; isQuantity, isIgnoreACL and isFCur2RMB take true or false. Blanks may stand between
// the parts.
#ifndef TALLYWEAVE_TEMPLATE_FIGURE_CALL_H_
#define TALLYWEAVE_TEMPLATE_FIGURE_CALL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/dev.h"

namespace tallyweave::templates {

struct Formula {
  ReportRequest request;  // dCN is left null
  bool has_M1 = false;    // M1 was named
  bool has_M2 = false;    // M2 was named
};

// A cell is a formula when its first character is "=".
inline bool IsFormula(std::string_view cell) { return !cell.empty() && cell.front() == '='; }

// Parses a formula cell. On failure returns nothing and sets `*error` to the reason, ending with
// the character position (counted in characters from 1) where the fault was found; that position
// also goes to `*fault_column` when it is given.
std::optional<Formula> ParseFormula(std::string_view cell, std::string* error,
                                    size_t* fault_column = nullptr);

// The distinct formulas of a template, kept compactly: a formula costs about 30 bytes beside the
// texts it names (its subject code and any text arguments), which are kept once, in one buffer.
// A formula is made back into a whole Formula only when its figure is asked for. Adding a
// formula equal to one already there (every argument the same, and the same arguments named)
// gives the index of that one, so that each figure is asked for once however many cells use it.
//
// A table is a value; reading it from several threads at once is safe.
class FormulaTable {
 public:
  // Adds a formula unless an equal one is there; returns the index of the formula in the table
  // (the count of distinct formulas before it).
  size_t Add(const Formula& formula);
  size_t size() const { return entries_.size(); }
  // The formula at `index`, as it was added.
  Formula Get(size_t index) const;

 private:
  struct Entry {
    uint64_t texts = 0;  // where its texts start in texts_
    int32_t rdt = 0;
    int16_t M1 = 0, M2 = 0, YY = 0;
    uint8_t flags = 0;        // has_M1, has_M2, isQuantity, isIgnoreACL, isFCur2RMB
    uint8_t text_count = 0;   // texts stored, the subject code first
    uint32_t texts_size = 0;  // bytes of them in texts_
  };
  // The bytes of entry `index`'s texts in texts_.
  std::string_view TextsOf(size_t index) const;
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

#endif  // TALLYWEAVE_TEMPLATE_FIGURE_CALL_H_
