// Template planning and filling.
#include "template/fill.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tallyweave/hooks.h"
#include "template/csv.h"
#include "template/terminal_text.h"

namespace tallyweave::templates {

namespace {

// Builds the plan as the template's fields arrive: plain cells go to the grid as they are,
// formula cells are parsed, and every malformed formula is noted with its cell. After the first
// fault nothing more is kept, as the plan will not be used; the formulas are still read, so that
// every fault is reported.
class TemplateReader final : public CsvHandler {
 public:
  TemplateReader(const std::string& file_name, std::vector<std::string>* errors, FillPlan* plan)
      : file_name_(file_name), errors_(errors), plan_(plan) {}

  void Field(std::string_view text) override {
    const size_t column = column_++;
    bool kept = true;
    if (IsFormula(text)) {
      std::string error;
      // After a fault the formulas are only checked, in a table of their own.
      TemplateFormulas checked;
      if (!(ok_ ? plan_->formulas : checked).Add(text, &error)) {
        errors_->push_back(fmt::format("{}:{}: {}", file_name_, CellAddress(row_, column), error));
        ok_ = false;
      } else if (ok_) {
        kept = plan_->grid.AddFigure(text);
      }
    } else if (ok_) {
      kept = plan_->grid.AddText(text);
    }
    if (!kept && ok_) {
      errors_->push_back(fmt::format("{}: row {} holds more than {} bytes of text", file_name_,
                                     row_ + 1, ReportGrid::kMaxRowText));
      ok_ = false;
    }
  }

  void EndRecord() override {
    if (ok_) plan_->grid.EndRow();
    ++row_;
    column_ = 0;
  }

  bool ok() const { return ok_; }

 private:
  const std::string& file_name_;
  std::vector<std::string>* errors_;
  FillPlan* plan_;
  size_t row_ = 0;
  size_t column_ = 0;
  bool ok_ = true;
};

// At most as many cells as separators outside quotes, plus one, and as many rows as line feeds,
// plus one: a quote toggles between inside and outside, a doubled quote twice.
std::pair<size_t, size_t> CountCellsAndRows(std::string_view text) {
  size_t cells = 1;
  size_t rows = 1;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    cells += c == ',' || c == '\n' ? 1 : 0;
    rows += c == '\n' ? 1 : 0;
  }
  return {cells, rows};
}

}  // namespace

std::optional<FillPlan> PlanFill(std::string_view template_text, const std::string& file_name,
                                 std::vector<std::string>* errors) {
  FillPlan plan;
  // Room for the whole grid at once (its texts never take more than the file), so that it is
  // never copied as it grows.
  const auto [cells, rows] = CountCellsAndRows(template_text);
  plan.grid.Reserve(template_text.size(), cells, rows);
  std::vector<std::string> formula_errors;
  TemplateReader reader(file_name, &formula_errors, &plan);
  std::string error;
  if (!ReadCsv(template_text, reader, &error)) {
    // A file that is not CSV is reported alone, as its cells cannot be told apart.
    errors->push_back(fmt::format("{}: {}", file_name, error));
    return std::nullopt;
  }
  if (!reader.ok()) {
    errors->insert(errors->end(), formula_errors.begin(), formula_errors.end());
    return std::nullopt;
  }
  return plan;
}

ReportRequest RequestWithMonths(const FormulaTable& requests, size_t index,
                                const FillMonths& months) {
  Formula formula = requests.Get(index);
  if (!formula.has_M1 && months.M1) formula.request.M1 = *months.M1;
  if (!formula.has_M2 && months.M2) formula.request.M2 = *months.M2;
  return std::move(formula.request);
}

namespace {

// One request of the template on `connection`, with the template's months where the request
// names none.
ReportRequest RequestOf(const FormulaTable& requests, size_t index, Connection& connection,
                        const FillMonths& months) {
  ReportRequest request = RequestWithMonths(requests, index, months);
  request.dCN = &connection;
  return request;
}

// The figure of one request.
Money AskFor(const FormulaTable& requests, size_t index, Dev& dev, Connection& connection,
             const FillMonths& months) {
  ReportRequest request = RequestOf(requests, index, connection, months);
  return dev.GetReportData(request);
}

// A CSV template's grid as its formulas see it: one sheet, as wide as its widest row.
class GridSheets final : public TemplateSheets {
 public:
  explicit GridSheets(const ReportGrid& grid) : grid_(grid) {}

