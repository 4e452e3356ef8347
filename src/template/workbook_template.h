// An xlsx workbook as a report template, filled in place. Every worksheet is a template.
//
// A cell is a figure cell when its formula (with or without the "_xludf." a spreadsheet puts
// before a function it does not know), or its text when that is a shared or inline string that
// begins with "=", calls a figure type (`期末(...)`, `本期(...)`): such a formula is ours, is
// read as a template formula (one figure call, or arithmetic over figure calls, numbers, cells
// of any sheet and SUM) and becomes a number in the filled copy. A formula that calls no figure
// type is the spreadsheet's: it stays as it is, for the spreadsheet to compute when it opens the
// filled copy. When a figure formula refers to such a formula and it is arithmetic this reader
// knows, it is computed here too; one with functions only the spreadsheet knows (ROUND, IF, ...)
// is an error there. In a workbook the sheet is the whole grid: every cell a reference can name
// is part of it, and one that the sheet does not store is empty.
//
// The template is read into its requests and formula cells (TemplateFormulas), the shape every
// template has, so a workbook is filled like a CSV template (fill.h), then written in place
// (WriteWorkbook) or one of its worksheets printed (Grid).
#ifndef TALLYWEAVE_TEMPLATE_WORKBOOK_TEMPLATE_H_
#define TALLYWEAVE_TEMPLATE_WORKBOOK_TEMPLATE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "template/report_grid.h"
#include "template/template.h"
#include "template/template_formulas.h"
#include "template/workbook.h"

namespace tallyweave::templates {

// A workbook read as a template. Owns the open workbook, which stays open (and its file
// unchanged) until it is dropped. Not thread-safe: one thread at a time may use it.
class WorkbookTemplate final : public Template, public TemplateSheets {
 public:
  // Reads the workbook `book` (opened by Workbook::Open, which names it in its messages). Nothing,
  // with one message per fault in `errors` ("bs.xlsx:资产负债表!B7: ..." for a malformed figure
  // formula), when it cannot be read.
  static std::unique_ptr<WorkbookTemplate> Read(std::unique_ptr<Workbook> book,
                                                std::vector<std::string>* errors);
  ~WorkbookTemplate() override;

  // Template
  const TemplateSheets& sheets() const override { return *this; }
  std::string CellLabel(CellId cell) const override;
  std::vector<std::string> GridSheets() const override;
  std::string GridCellLabel(size_t sheet, size_t row, size_t column) const override;
  // The filled grid of a worksheet: a figure cell is its figure; a formula of the spreadsheet's
  // that is computed here is its value, one that is not is its text ("=ROUND(B7,2)"); a number is
  // written as the file stores it, a truth value as TRUE or FALSE, and every other cell as its
  // text.
  std::optional<FilledGrid> Grid(size_t sheet, const FilledTemplate& filled,
                                 std::string* error) const override;
  // The worksheet's formats, column widths, row heights and merged cells, and each grid cell's
  // format.
  std::optional<GridLayout> Layout(size_t sheet, std::string* error) const override;
  // Filled in place (Workbook::WriteFilled), the sheet of lines added after the workbook's own.
  std::string WriteWorkbook(const FilledTemplate& filled, const std::string& path,
                            const LinesSheet* lines) const override;

  // TemplateSheets
  std::optional<uint32_t> FindSheet(std::string_view name) const override;
  std::string SheetName(uint32_t sheet) const override;
  CellPosition Extent(uint32_t sheet) const override;
  TemplateCell Cell(CellId cell) const override;
  CellId FormulaCell(size_t index) const override;

 private:
  struct Impl;
  explicit WorkbookTemplate(std::unique_ptr<Impl> impl);
  // The workbook sheet of grid sheet `sheet` (the worksheets in order).
  std::optional<size_t> WorksheetIndex(size_t sheet) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_WORKBOOK_TEMPLATE_H_
