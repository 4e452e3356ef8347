// A template checked against the books.
#include "template/check.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>

namespace tallyweave::templates {

// The requests are checked once each; a finding names the first cell that meets it and the others
// after it.
std::optional<std::vector<std::string>> CheckTemplate(const Template& tmpl,
                                                      const std::vector<ReportRequest>& requests,
                                                      Dev& dev, Connection& connection,
                                                      std::string* error) {
  CaughtError failure;
  std::optional<std::vector<RequestFinding>> findings =
      dev.CheckRequests(connection, requests, &failure);
  if (!findings) {
    if (error != nullptr) {
      *error =
          fmt::format("cannot check {} against the books: {}", tmpl.name(), failure.Description);
    }
    return std::nullopt;
  }
  // One book has no books of a group to read.
  const RequestTable& table = tmpl.formulas().requests();
  // The index in the table serves as the finding's request number, so it must count requests the
  // way DescribeFindings does. These findings go after those of the Dev, and for the same first
  // cell their lines come later too.
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string books = table.Get(i).books;
    if (books.empty()) continue;
    findings->push_back({i, "Books", books,
                         fmt::format("Books=\"{}\" names books of a group, and these are one "
                                     "book's: the figure fails",
                                     books)});
  }
  return DescribeFindings(tmpl, *findings);
}

// Works in three passes: turn the formulas' cell-to-request links into a list of cells per
// request, merge findings that say the same, then word each merged finding and sort by its first
// cell.
std::vector<std::string> DescribeFindings(const Template& tmpl,
                                          const std::vector<RequestFinding>& findings) {
  const TemplateFormulas& formulas = tmpl.formulas();
  const std::string& file_name = tmpl.name();
  const auto cell_label = [&tmpl](size_t cell) { return tmpl.FormulaLabel(cell); };
  // The cells of each request, in cell order.
  std::vector<std::vector<size_t>> cells(formulas.requests().size());
  for (size_t cell = 0; cell < formulas.size(); ++cell) {
    if (const std::optional<size_t> request = formulas.request(cell)) {
      cells[*request].push_back(cell);
    } else if (const Expression* expression = formulas.expression(cell)) {
      // A cell that is not a single request may still use several figures in an expression, and it
      // is listed under each of them.
      for (const uint32_t handle : expression->FigureHandles()) {
        // Cells are visited in rising order, so a repeat within one expression can only be the
        // last entry, and looking at back() is enough. A handle outside the table is skipped.
        if (handle < cells.size() && (cells[handle].empty() || cells[handle].back() != cell)) {
          cells[handle].push_back(cell);
        }
      }
    }
  }

  // The same finding of several requests (a year without tables, a month out of range given to
  // the whole template) is said once, naming every cell that meets it.
  struct Said {
    std::vector<size_t> cells;
    const RequestFinding* finding;
  };
  std::vector<Said> said;
  // The keys are views into the strings of `findings`, which stays unchanged for the whole call.
  // The value is a position in `said`, which stays right when that vector grows, as a pointer
  // would not.
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>, size_t> index;
  for (const RequestFinding& finding : findings) {
    const auto key =
        std::make_tuple(std::string_view(finding.field), std::string_view(finding.code),
                        std::string_view(finding.message));
    // For a new key, said.size() is the position the entry is about to take; for a known key,
    // emplace changes nothing and `at` leads to the earlier entry.
    const auto [at, added] = index.emplace(key, said.size());
    if (added) said.push_back({{}, &finding});
    std::vector<size_t>& into = said[at->second].cells;
    // A finding whose request is outside the table keeps its entry but gains no cells, so it is
    // still reported, with "?" for the cell.
    if (finding.request >= cells.size()) continue;
    const std::vector<size_t>& of = cells[finding.request];
    into.insert(into.end(), of.begin(), of.end());
  }

  std::vector<std::pair<size_t, std::string>> lines;  // first cell, text
  for (Said& each : said) {
    std::vector<size_t>& at = each.cells;
    // Merged requests can share a cell, such as an expression with two figures of the same missing
    // year, so duplicates are removed after sorting. The front is then the first cell.
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    std::string text =
        fmt::format("{}:{}: {}", file_name, at.empty() ? std::string("?") : cell_label(at.front()),
                    each.finding->message);
    if (at.size() > 1) {
      text += " (also ";
      // The first cell is already the label, so at most five others are named. With 8 cells that
      // is one label, five names and "and 2 more".
      for (size_t i = 1; i < at.size() && i <= 5; ++i)
        text += (i > 1 ? ", " : "") + cell_label(at[i]);
      if (at.size() > 6) text += fmt::format(" and {} more", at.size() - 6);
      text += ")";
    }
    // A line without a cell sorts after all the others.
    lines.emplace_back(at.empty() ? SIZE_MAX : at.front(), std::move(text));
  }
  // Stable, so lines with the same first cell keep the order in which their findings first
  // appeared.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto& [cell, text] : lines) out.push_back(std::move(text));
  return out;
}

std::optional<std::string> YearsWithoutTables::Of(const ReportAnswer& answer) {
  // These answers return before the lookup and leave no entry in `known_`, so a later zero of the
  // same year is still checked.
  if (answer.failed || answer.value != Money() || answer.YY < 0) return std::nullopt;
  auto found = known_.find(answer.YY);
  if (found == known_.end()) {
    ReportRequest year;
    year.rdt = ReportDataType::期末;
    year.M1 = 1;
    year.M2 = 1;
    year.YY = answer.YY;
    std::optional<std::string> said;
    if (const auto findings = dev_.CheckRequests(connection_, {year})) {
      for (const RequestFinding& finding : *findings) {
        // Findings on other fields concern this made-up request rather than the caller's report,
        // so they are dropped.
        if (finding.field == "YY") said = finding.message;
      }
    }
    // Stored even when there is nothing to say or the check failed, so the year is not asked again
    // during this object's life.
    found = known_.emplace(answer.YY, std::move(said)).first;
  }
  return found->second;
}

std::vector<std::string> YearsWithoutTables::Of(const std::vector<ReportAnswer>& answers) {
  std::vector<std::string> said;
  std::vector<int16_t> years;
  for (const ReportAnswer& answer : answers) {
    // Only years already reported are skipped here. A year whose first answer is not zero must
    // stay open, since a later zero may still bring its text; repeated lookups are met from
    // `known_`.
    if (std::find(years.begin(), years.end(), answer.YY) != years.end()) continue;
    if (std::optional<std::string> text = Of(answer)) {
      years.push_back(answer.YY);
      said.push_back(std::move(*text));
    }
  }
  return said;
}

}  // namespace tallyweave::templates
