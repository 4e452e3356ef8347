// Template planning and filling.
#include "fill.h"

#include <fmt/format.h>

#include "csv.h"

namespace tallyweave::tool {

std::optional<FillPlan> PlanFill(std::string_view template_text, const std::string& file_name,
                                 std::vector<std::string>* errors) {
  std::string error;
  const std::optional<CsvRecords> records = ParseCsv(template_text, &error);
  if (!records) {
    errors->push_back(fmt::format("{}: {}", file_name, error));
    return std::nullopt;
  }
  FillPlan plan;
  bool ok = true;
  for (size_t r = 0; r < records->size(); ++r) {
    std::vector<ReportCell> row;
    for (size_t c = 0; c < (*records)[r].size(); ++c) {
      const std::string& text = (*records)[r][c];
      ReportCell cell{text, std::nullopt};
      if (IsFormula(text)) {
        std::optional<Formula> formula = ParseFormula(text, &error);
        if (formula) {
          plan.formulas.push_back({r, c, std::move(*formula)});
          cell.figure = Money();
        } else {
          errors->push_back(fmt::format("{}:{}: {}", file_name, CellAddress(r, c), error));
          ok = false;
        }
      }
      row.push_back(std::move(cell));
    }
    plan.grid.push_back(std::move(row));
  }
  if (!ok) return std::nullopt;
  return plan;
}

void RunFill(FillPlan& plan, Dev& dev, Connection& connection, const FillMonths& months,
             const std::function<void(size_t, size_t)>& progress) {
  const size_t total = plan.formulas.size();
  for (size_t i = 0; i < total; ++i) {
    const FormulaCell& cell = plan.formulas[i];
    ReportRequest request = cell.formula.request;
    request.dCN = &connection;
    if (!cell.formula.has_M1 && months.M1) request.M1 = *months.M1;
    if (!cell.formula.has_M2 && months.M2) request.M2 = *months.M2;
    plan.grid[cell.row][cell.column].figure = dev.GetReportData(request);
    if (progress) progress(i + 1, total);
  }
}

}  // namespace tallyweave::tool
