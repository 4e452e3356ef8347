// A report template after reading: the figure requests it makes, each once, and the arithmetic
// that turns their figures into the values of its formula cells.
//
// A formula cell holds one figure call (`=期末("1001")`, the common case, kept as the index of
// its request alone) or arithmetic over figure calls, numbers and other cells
// (`=期末("1001") - B7`, `=SUM(C3:C12)`, kept as an Expression whose figure calls are requests).
// A figure call means exactly what it means as a formula of its own (ParseFigureCall). The same
// request made by many cells is one request: asking for the template's figures is asking for
// each request once, in the order they first appear, and the formula cells are then computed
// from those figures. That shape, a list of requests and the cells over them, is what every user
// of a template reads, whatever file the template came from (a CSV grid or a workbook).
#ifndef TALLYWEAVE_TEMPLATE_TEMPLATE_FORMULAS_H_
#define TALLYWEAVE_TEMPLATE_TEMPLATE_FORMULAS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/dev.h"
#include "tallyweave/money.h"
#include "template/check_formula.h"
#include "template/expression.h"
#include "template/request_table.h"

namespace tallyweave::templates {

// Changes a figure call before its request is added (see TemplateFormulas::Add).
using CallAdjust = std::function<void(FigureCall&)>;

// A formula cell's value once the figures are known, and whether it failed: whether it depends,
// directly or through the cells it refers to, on a figure that failed (the value is then computed
// all the same from what that figure gave).
struct CellValue {
  Money value;
  bool failed = false;
};

// The formula cells of one template, in reading order, and the requests they make. A value;
// reading it from several threads at once is safe.
class TemplateFormulas {
 public:
  // Reads the text of a formula cell ("=..."), appends it as the next formula cell and adds the
  // requests it makes. On failure returns false and sets `*error` to the reason, ending with the
  // character position where it was found (of the two readings, one figure call or arithmetic,
  // the one that read further is reported); requests it made before the fault may stay in the
  // table, so a template with a malformed formula is not to be filled.
  bool Add(std::string_view text, std::string* error) { return Add(text, error, {}); }
  // The same, each figure call made by `adjust` first (a header of periods gives the calls of
  // its column their months so); an empty `adjust` leaves them as written.
  bool Add(std::string_view text, std::string* error, const CallAdjust& adjust);
  // Reads the text of a check formula standing in `cell` (IsCheckFormula), its figure calls made
  // by `adjust` and added to the requests; false with `*error` as Add. A check is no formula
  // cell: its cell shows its result.
  bool AddCheck(std::string_view text, CellId cell, std::string* error,
                const CallAdjust& adjust = {});

  size_t size() const { return cells_.size(); }
  const RequestTable& requests() const { return requests_; }
  // The request of formula cell `cell` when it is one figure call and nothing else.
  std::optional<size_t> request(size_t cell) const;
  // The arithmetic of formula cell `cell`, null when it is one figure call.
  const Expression* expression(size_t cell) const;
  // The check formulas, in reading order.
  const std::vector<CheckFormula>& checks() const { return checks_; }

 private:
  static constexpr uint32_t kArithmetic = uint32_t{1} << 31;
  // What hands a formula's figure calls to the request table, each made by `adjust` first.
  FigureCallSink Sink(const CallAdjust& adjust);
  RequestTable requests_;
  std::vector<uint32_t> cells_;  // a request index, or kArithmetic | an index in expressions_
  std::deque<Expression> expressions_;  // never moved as it grows, so it never needs twice the room
  std::vector<CheckFormula> checks_;
};

// What one cell of a template holds before the figures are known.
struct TemplateCell {
  CellContent::Kind kind = CellContent::Kind::kEmpty;  // kFormula for either kind of formula
  Money number;                                        // kNumber
  std::optional<size_t> formula_cell;   // kFormula: one of the template's formula cells, or
  const Expression* formula = nullptr;  // kFormula: a formula computed only for the cells above
  std::string reason;                   // kUnusable
};

// The cells of a template as its formulas see them: implemented over a CSV grid and over a
// workbook. Sheets are numbered from 0; a CSV grid is one sheet.
class TemplateSheets {
 public:
  virtual ~TemplateSheets() = default;
  virtual std::optional<uint32_t> FindSheet(std::string_view name) const = 0;
  virtual std::string SheetName(uint32_t sheet) const = 0;
  // One past the last row and column in use, as CellResolver::Extent.
  virtual CellPosition Extent(uint32_t sheet) const = 0;
  virtual TemplateCell Cell(CellId cell) const = 0;
  // Where formula cell `index` is.
  virtual CellId FormulaCell(size_t index) const = 0;
};

// The cells of a template with its figures known, as evaluation reads them: a formula cell of
// one figure call is that figure's number, arithmetic is a formula. With `fail_failed`, a figure
// that failed has no value instead (its calls and its one-figure cells are errors), which tells
// the cells that depend on one. `answers` are by request. Holds references to all three; they
// must outlive it.
class FilledCells final : public CellResolver {
 public:
  FilledCells(const TemplateFormulas& formulas, const TemplateSheets& sheets,
              const std::vector<ReportAnswer>& answers, bool fail_failed = false)
      : formulas_(formulas), sheets_(sheets), answers_(answers), fail_failed_(fail_failed) {}

  std::optional<uint32_t> FindSheet(std::string_view name) const override {
    return sheets_.FindSheet(name);
  }
  std::string SheetName(uint32_t sheet) const override { return sheets_.SheetName(sheet); }
  CellPosition Extent(uint32_t sheet) const override { return sheets_.Extent(sheet); }
  CellContent Cell(CellId cell) const override;
  // The figure values as an Evaluator asks for them.
  FigureValues Figures() const;

 private:
  const TemplateFormulas& formulas_;
  const TemplateSheets& sheets_;
  const std::vector<ReportAnswer>& answers_;
  bool fail_failed_;
};

// The values of a template's formula cells.
struct FormulaValues {
  std::vector<CellValue> values;        // by formula cell
  std::vector<EvaluationError> errors;  // cells that cannot be computed, each once, in order
};

// Computes every formula cell of `formulas` over `sheets` from the `answers` of its requests. A
// cell that cannot be computed (a cycle, a reference outside the sheet, a division by zero, text
// used as a number) is an error on the cell where it arises; a formula cell that merely depends
// on it is not reported again. A cell whose value depends on a failed figure is failed
// (CellValue).
FormulaValues EvaluateFormulas(const TemplateFormulas& formulas, const TemplateSheets& sheets,
                               const std::vector<ReportAnswer>& answers);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_TEMPLATE_FORMULAS_H_
