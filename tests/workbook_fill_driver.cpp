// workbook_fill_driver TEMPLATE OUT [CALL=VALUE]...: fills a workbook the way a template fill
// does, with the figure values given on the command line, for the round trip test that checks
// the result in other programs (workbook_roundtrip.py).
//
// A formula is the cell's formula, or the text of a string cell that begins with "=". One that
// holds a figure call (CALL exactly as written, e.g. 期末("1001")) is evaluated and the cell
// filled with the number; every other formula is the spreadsheet's and stays, though a figure
// formula may refer to it, in which case it is evaluated here too.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "workbook/expression.h"
#include "workbook/workbook.h"

namespace tallyweave::tool {
namespace {

// What a cell holds, kept small: a fill holds every cell of every sheet at once.
struct StoredCell {
  CellPosition at;
  CellContent::Kind kind = CellContent::Kind::kEmpty;
  bool ours = false;         // a formula with a figure call
  bool spreadsheet = false;  // kUnusable: a formula only the spreadsheet computes
  Money number;
  uint32_t formula = 0;  // kFormula: index in formulas
};

struct SheetCells {
  std::string name;
  std::vector<StoredCell> cells;
  std::unordered_map<uint64_t, uint32_t> index;  // position → cell
  std::vector<Expression> formulas;
  CellPosition extent;
};

uint64_t Key(CellPosition at) { return (uint64_t{at.row} << 20) | at.column; }

class WorkbookCells : public CellResolver {
 public:
  std::vector<SheetCells> sheets;

  std::optional<uint32_t> FindSheet(std::string_view name) const override {
    for (size_t i = 0; i < sheets.size(); ++i) {
      if (sheets[i].name == name) return static_cast<uint32_t>(i);
    }
    return std::nullopt;
  }
  std::string SheetName(uint32_t sheet) const override { return sheets[sheet].name; }
  CellPosition Extent(uint32_t sheet) const override { return sheets[sheet].extent; }
  CellContent Cell(CellId id) const override {
    CellContent content;
    const SheetCells& sheet = sheets[id.sheet];
    const auto found = sheet.index.find(Key(id.at));
    if (found == sheet.index.end()) return content;
    const StoredCell& cell = sheet.cells[found->second];
    content.kind = cell.kind;
    content.number = cell.number;
    if (cell.kind == CellContent::Kind::kFormula) content.formula = &sheet.formulas[cell.formula];
    if (cell.kind == CellContent::Kind::kUnusable) {
      content.reason = cell.spreadsheet ? "holds a formula that only the spreadsheet computes"
                                        : "holds no number";
    }
    return content;
  }
};

int Run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: workbook_fill_driver TEMPLATE OUT [CALL=VALUE]...\n");
    return 2;
  }
  const std::string path = argv[1];
  std::vector<std::pair<std::string, Money>> figures;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.rfind('=');
    const std::optional<Money> value =
        eq == std::string::npos ? std::nullopt : Money::TryFromDecimalText(arg.substr(eq + 1));
    if (!value) {
      std::fprintf(stderr, "bad figure %s\n", arg.c_str());
      return 2;
    }
    figures.emplace_back(arg.substr(0, eq), *value);
  }
  std::string error;
  const std::unique_ptr<Workbook> book = Workbook::Open(path, &error);
  if (!book) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<size_t> calls;  // handle → index in figures
  const FigureCallParser parse_call = [&](std::string_view call, std::string* reason) {
    for (size_t i = 0; i < figures.size(); ++i) {
      if (figures[i].first == call) {
        calls.push_back(i);
        return std::optional<size_t>(calls.size() - 1);
      }
    }
    *reason = "unknown figure call " + std::string(call);
    return std::optional<size_t>();
  };
  WorkbookCells resolver;
  for (size_t s = 0; s < book->sheets().size(); ++s) {
    SheetCells sheet;
    sheet.name = book->sheets()[s].name;
    std::vector<WorkbookCell> cells;
    if (!book->ReadCells(s, &cells, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    sheet.cells.reserve(cells.size());
    for (const WorkbookCell& cell : cells) {
      StoredCell stored;
      stored.at = cell.at;
      sheet.index[Key(cell.at)] = static_cast<uint32_t>(sheet.cells.size());
      sheet.extent.row = std::max(sheet.extent.row, cell.at.row + 1);
      sheet.extent.column = std::max(sheet.extent.column, cell.at.column + 1);
      const bool text =
          cell.type == CellType::kSharedString || cell.type == CellType::kInlineString;
      const bool text_formula = text && cell.text.starts_with("=");
      if (cell.formula_kind != FormulaKind::kNone || text_formula) {
        const std::string formula = text_formula ? cell.text : "=" + cell.formula;
        std::optional<Expression> expression = Expression::Parse(formula, parse_call, &error);
        if (expression) {
          stored.kind = CellContent::Kind::kFormula;
          stored.ours = expression->has_figure_call();
          stored.formula = static_cast<uint32_t>(sheet.formulas.size());
          sheet.formulas.push_back(std::move(*expression));
        } else if (text_formula) {
          std::fprintf(stderr, "%s: %s!%s: %s\n", path.c_str(), sheet.name.c_str(),
                       CellName(cell.at).c_str(), error.c_str());
          return 1;
        } else {
          stored.kind = CellContent::Kind::kUnusable;
          stored.spreadsheet = true;
        }
      } else if (text) {
        stored.kind = CellContent::Kind::kText;
      } else if (const auto number = Money::TryFromDecimalText(cell.value);
                 number && cell.type == CellType::kNumber) {
        stored.kind = CellContent::Kind::kNumber;
        stored.number = *number;
      } else {
        stored.kind = CellContent::Kind::kUnusable;
      }
      sheet.cells.push_back(stored);
    }
    sheet.formulas.shrink_to_fit();
    resolver.sheets.push_back(std::move(sheet));
  }
  Evaluator evaluator(resolver, [&](size_t handle, std::string*) {
    return std::optional<Money>(figures[calls[handle]].second);
  });
  std::vector<CellFill> fills;
  for (uint32_t s = 0; s < resolver.sheets.size(); ++s) {
    const SheetCells& sheet = resolver.sheets[s];
    for (size_t i = 0; i < sheet.cells.size(); ++i) {
      if (!sheet.cells[i].ours) continue;
      EvaluationError failure;
      const std::optional<Money> value = evaluator.Evaluate({s, sheet.cells[i].at}, &failure);
      if (!value) {
        std::fprintf(stderr, "%s: %s!%s: %s\n", path.c_str(),
                     resolver.sheets[failure.cell.sheet].name.c_str(),
                     CellName(failure.cell.at).c_str(), failure.message.c_str());
        return 1;
      }
      fills.push_back({s, sheet.cells[i].at, *value});
    }
  }
  if (!book->WriteFilled(argv[2], fills, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%zu cells filled\n", fills.size());
  return 0;
}

}  // namespace
}  // namespace tallyweave::tool

int main(int argc, char** argv) { return tallyweave::tool::Run(argc, argv); }
