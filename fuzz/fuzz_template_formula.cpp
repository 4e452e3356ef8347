// Fuzzes the template formula parser of the tallyweave command. Every cell either parses or
// fails with a reason that ends in a character position inside the cell (or just after it); a
// parsed formula, written out again in canonical form, parses to the same request.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support.h"
#include "support/text.h"
#include "tallyweave/report_data_type.h"
#include "template/figure_call.h"

using namespace tallyweave;

namespace templates = tallyweave::templates;

namespace {

// Wraps a text in double quotes and doubles each quote inside it, so a"b comes out as "a""b" and
// its inner quote cannot end the argument early.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Writes the request back as one figure call for the entry point to parse again. Spacing around
// commas and equals signs and the letter case of the booleans differ from argument to argument, so
// the round trip covers those spellings too.
std::string Canonical(const templates::FigureCall& formula) {
  const ReportRequest& r = formula.request;
  const std::string_view name = ReportDataTypeName(r.rdt);
  // A type without a name is written as its number, so it still has a form to parse.
  std::string text =
      "=" + (name.empty() ? std::to_string(static_cast<int32_t>(r.rdt)) : std::string(name));
  text += " ( " + Quoted(r.Sid);
  // Months are written only if the cell named them. Same compares Names("M1") and Names("M2"), so
  // writing them regardless would make the second parse differ.
  if (formula.Names("M1")) text += ", M1=" + std::to_string(r.M1);
  if (formula.Names("M2")) text += " ,M2 = " + std::to_string(r.M2);
  text += ", YY=" + std::to_string(r.YY);
  text += ", Project=" + Quoted(r.Project) + ", Department=" + Quoted(r.Department);
  text += ", Goods=" + Quoted(r.Goods) + ", Company=" + Quoted(r.Company);
  text += ", ForeignCur=" + Quoted(r.ForeignCur) + ", Dx1=" + Quoted(r.Dx1);
  text += ", Dx2=" + Quoted(r.Dx2);
  text += std::string(", isQuantity=") + (r.isQuantity ? "true" : "false");
  text += std::string(", isIgnoreACL=") + (r.isIgnoreACL ? "True" : "FALSE");
  text += std::string(", isFCur2RMB=") + (r.isFCur2RMB ? "TRUE" : "false");
  if (!formula.books.empty()) text += ", Books = " + Quoted(formula.books);
  return text + " )";
}

// Compares the request field by field, then which months were named and the books. A new request
// field has to be added both here and in Canonical, or its round trip goes unchecked.
bool Same(const templates::FigureCall& a, const templates::FigureCall& b) {
  const ReportRequest& x = a.request;
  const ReportRequest& y = b.request;
  return x.Sid == y.Sid && x.rdt == y.rdt && x.M1 == y.M1 && x.M2 == y.M2 && x.YY == y.YY &&
         x.Project == y.Project && x.Department == y.Department && x.Goods == y.Goods &&
         x.Company == y.Company && x.ForeignCur == y.ForeignCur && x.Dx1 == y.Dx1 &&
         x.Dx2 == y.Dx2 && x.isQuantity == y.isQuantity && x.isIgnoreACL == y.isIgnoreACL &&
         x.isFCur2RMB == y.isFCur2RMB && a.Names("M1") == b.Names("M1") &&
         a.Names("M2") == b.Names("M2") && a.books == b.books;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view cell = fuzz::AsText(data, size);
  std::string error;
  const auto formula = templates::ParseFigureCall(cell, &error);
  if (!formula) {
    if (error.empty()) fuzz::Fail("a failed parse gave no reason");
    // Walks back over the digits that end the reason: for a reason ending in "at 12", it stops at
    // the index of the 1.
    size_t digits = error.size();
    while (digits > 0 && error[digits - 1] >= '0' && error[digits - 1] <= '9') --digits;
    size_t column = 0;
    const auto [ptr, ec] =
        std::from_chars(error.data() + digits, error.data() + error.size(), column);
    // Without trailing digits the range is empty and from_chars reports an error; a number too
    // large for size_t fails here as well.
    if (ec != std::errc() || ptr != error.data() + error.size()) {
      fuzz::Fail("the reason ends in no position: " + error);
    }
    // Positions count from 1 in code points, not bytes. A cell of 5 code points allows 1 to 6, and
    // an empty cell only 1.
    if (column < 1 || column > support::CountCodePoints(cell) + 1) {
      fuzz::Fail("the position lies outside the cell: " + error);
    }
    return 0;
  }
  if (!templates::IsFormula(cell)) fuzz::Fail("a cell without \"=\" parsed as a formula");
  std::string again_error;
  const std::string canonical = Canonical(*formula);
  const auto again = templates::ParseFigureCall(canonical, &again_error);
  if (!again) fuzz::Fail("canonical form does not parse: " + again_error + " in " + canonical);
  if (!Same(*formula, *again)) fuzz::Fail("canonical form parses differently: " + canonical);
  return 0;
}
