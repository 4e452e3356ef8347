// A template checked against the books: the findings of Dev::CheckRequests for every figure call
// of its formulas, each named with the template file and the cell that makes the call.
#ifndef TALLYWEAVE_TEMPLATE_CHECK_H_
#define TALLYWEAVE_TEMPLATE_CHECK_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "template/fill.h"
#include "template/template_formulas.h"

namespace tallyweave::templates {

// One line per finding, in the order of the cells: "report.csv:B7: subject 9999 is not in the
// chart of 2024: the figure is 0", with " (also C7, D7)" when other cells make the same call.
// `cell_label` names formula cell i ("B7", "资产负债表!C5"). The requests take `months` where a
// formula names none, as fill gives them. Nothing, with the reason in `*error`, when the books
// cannot be read.
std::optional<std::vector<std::string>> CheckTemplate(
    const TemplateFormulas& formulas, const std::function<std::string(size_t)>& cell_label,
    const std::string& file_name, Dev& dev, Connection& connection, const FillMonths& months,
    std::string* error);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_CHECK_H_
