// Template: a report template after reading, whatever file it came from. Its cells (a CSV grid,
// or every sheet of a workbook), its formula cells in reading order and the distinct requests
// they make (TemplateFormulas), and what a fill needs to write it back out: the grid of a sheet
// with its figures, and the workbook it becomes.
//
// Readers: Open (a file, told a workbook from a CSV text by its content, workbook.h), FromBytes
// (the same from memory), FromCsv, and TemplateBuilder for a template made in code, row by row,
// the way the CSV reader makes one (a trial balance as rows of figure calls, say).
//
// Names in messages: every message about a template starts with its name (the path as given, or
// the name the caller chose, as the server names a template by its name in the list): "bs.csv:B7:
// ..." for a cell of a CSV template, "bs.xlsx:资产负债表!C7: ..." for a cell of a workbook.
//
// A Template is immutable once read; reading it from several threads at once is safe, but a
// workbook template keeps its package open, which one thread at a time may read (its Grid and
// WriteWorkbook). Filling it (fill.h) leaves it as it was, so one template serves many fills.
#ifndef TALLYWEAVE_TEMPLATE_TEMPLATE_H_
#define TALLYWEAVE_TEMPLATE_TEMPLATE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "template/cell_names.h"
#include "template/report_grid.h"
#include "template/sheet_layout.h"
#include "template/template_formulas.h"

namespace tallyweave::templates {

struct FilledTemplate;
struct LinesSheet;

class Template {
 public:
  enum class Kind { kCsv, kWorkbook };

  virtual ~Template() = default;
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  // Reads the template file at `path`: a workbook when IsWorkbookFile says so, a CSV text
  // otherwise. `name` names it in messages (the path when empty). Nothing, with one message per
  // fault in `*errors`, when it cannot be read: "cannot read the template PATH" for a CSV file
  // that cannot be read, the workbook reader's message for a workbook, one per malformed formula.
  static std::unique_ptr<Template> Open(const std::string& path, std::vector<std::string>* errors,
                                        const std::string& name = {});
  // The same from the file's bytes.
  static std::unique_ptr<Template> FromBytes(std::string bytes, const std::string& name,
                                             std::vector<std::string>* errors);
  // A CSV template from its text (CSV as csv.h reads it, UTF-8). A cell beginning with "=" is a
  // formula cell; every other cell is copied as it stands.
  static std::unique_ptr<Template> FromCsv(std::string_view text, const std::string& name,
                                           std::vector<std::string>* errors);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const TemplateFormulas& formulas() const { return formulas_; }
  // The cells as formulas see them.
  virtual const TemplateSheets& sheets() const = 0;
  // How messages name a cell: "B7" in a CSV template, "资产负债表!C7" in a workbook.
  virtual std::string CellLabel(CellId cell) const = 0;
  std::string FormulaLabel(size_t formula_cell) const {
    return CellLabel(sheets().FormulaCell(formula_cell));
  }

  // The sheets a grid can be printed of, by name, in order (a CSV template has one, named "").
  virtual std::vector<std::string> GridSheets() const = 0;
  // How messages name the cell at `row`, `column` of the grid of sheet `sheet` (as CellLabel).
  virtual std::string GridCellLabel(size_t sheet, size_t row, size_t column) const = 0;
  // The grid of sheet `sheet` (an index into GridSheets) with the fill's figures, for the table,
  // CSV and JSON forms. Nothing, with `*error` set, when it cannot be read.
  virtual std::optional<FilledGrid> Grid(size_t sheet, const FilledTemplate& filled,
                                         std::string* error) const = 0;
  // How grid sheet `sheet` looks (sheet_layout.h): a workbook's formats, column widths and
  // merged cells. Nothing for a template that has no layout of its own (a CSV grid), and nothing
  // with `*error` set when it cannot be read.
  virtual std::optional<GridLayout> Layout(size_t /*sheet*/, std::string* /*error*/) const {
    return std::nullopt;
  }
  // Writes the filled template as an xlsx workbook to `path` (a file that a named writer of
  // OutputFile writes): a CSV template as a fresh workbook, a workbook template filled in place.
  // With `lines`, the sheet of lines is added. Empty on success, else the reason.
  virtual std::string WriteWorkbook(const FilledTemplate& filled, const std::string& path,
                                    const LinesSheet* lines) const = 0;

 protected:
  Template(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  TemplateFormulas formulas_;

 private:
  Kind kind_;
  std::string name_;
};

// Makes a CSV-like template in code, cell by cell and row by row, as the CSV reader does: a text
// cell stays as it is, a formula cell ("=...") is read with the formula grammar. A builder makes
// one template.
class TemplateBuilder {
 public:
  explicit TemplateBuilder(std::string name);
  ~TemplateBuilder();
  TemplateBuilder(const TemplateBuilder&) = delete;
  TemplateBuilder& operator=(const TemplateBuilder&) = delete;

  // Makes room for this much text, this many cells and rows in all.
  void Reserve(size_t text_bytes, size_t cells, size_t rows);
  // Appends a text cell, or a cell read as a formula when it begins with "=", to the current row.
  // A malformed formula is noted with its cell; after the first fault the cells are only read,
  // so that every fault is noted.
  void Add(std::string_view text);
  // Ends the current row; a row without cells is a row all the same.
  void EndRow();
  // The template, or nothing with every fault noted in `*errors`.
  std::unique_ptr<Template> Build(std::vector<std::string>* errors);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_TEMPLATE_H_
