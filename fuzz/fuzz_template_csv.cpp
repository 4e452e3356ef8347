// Fuzzes the reading of a whole report template: CSV records and the plan of its formula cells.
// Every text either reads or is refused with a reason; records written out as CSV read back as
// the same records; a plan's grid holds every cell of the records, and every formula it keeps is
// what its cell parses to alone. A planned template is then computed from made-up figures, which
// either gives every cell a value or names the cells that cannot be computed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support.h"
#include "template/check_formula.h"
#include "template/csv.h"
#include "template/figure_call.h"
#include "template/fill.h"
#include "template/period_header.h"
#include "template/request_table.h"
#include "template/template.h"
#include "template/template_formulas.h"

using namespace tallyweave;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  std::string error;
  const auto records = templates::ParseCsv(text, &error);
  if (!records) {
    if (error.empty()) fuzz::Fail("refused CSV without a reason");
  } else {
    // A byte order mark opening the first field is taken for the file's own mark when read back.
    const bool leading_mark = !records->empty() && !records->front().empty() &&
                              records->front().front().starts_with("\xEF\xBB\xBF");
    const auto again = templates::ParseCsv(templates::FormatCsv(*records), &error);
    if (!again) fuzz::Fail("written CSV is refused: " + error);
    if (!leading_mark && *again != *records) fuzz::Fail("written CSV reads back differently");
  }

  std::vector<std::string> errors;
  const auto plan = templates::Template::FromCsv(text, "fuzz.csv", &errors);
  if (!plan) {
    if (errors.empty()) fuzz::Fail("refused template without a reason");
    for (const std::string& e : errors) {
      if (!e.starts_with("fuzz.csv")) fuzz::Fail("a fault that does not name the file: " + e);
    }
    return 0;
  }
  if (!records) fuzz::Fail("a template that is no CSV was planned");
  // A header of periods makes its column several; the cell-by-cell comparison is for the others.
  bool periods = false;
  for (const std::vector<std::string>& record : *records) {
    for (const std::string& cell : record) periods = periods || templates::IsPeriodHeader(cell);
  }
  // The grid holds every cell of the records as it was read, figures where formulas were.
  std::string grid_error;
  const templates::FilledTemplate unfilled;
  const std::optional<templates::FilledGrid> filled_grid = plan->Grid(0, unfilled, &grid_error);
  if (!filled_grid) fuzz::Fail("a planned template has no grid: " + grid_error);
  const templates::ReportGrid& grid = filled_grid->grid();
  const templates::TemplateFormulas& formulas = plan->formulas();
  if (grid.rows() != records->size()) fuzz::Fail("the grid has another number of rows");
  size_t figures = 0;
  for (size_t r = 0; r < records->size() && !periods; ++r) {
    const std::vector<std::string>& record = (*records)[r];
    if (grid.columns(r) != record.size()) fuzz::Fail("a row of the grid has other cells");
    for (size_t c = 0; c < record.size(); ++c) {
      const templates::GridCell cell = grid.cell(r, c);
      if (cell.text != record[c]) fuzz::Fail("a cell of the grid holds another text");
      // A check formula's cell is a text cell, which shows its result once filled.
      if (cell.figure.has_value() !=
          (templates::IsFormula(record[c]) && !templates::IsCheckFormula(record[c]))) {
        fuzz::Fail("a plain cell was planned as a formula, or a formula as a plain cell");
      }
      figures += cell.figure ? 1 : 0;
    }
  }
  if ((!periods && figures != formulas.size()) || formulas.size() != grid.figure_count()) {
    fuzz::Fail("the formulas and the figure cells do not match");
  }
  // Each formula, as the plan keeps it, is what its cell parses to alone: one figure call, or
  // arithmetic whose figure calls are requests of the plan.
  for (size_t i = 0; i < formulas.size() && !periods; ++i) {
    const auto [row, column] = grid.FigurePosition(i);
    if (row >= records->size() || column >= (*records)[row].size()) {
      fuzz::Fail("a formula cell outside the template");
    }
    const std::string& cell_text = (*records)[row][column];
    const std::optional<size_t> request = formulas.request(i);
    if (!request) {
      if (formulas.expression(i) == nullptr) fuzz::Fail("a formula cell without a formula");
      templates::TemplateFormulas again;
      if (!again.Add(cell_text, &error)) fuzz::Fail("planned arithmetic does not parse alone");
      if (again.request(0)) fuzz::Fail("planned arithmetic parses alone as one figure call");
      templates::RequestTable all = formulas.requests();
      const size_t before = all.size();
      for (size_t r = 0; r < again.requests().size(); ++r) all.Add(again.requests().Get(r));
      if (all.size() != before) fuzz::Fail("a figure call of arithmetic is not a request");
      continue;
    }
    if (*request >= formulas.requests().size()) fuzz::Fail("a request past the table");
    const std::optional<templates::FigureCall> alone =
        templates::ParseFigureCall(cell_text, &error);
    if (!alone) fuzz::Fail("a planned formula does not parse");
    const templates::FigureCall kept = formulas.requests().Get(*request);
    const ReportRequest& x = kept.request;
    const ReportRequest& y = alone->request;
    if (kept.named != alone->named || x.Sid != y.Sid || x.rdt != y.rdt || x.M1 != y.M1 ||
        x.M2 != y.M2 || x.YY != y.YY || x.Project != y.Project || x.Department != y.Department ||
        x.Goods != y.Goods || x.Company != y.Company || x.ForeignCur != y.ForeignCur ||
        x.Dx1 != y.Dx1 || x.Dx2 != y.Dx2 || x.isQuantity != y.isQuantity ||
        x.isIgnoreACL != y.isIgnoreACL || x.isFCur2RMB != y.isFCur2RMB) {
      fuzz::Fail("a formula kept by the plan differs from its cell's");
    }
  }
  std::vector<ReportAnswer> made_up(formulas.requests().size());
  for (size_t r = 0; r < made_up.size(); ++r) {
    made_up[r].value = Money::FromUnits(static_cast<int64_t>(r * 7919 % 20001) - 10000);
    made_up[r].failed = r % 5 == 3;
  }
  const templates::FormulaValues fill =
      templates::EvaluateFormulas(formulas, plan->sheets(), made_up);
  if (fill.values.size() != formulas.size()) fuzz::Fail("not every formula cell has a value");
  for (const templates::EvaluationError& e : fill.errors) {
    if (e.cell.sheet != 0 || e.cell.at.row >= grid.rows()) {
      fuzz::Fail("an evaluation error outside the template: " + e.message);
    }
  }
  // Every check either holds or says why not, naming the file.
  const std::vector<templates::CheckOutcome> checks = templates::EvaluateChecks(*plan, made_up);
  if (checks.size() != formulas.checks().size()) fuzz::Fail("not every check has a result");
  for (const templates::CheckOutcome& check : checks) {
    if (check.holds != check.message.empty()) fuzz::Fail("a check's message does not match it");
    if (!check.holds && !check.message.starts_with("fuzz.csv:")) {
      fuzz::Fail("a check's message does not name the file: " + check.message);
    }
  }
  return 0;
}
