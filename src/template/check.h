// A template checked against the books: the findings of Dev::CheckRequests for every figure call
// of its formulas, each named with the template and the cell that makes the call.
#ifndef TALLYWEAVE_TEMPLATE_CHECK_H_
#define TALLYWEAVE_TEMPLATE_CHECK_H_

#include <optional>
#include <string>
#include <vector>

#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "template/template.h"

namespace tallyweave::templates {

// One line per finding, in the order of the cells: "report.csv:B7: subject 9999 is not in the
// chart of 2024: the figure is 0", with " (also C7, D7)" when other cells make the same call.
// `requests` are the template's requests as the fill asks for them (TemplateRequests: the
// defaults applied). Nothing, with the reason in `*error`, when the books cannot be read.
std::optional<std::vector<std::string>> CheckTemplate(const Template& tmpl,
                                                      const std::vector<ReportRequest>& requests,
                                                      Dev& dev, Connection& connection,
                                                      std::string* error);

// The findings of `tmpl`'s requests (RequestFinding::request a request's index) as CheckTemplate
// words them, in the order of the cells.
std::vector<std::string> DescribeFindings(const Template& tmpl,
                                          const std::vector<RequestFinding>& findings);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_CHECK_H_
