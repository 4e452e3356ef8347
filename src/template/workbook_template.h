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
// template has, so a workbook is filled like a CSV template: ask for the requests' figures, then
// compute the cells (Evaluate), then write the filled copy (Write) or print one sheet (SheetGrid).
#ifndef TALLYWEAVE_TEMPLATE_WORKBOOK_TEMPLATE_H_
#define TALLYWEAVE_TEMPLATE_WORKBOOK_TEMPLATE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "template/report_grid.h"
#include "template/template_formulas.h"
#include "template/workbook.h"

namespace tallyweave::templates {

// A workbook read as a template. Owns the open workbook, which stays open (and its file
// unchanged) until it is dropped. Not thread-safe: one thread at a time may use it.
class WorkbookTemplate final : public TemplateSheets {
 public:
  // Opens and reads the workbook at `path`. Nothing, with one message per fault in `errors` (each
  // starting with the path: "bs.xlsx: ..." for the file, "bs.xlsx:资产负债表!B7: ..." for a
  // malformed figure formula), when it cannot be read.
  static std::unique_ptr<WorkbookTemplate> Read(const std::string& path,
                                                std::vector<std::string>* errors);
  ~WorkbookTemplate() override;
  WorkbookTemplate(const WorkbookTemplate&) = delete;
  WorkbookTemplate& operator=(const WorkbookTemplate&) = delete;

  const std::string& path() const;
  const TemplateFormulas& formulas() const;
  // Every sheet, in the workbook's order.
  const std::vector<SheetInfo>& sheets() const;
  // "资产负债表!C7": how messages name a cell.
  std::string CellLabel(CellId cell) const;

  // The template filled from its figures.
  struct Filled {
    FormulaValues values;
    std::vector<CellFill> fills;      // every figure cell with its value
    std::vector<std::string> failed;  // the figure cells that depend on a failed figure
    std::vector<std::string> errors;  // "bs.xlsx:资产负债表!B7: division by zero"
  };
  Filled Evaluate(const FigureResults& figures) const;

  // Writes the filled copy to `out_path` (see Workbook::WriteFilled). On failure returns false
  // and sets `*error`.
  bool Write(const std::string& out_path, const Filled& filled, std::string* error) const;
  // The same with a sheet added after the template's own (Workbook::WriteFilled).
  bool Write(const std::string& out_path, const Filled& filled, std::string* error,
             const AddedSheet* added) const;

  // The filled grid of worksheet `sheet`, for the table, csv and json forms: a figure cell is its
  // figure; a formula of the spreadsheet's that is computed here is its value, one that is not is
  // its text ("=ROUND(B7,2)"); a number is written as the file stores it, a truth value as TRUE
  // or FALSE, and every other cell as its text. Nothing, with `*error` set, when the sheet cannot
  // be read.
  std::optional<ReportGrid> SheetGrid(size_t sheet, const FigureResults& figures,
                                      const Filled& filled, std::string* error) const;

  // TemplateSheets
  std::optional<uint32_t> FindSheet(std::string_view name) const override;
  std::string SheetName(uint32_t sheet) const override;
  CellPosition Extent(uint32_t sheet) const override;
  TemplateCell Cell(CellId cell) const override;
  CellId FormulaCell(size_t index) const override;

 private:
  struct Impl;
  explicit WorkbookTemplate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_WORKBOOK_TEMPLATE_H_
