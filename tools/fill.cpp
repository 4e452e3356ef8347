// Template planning and filling.
#include "fill.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "csv.h"
#include "data/connection_string.h"
#include "tallyweave/hooks.h"

namespace tallyweave::tool {

std::optional<FillPlan> PlanFill(std::string_view template_text, const std::string& file_name,
                                 std::vector<std::string>* errors) {
  std::string error;
  const std::optional<CsvRecords> records = ParseCsv(template_text, &error);
  if (!records) {
    errors->push_back(fmt::format("{}: {}", file_name, error));
    return std::nullopt;
  }
  FillPlan plan;
  bool ok = true;
  for (size_t r = 0; r < records->size(); ++r) {
    std::vector<ReportCell> row;
    for (size_t c = 0; c < (*records)[r].size(); ++c) {
      const std::string& text = (*records)[r][c];
      ReportCell cell{text, std::nullopt};
      if (IsFormula(text)) {
        std::optional<Formula> formula = ParseFormula(text, &error);
        if (formula) {
          plan.formulas.push_back({r, c, std::move(*formula)});
          cell.figure = Money();
        } else {
          errors->push_back(fmt::format("{}:{}: {}", file_name, CellAddress(r, c), error));
          ok = false;
        }
      }
      row.push_back(std::move(cell));
    }
    plan.grid.push_back(std::move(row));
  }
  if (!ok) return std::nullopt;
  return plan;
}

namespace {

// The figure of one formula cell, with the template's months where the formula names none.
Money FillCell(const FormulaCell& cell, Dev& dev, Connection& connection,
               const FillMonths& months) {
  ReportRequest request = cell.formula.request;
  request.dCN = &connection;
  if (!cell.formula.has_M1 && months.M1) request.M1 = *months.M1;
  if (!cell.formula.has_M2 && months.M2) request.M2 = *months.M2;
  return dev.GetReportData(request);
}

}  // namespace

void RunFill(FillPlan& plan, Dev& dev, Connection& connection, const FillMonths& months,
             const std::function<void(size_t, size_t)>& progress) {
  const size_t total = plan.formulas.size();
  for (size_t i = 0; i < total; ++i) {
    const FormulaCell& cell = plan.formulas[i];
    plan.grid[cell.row][cell.column].figure = FillCell(cell, dev, connection, months);
    if (progress) progress(i + 1, total);
  }
}

// Each thread is a host of its own: its own connection, Dev and context, since the library's
// objects belong to the thread that made them. Cells are taken from a shared counter, so a slow
// cell does not hold up a share of the others; every cell's figure and warnings go to its own
// slot, which no other thread touches.
bool RunFillParallel(FillPlan& plan, const FillBooks& books, size_t jobs, const FillMonths& months,
                     const std::function<void(const std::string&)>& warning,
                     const std::function<void(size_t, size_t)>& progress, std::string* error) {
  const size_t total = plan.formulas.size();
  jobs = std::max<size_t>(1, std::min(jobs, total));
  // Copied before any thread starts: the calling thread installs hooks of its own for its share.
  const std::function<int()> clock = ThreadHooks().current_month;
  std::vector<std::vector<std::string>> warnings(total);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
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
      if (!failed.exchange(true)) {
        *error = fmt::format("cannot open the books {}: {}",
                             data::RedactConnectionString(books.connection_string),
                             open_error.Description);
      }
      return;
    }
    Dev dev;
    dev.Create(Variant(int32_t{books.year}), Variant(books.connection_string),
               Variant(books.connection_string), books.like, books.brackets);
    while (!failed) {
      current = next++;
      if (current >= total) break;
      const FormulaCell& cell = plan.formulas[current];
      plan.grid[cell.row][cell.column].figure = FillCell(cell, dev, *connection, months);
      const std::lock_guard<std::mutex> lock(mutex);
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
  if (failed) return false;
  if (warning) {
    for (const std::vector<std::string>& messages : warnings) {
      for (const std::string& message : messages) warning(message);
    }
  }
  return true;
}

}  // namespace tallyweave::tool
