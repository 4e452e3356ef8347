// The blocks of the sheet of lines.
#include "template/lines_sheet.h"

#include <fmt/format.h>

#include "tallyweave/report_data_type.h"
#include "template/fill.h"
#include "template/group_report.h"
#include "template/template.h"

namespace tallyweave::templates {

// Numbers the formula cells that carry a request as consecutive blocks, and gives each block its
// title and the walk of the lines behind its figure. The constructor builds the mapping both ways;
// the other methods go from a block to its cell, and from there to the index that picks both the
// filled request and its Books. WithBlockWalk hands a writer the same kind of walk whether the
// lines come from one book or a group.
LineBlocks::LineBlocks(const Template& tmpl, const FilledTemplate& filled)
    : tmpl_(tmpl), filled_(filled) {
  const TemplateFormulas& formulas = tmpl.formulas();
  for (size_t cell = 0; cell < formulas.size(); ++cell) {
    // The size is read before the cell is pushed, so it is the new block's number: with requests
    // in cells 0 and 2 only, block_of_ is 0, none, 1 and cells_ is 0, 2.
    block_of_.push_back(formulas.request(cell) ? std::optional<size_t>(cells_.size())
                                               : std::nullopt);
    if (formulas.request(cell)) cells_.push_back(cell);
  }
}

std::optional<size_t> LineBlocks::BlockOf(size_t cell) const {
  return cell < block_of_.size() ? block_of_[cell] : std::nullopt;
}

ReportRequest LineBlocks::RequestOf(size_t block) const {
  // The dereference holds because cells_ has only cells with a request; `block` itself is not
  // checked.
  return filled_.requests[*tmpl_.formulas().request(cells_[block])];
}

std::string LineBlocks::Title(size_t block) const {
  const ReportRequest request = RequestOf(block);
  const size_t index = *tmpl_.formulas().request(cells_[block]);
  const std::string books = index < filled_.books.size() ? filled_.books[index] : "";
  return fmt::format("{}: {}(\"{}\"{})", tmpl_.FormulaLabel(cells_[block]),
                     ReportDataTypeName(request.rdt), request.Sid,
                     books.empty() ? std::string() : fmt::format(", Books=\"{}\"", books));
}

Money LineBlocks::Walk(size_t block, Dev& dev, Connection& connection,
                       const ReportLineVisitor& visitor) const {
  ReportRequest request = RequestOf(block);
  // Set on a copy, so the filled request keeps its own connection.
  request.dCN = &connection;
  return dev.GetLines(request, visitor);
}

// A block whose books cannot be read has no lines; its total is the figure it had, 0.
Money LineBlocks::Walk(size_t block, Group& group, const ReportLineVisitor& visitor) const {
  const size_t request = *tmpl_.formulas().request(cells_[block]);
  const std::string books = request < filled_.books.size() ? filled_.books[request] : "";
  // Made anew for each walk, since a GroupLines walks once only.
  GroupLines lines(group, RequestOf(block), books);
  if (!lines.ok()) return Money();
  std::vector<std::string> warnings;  // the fill's answers have them
  return lines.Walk(visitor, &warnings);
}

bool WithBlockWalk(const LinesSheet& lines, const LineBlocks& blocks,
                   const std::function<void(const BlockWalk& walk)>& write) {
  if (lines.group != nullptr) {
    write([&](size_t block, const ReportLineVisitor& visitor) {
      return blocks.Walk(block, *lines.group, visitor);
    });
    return true;
  }
  return lines.with_books([&](Dev& dev, Connection& connection) {
    // The walk borrows dev and connection by reference, so `write` must finish with it before
    // returning.
    write([&](size_t block, const ReportLineVisitor& visitor) {
      return blocks.Walk(block, dev, connection, visitor);
    });
  });
}

}  // namespace tallyweave::templates