  std::optional<uint32_t> FindSheet(std::string_view) const override { return std::nullopt; }
  std::string SheetName(uint32_t) const override { return {}; }
  CellPosition Extent(uint32_t) const override {
    return {static_cast<uint32_t>(std::min<size_t>(grid_.rows(), kMaxRows)),
            static_cast<uint32_t>(std::min<size_t>(grid_.max_columns(), kMaxColumns))};
  }
  TemplateCell Cell(CellId id) const override {
    TemplateCell cell;
    const CellPosition extent = Extent(0);
    if (id.at.row >= extent.row || id.at.column >= extent.column) {
      cell.kind = CellContent::Kind::kOutside;
      return cell;
    }
    if (const std::optional<size_t> figure = grid_.FigureAt(id.at.row, id.at.column)) {
      cell.kind = CellContent::Kind::kFormula;
      cell.formula_cell = *figure;
      return cell;
    }
    const std::string_view text = grid_.cell(id.at.row, id.at.column).text;
    if (text.empty()) return cell;
    if (const std::optional<Money> number = ParseExactNumber(text)) {
      cell.kind = CellContent::Kind::kNumber;
      cell.number = *number;
    } else if (Money::TryFromDecimalText(text)) {
      cell.kind = CellContent::Kind::kUnusable;
      cell.reason = fmt::format("holds {}, a number with more than 4 decimals", text);
    } else {
      cell.kind = CellContent::Kind::kText;
    }
    return cell;
  }
  CellId FormulaCell(size_t index) const override {
    const auto [row, column] = grid_.FigurePosition(index);
    return {0, {static_cast<uint32_t>(row), static_cast<uint32_t>(column)}};
  }

 private:
  const ReportGrid& grid_;
};

}  // namespace

// Watches the message box while each figure is asked for: a warning shown in the meantime marks
// the figure failed, and goes on to the message box that was there before.
FigureResults FetchFigures(const FormulaTable& requests, Dev& dev, Connection& connection,
                           const FillMonths& months,
                           const std::function<void(size_t, size_t)>& progress) {
  bool warned = false;
  PlatformHooks hooks = ThreadHooks();
  hooks.message_box = [&warned, shown = hooks.message_box](const std::string& message) {
    warned = true;
    if (shown) {
      shown(message);
    } else {
      WriteWarning(std::cerr, message, false);
    }
  };
  const ScopedHooks scoped(std::move(hooks));
  const size_t total = requests.size();
  FigureResults results;
  results.values.resize(total);
  results.failed.resize(total);
  for (size_t i = 0; i < total; ++i) {
    warned = false;
    const uint64_t failures = connection.connection_failures();
    results.values[i] = AskFor(requests, i, dev, connection, months);
    results.failed[i] = warned ? 1 : 0;
    if (connection.connection_failures() != failures) {
      results.failed[i] = 1;
      if (results.figures_lost++ == 0) {
        results.connection_failure = connection.connection_failure_cause();
      }
    }
    if (progress) progress(i + 1, total);
  }
  return results;
}

FigureResults FetchReport(const FormulaTable& requests, Dev& dev, Connection& connection,
                          const FillMonths& months,
                          const std::function<void(const std::string&)>& warning,
                          const std::function<void(size_t, size_t)>& progress,
                          const std::vector<Connection*>& workers, const ReportRetry& retry,
                          CaughtError* error) {
  const size_t total = requests.size();
  std::vector<ReportRequest> list;
  list.reserve(total);
  for (size_t i = 0; i < total; ++i) list.push_back(RequestOf(requests, i, connection, months));
  ReportOptions options;
  options.progress = progress;
  options.workers = workers;
  CaughtError call_error;
  const std::vector<ReportAnswer> answers =
      GetReportRetrying(dev, connection, list, options, retry, &call_error);
  if (error != nullptr) *error = call_error;
  FigureResults results;
  results.values.resize(total);
  results.failed.resize(total);
  if (call_error.Number != 0) {  // no figure stands; the call's error says why
    results.failed.assign(total, 1);
    return results;
  }
  for (size_t i = 0; i < total && i < answers.size(); ++i) {
    results.values[i] = answers[i].value;
    results.failed[i] = answers[i].failed ? 1 : 0;
    if (warning) {
      for (const std::string& message : answers[i].warnings) warning(message);
    }
  }
  return results;
}

