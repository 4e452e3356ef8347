// A template checked against the books: the findings of Dev::CheckRequests for every figure call
// of its formulas, each named with the template and the cell that makes the call.
#ifndef TALLYWEAVE_TEMPLATE_CHECK_H_
#define TALLYWEAVE_TEMPLATE_CHECK_H_

#include <cstdint>
#include <map>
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

// What the command and the server say once per report of a year that has no tables in the books
// ("no tables for year 2025 in these books"): the library gives every figure of such a year 0
// without a warning. Each year is looked up once per object, with one statement (the check of the
// year alone, Dev::CheckRequests), and only for an answer that can be one: 0 and not failed. A
// year that cannot be looked up (the books cannot be read) is said nothing of. Runs on the Dev's
// thread, on `connection`, which must outlive it.
class YearsWithoutTables {
 public:
  YearsWithoutTables(Dev& dev, Connection& connection) : dev_(dev), connection_(connection) {}

  // The text for the answer's year (YY as the call left it), or nothing.
  std::optional<std::string> Of(const ReportAnswer& answer);
  // The texts for a whole report, one per year, in the order the answers first meet them.
  std::vector<std::string> Of(const std::vector<ReportAnswer>& answers);

 private:
  Dev& dev_;
  Connection& connection_;
  std::map<int16_t, std::optional<std::string>> known_;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_CHECK_H_
