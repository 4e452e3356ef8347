// Fuzzes the reading of a whole report template: CSV records and the plan of its formula cells.
// Every text either reads or is refused with a reason; records written out as CSV read back as
// the same records; every formula cell of a plan is a cell of the template that parses alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "csv.h"
#include "fill.h"
#include "formula.h"
#include "support.h"

using namespace tallyweave;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  std::string error;
  const auto records = tool::ParseCsv(text, &error);
  if (!records) {
    if (error.empty()) fuzz::Fail("refused CSV without a reason");
  } else {
    // A byte order mark opening the first field is taken for the file's own mark when read back.
    const bool leading_mark = !records->empty() && !records->front().empty() &&
                              records->front().front().starts_with("\xEF\xBB\xBF");
    const auto again = tool::ParseCsv(tool::FormatCsv(*records), &error);
    if (!again) fuzz::Fail("written CSV is refused: " + error);
    if (!leading_mark && *again != *records) fuzz::Fail("written CSV reads back differently");
  }

  std::vector<std::string> errors;
  const auto plan = tool::PlanFill(text, "fuzz.csv", &errors);
  if (!plan) {
    if (errors.empty()) fuzz::Fail("refused template without a reason");
    for (const std::string& e : errors) {
      if (!e.starts_with("fuzz.csv")) fuzz::Fail("a fault that does not name the file: " + e);
    }
    return 0;
  }
  if (!records) fuzz::Fail("a template that is no CSV was planned");
  for (const tool::FormulaCell& cell : plan->formulas) {
    if (cell.row >= records->size() || cell.column >= (*records)[cell.row].size()) {
      fuzz::Fail("a formula cell outside the template");
    }
    const std::string& source = (*records)[cell.row][cell.column];
    if (!tool::IsFormula(source)) fuzz::Fail("a plain cell was planned as a formula");
    if (!tool::ParseFormula(source, &error)) fuzz::Fail("a planned formula does not parse");
  }
  return 0;
}
