// A template checked against the books.
#include "template/check.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include <algorithm>
#include <cstdint>

namespace tallyweave::templates {

// The requests are checked once each; a finding names the first cell that makes its request and
// the others after it.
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
      for (const uint32_t handle : expression->FigureHandles()) {
        if (handle < cells.size() && (cells[handle].empty() || cells[handle].back() != cell)) {
          cells[handle].push_back(cell);
        }
      }
    }
  }

  std::vector<std::pair<size_t, std::string>> lines;  // first cell, text
  for (const RequestFinding& finding : findings) {
    static const std::vector<size_t> kNone;
    const std::vector<size_t>& at = finding.request < cells.size() ? cells[finding.request] : kNone;
    std::string text =
        fmt::format("{}:{}: {}", file_name, at.empty() ? std::string("?") : cell_label(at.front()),
                    finding.message);
    if (at.size() > 1) {
      text += " (also ";
      for (size_t i = 1; i < at.size() && i <= 5; ++i)
        text += (i > 1 ? ", " : "") + cell_label(at[i]);
      if (at.size() > 6) text += fmt::format(" and {} more", at.size() - 6);
      text += ")";
    }
    lines.emplace_back(at.empty() ? SIZE_MAX : at.front(), std::move(text));
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto& [cell, text] : lines) out.push_back(std::move(text));
  return out;
}

}  // namespace tallyweave::templates