// Each thread is a host of its own: its own connection, Dev and context, since the library's
// objects belong to the thread that made them. Requests are taken from a shared counter, so a
// slow one does not hold up a share of the others; every request's figure and warnings go to its
// own slot, which no other thread touches.
bool FetchFiguresParallel(const FormulaTable& requests, const FillBooks& books, size_t jobs,
                          const FillMonths& months,
                          const std::function<void(const std::string&)>& warning,
                          const std::function<void(size_t, size_t)>& progress, std::string* error,
                          FigureResults* results) {
  const size_t total = requests.size();
  results->values.assign(total, Money());
  results->failed.assign(total, 0);
  results->connection_failure = CaughtError();
  results->figures_lost = 0;
  jobs = std::max<size_t>(1, std::min(jobs, total));
  // Copied before any thread starts: the calling thread installs hooks of its own for its share.
  const std::function<int()> clock = ThreadHooks().current_month;
  std::vector<std::vector<std::string>> warnings(total);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed_open{false};
  size_t done = 0;
  std::mutex mutex;  // guards `done`, `*error` and the progress calls

  auto work = [&] {
    size_t current = 0;
    PlatformHooks own;
    own.current_month = clock;
    own.message_box = [&warnings, &current](const std::string& message) {
      warnings[current].push_back(message);
    };
    ScopedHooks scoped(std::move(own));
    // The threads share the page cache one connection would have, so that memory does not grow
    // with their number; the figures do not depend on it.
    ConnectionOptions options;
    options.page_cache_sharers = static_cast<int>(std::min<size_t>(jobs, INT_MAX));
    CaughtError open_error;
    std::unique_ptr<Connection> connection =
        Connection::Open(books.connection_string, options, &open_error);
    if (connection == nullptr) {
      const std::lock_guard<std::mutex> lock(mutex);
      if (!failed_open.exchange(true)) {
        *error =
            fmt::format("cannot open the books {}: {}",
                        RedactConnectionString(books.connection_string), open_error.Description);
      }
      return;
    }
    Dev dev;
    dev.Create(Variant(int32_t{books.year}), Variant(books.connection_string),
               Variant(books.connection_string), books.like, books.brackets);
    while (!failed_open) {
      current = next++;
      if (current >= total) break;
      const uint64_t failures = connection->connection_failures();
      results->values[current] = AskFor(requests, current, dev, *connection, months);
      const bool lost = connection->connection_failures() != failures;
      const std::lock_guard<std::mutex> lock(mutex);
      if (lost) {
        results->failed[current] = 1;
        if (results->figures_lost++ == 0) {
          results->connection_failure = connection->connection_failure_cause();
        }
      }
      ++done;
      if (progress) progress(done, total);
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < jobs; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {  // no more threads to be had: fewer do the work
      break;
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();
  if (failed_open) return false;
  for (size_t i = 0; i < total; ++i) {
    if (warnings[i].empty()) continue;
    results->failed[i] = 1;
    if (warning) {
      for (const std::string& message : warnings[i]) warning(message);
    }
  }
  return true;
}

GridFill EvaluateGrid(FillPlan& plan, const FigureResults& figures, const std::string& file_name) {
  const GridSheets sheets(plan.grid);
  FormulaValues values = EvaluateFormulas(plan.formulas, sheets, figures);
  GridFill fill;
  for (size_t i = 0; i < values.values.size(); ++i) plan.grid.SetFigure(i, values.values[i]);
  fill.failed = std::move(values.failed);
  for (const EvaluationError& e : values.errors) {
    fill.errors.push_back(fmt::format("{}:{}: {}", file_name, CellName(e.cell.at), e.message));
  }
  return fill;
}

std::string DescribeFailedFigures(const ReportGrid& grid, const std::vector<size_t>& failed,
                                  const std::string& file_name, size_t listed) {
  std::vector<std::string> cells;
  for (size_t i = 0; i < failed.size() && i < listed; ++i) {
    const auto [row, column] = grid.FigurePosition(failed[i]);
    cells.push_back(CellAddress(row, column));
  }
  cells.resize(failed.size());  // the ones not listed are only counted
  return DescribeFailedFigures(cells, file_name, listed);
}

std::string DescribeFailedFigures(const std::vector<std::string>& cells,
                                  const std::string& file_name, size_t listed) {
  std::string text =
      fmt::format("{} figure{} failed: {}:", cells.size(), cells.size() == 1 ? "" : "s", file_name);
  for (size_t i = 0; i < cells.size() && i < listed; ++i) text += (i ? ", " : "") + cells[i];
  if (cells.size() > listed) text += fmt::format(" and {} more", cells.size() - listed);
  return text;
}

}  // namespace tallyweave::templates
