// The sheet of lines a filled template gets in xlsx (fill --with-lines): one block per formula
// cell that is one figure call, each the voucher lines behind its figure (lines_writers.h), and a
// link from the cell to its block. A CSV template's fresh workbook has the sheet after 报表; a
// workbook template gets it after its own sheets.
#ifndef TALLYWEAVE_TEMPLATE_LINES_SHEET_H_
#define TALLYWEAVE_TEMPLATE_LINES_SHEET_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "tallyweave/report_line.h"

namespace tallyweave::templates {

class Group;
class Template;
struct FilledTemplate;

inline constexpr const char* kLinesSheetName = "明细";
// The reason a workbook with the lines is not written when their books cannot be opened.
inline constexpr const char* kLinesBooksUnopened = "cannot open the books for the lines";

// Where the lines are walked: `with_books` opens the books (the fill has shown its warnings, so
// the caller silences them), runs `walk` with them and gives true, or gives false when they cannot
// be opened; or, for a group's fill, on `group`, each block's lines across the books of its call
// (GroupLines), with the book of each line in a first column.
struct LinesSheet {
  std::function<bool(const std::function<void(Dev&, Connection&)>& walk)> with_books;
  Group* group = nullptr;
};

// The blocks of a filled template's sheet of lines: its formula cells that are one figure call,
// in order. Holds references to both; they must outlive it.
class LineBlocks {
 public:
  LineBlocks(const Template& tmpl, const FilledTemplate& filled);
  size_t size() const { return cells_.size(); }
  // The formula cell of block `block`, and the block of formula cell `cell` (none for arithmetic).
  size_t Cell(size_t block) const { return cells_[block]; }
  std::optional<size_t> BlockOf(size_t cell) const;
  // "B7: 期末("1001")": the block's title row.
  std::string Title(size_t block) const;
  // Walks the block's lines on `connection`, handing each to `visitor`; gives their total.
  Money Walk(size_t block, Dev& dev, Connection& connection,
             const ReportLineVisitor& visitor) const;
  // The same across the books of the block's call on `group`.
  Money Walk(size_t block, Group& group, const ReportLineVisitor& visitor) const;

 private:
  ReportRequest RequestOf(size_t block) const;

  const Template& tmpl_;
  const FilledTemplate& filled_;
  std::vector<size_t> cells_;
  std::vector<std::optional<size_t>> block_of_;  // by formula cell
};

// The walk of a block's lines as the sheet's writers take it.
using BlockWalk = std::function<Money(size_t block, const ReportLineVisitor& visitor)>;
// Runs `write` with the walk of `blocks`' lines where `lines` says; false when the books cannot be
// opened.
bool WithBlockWalk(const LinesSheet& lines, const LineBlocks& blocks,
                   const std::function<void(const BlockWalk& walk)>& write);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_LINES_SHEET_H_
