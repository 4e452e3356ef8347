// Fuzzes the cell arithmetic. The input is a formula placed in cell A1 of a 3 × 3 sheet whose
// other cells hold numbers, text and formulas that refer back to A1, so that parsing, cycles,
// ranges and exact arithmetic are all reached. Every input either parses or fails with a reason
// that ends in a character position; a parsed formula evaluates to a value or an error on a cell
// of the sheet. Moving its references and removing prefixes never fails on the text itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "template/expression.h"

using namespace tallyweave;
using namespace tallyweave::templates;

namespace {

class Sheet : public CellResolver {
 public:
  explicit Sheet(const Expression* a1) {
    cells_[0].kind = CellContent::Kind::kFormula;
    cells_[0].formula = a1;
    const char* const others[] = {"=A1*2", "=SUM(A1:C1)", "=B1/C2", "", "=期末(\"1\")-A1"};
    for (int i = 0; i < 5; ++i) {
      std::string error;
      auto parsed = Expression::Parse(others[i], Figures(), &error);
      if (!parsed) continue;
      formulas_[i] = std::make_unique<Expression>(std::move(*parsed));
      cells_[1 + 2 * i % 8].kind = CellContent::Kind::kFormula;
      cells_[1 + 2 * i % 8].formula = formulas_[i].get();
    }
    cells_[2] = {CellContent::Kind::kNumber, *Money::TryFromDecimalText("-0.0005"), nullptr, {}};
    cells_[4] = {CellContent::Kind::kText, {}, nullptr, {}};
    cells_[6] = {
        CellContent::Kind::kNumber, *Money::TryFromDecimalText("922337203685477"), nullptr, {}};
  }

  static FigureCallSink Figures() {
    return [](const FigureCall& call, std::string* error) -> std::optional<size_t> {
      if (call.request.Sid.size() % 7 == 3) {
        *error = "refused";
        return std::nullopt;
      }
      return call.request.Sid.size();
    };
  }

  std::optional<uint32_t> FindSheet(std::string_view name) const override {
    if (name == "S" || name == "Other sheet") return 0;
    return std::nullopt;
  }
  std::string SheetName(uint32_t) const override { return "S"; }
  CellPosition Extent(uint32_t) const override { return {3, 3}; }
  CellContent Cell(CellId id) const override {
    if (id.at.row >= 3 || id.at.column >= 3) return {CellContent::Kind::kOutside, {}, nullptr, {}};
    return cells_[id.at.row * 3 + id.at.column];
  }

 private:
  CellContent cells_[9];
  std::unique_ptr<Expression> formulas_[5];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<Expression> parsed = Expression::Parse(text, Sheet::Figures(), &error);
  if (!parsed) {
    if (error.find(" at character ") == std::string::npos) std::abort();
  } else {
    Sheet sheet(&*parsed);
    Evaluator evaluator(sheet, [](size_t handle, std::string* reason) -> std::optional<Money> {
      if (handle % 5 == 0) {
        *reason = "no value";
        return std::nullopt;
      }
      return Money::FromUnits(static_cast<int64_t>(handle) * 12345);
    });
    for (uint32_t cell = 0; cell < 9; ++cell) {
      EvaluationError failure;
      const std::optional<Money> value = evaluator.Evaluate({0, {cell / 3, cell % 3}}, &failure);
      if (!value &&
          (failure.message.empty() || failure.cell.at.row >= 3 || failure.cell.at.column >= 3)) {
        std::abort();
      }
    }
  }
  std::string moved_error;
  (void)ShiftReferences(text, 3, -2, &moved_error);
  (void)RemoveUdfPrefixes(text);
  return 0;
}
