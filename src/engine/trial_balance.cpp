// The trial balance (see trial_balance.h).
#include "engine/trial_balance.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/connection.h"
#include "engine/report.h"
#include "engine/schema.h"
#include "engine/settings.h"
#include "engine/statement_writer.h"
#include "reporting/reporting.h"
#include "support/convert.h"
#include "support/text.h"
#include "tallyweave/caught_error.h"

namespace tallyweave::engine {

namespace {

constexpr const char* kSource = "GetTrialBalance";
constexpr const char* kLocation = "GetTrialBalance()";

// The four figures of a subject and period, in the order their requests are made.
constexpr std::array<ReportDataType, 4> kFigureTypes = {ReportDataType::期初, ReportDataType::借方,
                                                        ReportDataType::贷方, ReportDataType::期末};

CaughtError Refused(std::string description) {
  return CaughtError(error_number::kInvalidArgument, kSource, std::move(description));
}

// "months 1-12", or "month 3" for a period of one month.
std::string MonthsText(const TrialBalancePeriod& period) {
  return period.M1 == period.M2 ? fmt::format("month {}", period.M1)
                                : fmt::format("months {}-{}", period.M1, period.M2);
}

// A code that GetReportData looks up as it stands: not empty, no blank at either end (the
// request trims them off), no operator (the request splits the code there).
bool AskableCode(std::string_view code) {
  return !code.empty() && support::TrimBlanks(code).size() == code.size() &&
         code.find_first_of("+-") == std::string_view::npos;
}

// A balance on the debit and credit columns; nothing when it is the one negative amount whose
// opposite money cannot hold.
std::optional<SideAmounts> OnSides(Money balance, BalanceSide side) {
  SideAmounts amounts;
  if (balance >= Money()) {
    (side == BalanceSide::kDebit ? amounts.debit : amounts.credit) = balance;
    return amounts;
  }
  const std::optional<Money> opposite = Money().TrySubtract(balance);
  if (!opposite) return std::nullopt;
  (side == BalanceSide::kDebit ? amounts.credit : amounts.debit) = *opposite;
  return amounts;
}

// Adds `amounts` to `total`; false (the total left as far as it was added) on overflow.
bool AddTo(SideAmounts& total, const SideAmounts& amounts) {
  const std::optional<Money> debit = total.debit.TryAdd(amounts.debit);
  const std::optional<Money> credit = total.credit.TryAdd(amounts.credit);
  if (!debit || !credit) return false;
  total.debit = *debit;
  total.credit = *credit;
  return true;
}

void AddWarning(TrialBalanceRow& row, const std::string& warning) {
  if (std::find(row.warnings.begin(), row.warnings.end(), warning) == row.warnings.end()) {
    row.warnings.push_back(warning);
  }
  row.failed = true;
}

bool AllZero(const TrialBalanceRow& row) {
  return std::all_of(row.figures.begin(), row.figures.end(), [](const TrialBalanceFigures& f) {
    return f.opening.IsZero() && f.debit.IsZero() && f.credit.IsZero() && f.closing.IsZero();
  });
}

// The sentences of the pairs of a period's totals that do not tie.
void NameDifferences(const TrialBalancePeriod& period, const TrialBalanceTotals& totals,
                     std::vector<std::string>& out) {
  const std::pair<const char*, const SideAmounts*> pairs[] = {
      {"opening balances", &totals.opening},
      {"debit and credit turnover", &totals.turnover},
      {"closing balances", &totals.closing}};
  for (const auto& [what, amounts] : pairs) {
    if (amounts->debit == amounts->credit) continue;
    const std::optional<Money> difference = amounts->debit.TrySubtract(amounts->credit);
    out.push_back(fmt::format("{}: the {} do not tie: debit {}, credit {}, difference {}",
                              MonthsText(period), what, amounts->debit.ToString(),
                              amounts->credit.ToString(),
                              difference ? difference->ToString() : "beyond the range of money"));
  }
}

// The subjects of `chart` listed down to `depth` (0: every level), in order, and the row of each
// subject of the chart (-1: not listed).
void ListSubjects(const std::vector<ChartSubject>& chart, int depth, std::vector<size_t>* listed,
                  std::vector<int>* row_of) {
  row_of->assign(chart.size(), -1);
  for (size_t i = 0; i < chart.size(); ++i) {
    if (depth != 0 && chart[i].level > depth) continue;
    (*row_of)[i] = static_cast<int>(listed->size());
    listed->push_back(i);
  }
}

// The row of subject `index` of the chart, with `periods` periods of figures 0.
TrialBalanceRow RowOf(const std::vector<ChartSubject>& chart, size_t index, size_t periods) {
  const ChartSubject& subject = chart[index];
  TrialBalanceRow row;
  row.code = subject.code;
  row.name = subject.name;
  row.side = subject.side;
  row.level = subject.level;
  if (subject.parent >= 0) row.parent = chart[static_cast<size_t>(subject.parent)].code;
  row.has_children = subject.has_children;
  row.figures.resize(periods);
  return row;
}

}  // namespace

void PlaceInTree(std::vector<ChartSubject>& chart) {
  std::stable_sort(chart.begin(), chart.end(),
                   [](const ChartSubject& a, const ChartSubject& b) { return a.code < b.code; });
  chart.erase(
      std::unique(chart.begin(), chart.end(),
                  [](const ChartSubject& a, const ChartSubject& b) { return a.code == b.code; }),
      chart.end());
  // In code order the codes that begin with a code follow it without a break, so the subjects
  // above the current one are exactly those on the stack that it begins with.
  std::vector<int> above;
  for (size_t i = 0; i < chart.size(); ++i) {
    ChartSubject& subject = chart[i];
    while (!above.empty() &&
           !subject.code.starts_with(chart[static_cast<size_t>(above.back())].code)) {
      above.pop_back();
    }
    subject.parent = above.empty() ? -1 : above.back();
    subject.level = static_cast<int>(above.size()) + 1;
    subject.has_children = false;
    if (subject.parent >= 0) chart[static_cast<size_t>(subject.parent)].has_children = true;
    above.push_back(static_cast<int>(i));
  }
}

std::vector<ChartSubject> ReadChart(data::Connection& cn, int year) {
  const std::string table = YearTables(year).subjectTable;
  std::vector<ChartSubject> chart;
  try {
    data::Recordset rs;
    rs.Open(StatementWriter::Chart(table), cn);
    while (!rs.Eof()) {
      ChartSubject subject;
      subject.code = support::ToTextOrEmpty(rs.Fields(0));
      subject.name = support::ToTextOrEmpty(rs.Fields(1));
      // A null direction is no side; its figures fail, and the row says why.
      subject.side = support::ToTextOrEmpty(rs.Fields(2)).starts_with(schema::kDebitDirection)
                         ? BalanceSide::kDebit
                         : BalanceSide::kCredit;
      chart.push_back(std::move(subject));
      rs.MoveNext();
    }
    rs.Close();
  } catch (const CaughtError& err) {
    if (err.Number != error_number::kNoSuchObject) throw;
    throw CaughtError(err.Number, kSource,
                      fmt::format("year {} has no chart ({}): {}", year, table, err.Description));
  }
  PlaceInTree(chart);
  return chart;
}

TrialBalance EvaluateTrialBalance(data::Connection& cn, const TrialBalanceOptions& options) {
  TrialBalance result;
  result.YY = options.YY != 0 ? options.YY : ThreadAccountYear();
  if (result.YY < 0) throw Refused(fmt::format("year {} names no tables", result.YY));
  const auto month_or_now = [](int16_t month) {
    return month >= 1 && month <= 12 ? month : static_cast<int16_t>(support::CurrentMonth());
  };
  result.M1 = month_or_now(options.M1);
  result.M2 = month_or_now(options.M2);
  if (result.M1 > result.M2) {
    throw Refused(
        fmt::format("months {}-{}: the first month is after the last", result.M1, result.M2));
  }
  if (options.depth < 0) throw Refused(fmt::format("depth {} is below 0", options.depth));
  result.periods = PeriodsOf(result.M1, result.M2, options.columns);
  const size_t period_count = result.periods.size();

  const std::vector<ChartSubject> chart = ReadChart(cn, result.YY);
  // The subjects listed, and where each row's requests begin (none for a code that cannot be
  // asked for as it stands).
  std::vector<size_t> listed;
  std::vector<int> row_of;
  ListSubjects(chart, options.depth, &listed, &row_of);
  std::vector<ReportRequest> requests;
  std::vector<size_t> first_request(listed.size(), SIZE_MAX);
  for (size_t r = 0; r < listed.size(); ++r) {
    const ChartSubject& subject = chart[listed[r]];
    if (!AskableCode(subject.code)) continue;
    first_request[r] = requests.size();
    for (const TrialBalancePeriod& period : result.periods) {
      for (const ReportDataType rdt : kFigureTypes) {
        ReportRequest request;
        request.Sid = subject.code;
        request.rdt = rdt;
        request.M1 = period.M1;
        request.M2 = period.M2;
        request.YY = result.YY;
        request.Project = options.Project;
        request.Department = options.Department;
        request.Goods = options.Goods;
        request.Company = options.Company;
        request.ForeignCur = options.ForeignCur;
        request.isQuantity = options.isQuantity;
        request.isFCur2RMB = options.isFCur2RMB;
        requests.push_back(std::move(request));
      }
    }
  }
  const std::vector<ReportAnswer> answers = EvaluateReport(cn, requests, {});

  std::vector<TrialBalanceRow> rows;
  rows.reserve(listed.size());
  for (const size_t index : listed) rows.push_back(RowOf(chart, index, period_count));
  for (size_t r = 0; r < listed.size(); ++r) {
    TrialBalanceRow& row = rows[r];
    if (first_request[r] == SIZE_MAX) {
      AddWarning(row, support::WarningText(
                          Refused(fmt::format("subject code \"{}\" of the chart cannot be asked "
                                              "for as it stands (it is empty, has a blank at an "
                                              "end or holds + or -): its figures are left 0",
                                              row.code)),
                          kLocation));
      continue;
    }
    for (size_t p = 0; p < period_count; ++p) {
      const ReportAnswer* answer = &answers[first_request[r] + p * kFigureTypes.size()];
      TrialBalanceFigures& figures = row.figures[p];
      for (Money* figure : {&figures.opening, &figures.debit, &figures.credit, &figures.closing}) {
        *figure = answer->value;
        for (const std::string& warning : answer->warnings) AddWarning(row, warning);
        if (answer->failed) row.failed = true;
        ++answer;
      }
    }
  }
  FinishTrialBalance(result, std::move(rows), chart, listed, row_of, options.nonzero);
  return result;
}

// The rows' figures known: their side columns, the footer, what does not tie, and the rows left
// out as zero.
void FinishTrialBalance(TrialBalance& result, std::vector<TrialBalanceRow> rows,
                        const std::vector<ChartSubject>& chart, const std::vector<size_t>& listed,
                        const std::vector<int>& row_of, bool nonzero) {
  const size_t period_count = result.periods.size();
  for (TrialBalanceRow& row : rows) {
    for (size_t p = 0; p < period_count && p < row.figures.size(); ++p) {
      TrialBalanceFigures& figures = row.figures[p];
      const std::optional<SideAmounts> opening = OnSides(figures.opening, row.side);
      const std::optional<SideAmounts> closing = OnSides(figures.closing, row.side);
      if (!opening || !closing) {
        AddWarning(row, support::WarningText(
                            CaughtError(error_number::kOverflow, kSource,
                                        fmt::format("{}: a balance of subject {} is beyond the "
                                                    "range of money on the other side",
                                                    MonthsText(result.periods[p]), row.code)),
                            kLocation));
      }
      figures.opening_sides = opening.value_or(SideAmounts());
      figures.closing_sides = closing.value_or(SideAmounts());
    }
  }

  // The footer: the top-level rows, listed or left out as zero (which adds nothing).
  result.totals.resize(period_count);
  for (size_t p = 0; p < period_count; ++p) {
    TrialBalanceTotals& totals = result.totals[p];
    bool in_range = true;
    for (const TrialBalanceRow& row : rows) {
      if (row.level != 1) continue;
      const TrialBalanceFigures& figures = row.figures[p];
      in_range = in_range && AddTo(totals.opening, figures.opening_sides) &&
                 AddTo(totals.turnover, {figures.debit, figures.credit}) &&
                 AddTo(totals.closing, figures.closing_sides);
    }
    if (!in_range) {
      const std::string text = fmt::format("{}: the totals are beyond the range of money",
                                           MonthsText(result.periods[p]));
      result.warnings.push_back(
          support::WarningText(CaughtError(error_number::kOverflow, kSource, text), kLocation));
      result.differences.push_back(text);
      continue;
    }
    NameDifferences(result.periods[p], totals, result.differences);
  }

  // Rows left out as zero: kept when a row below them is kept.
  std::vector<bool> keep(rows.size(), true);
  if (nonzero) {
    // In code order a row's parent comes before it, so walking backwards sees every row below
    // a parent before the parent.
    std::fill(keep.begin(), keep.end(), false);
    for (size_t r = rows.size(); r-- > 0;) {
      if (rows[r].failed || !AllZero(rows[r])) keep[r] = true;
      if (!keep[r]) continue;
      const int parent = chart[listed[r]].parent;
      if (parent >= 0 && row_of[static_cast<size_t>(parent)] >= 0) {
        keep[static_cast<size_t>(row_of[static_cast<size_t>(parent)])] = true;
      }
    }
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    if (!keep[r]) continue;
    if (rows[r].failed) result.failed = true;
    result.rows.push_back(std::move(rows[r]));
  }
  if (!result.warnings.empty()) result.failed = true;
}

// The parts' rows by code over the union of their charts; a subtracted part's figures taken
// away. Each row's name and side are those of the first part that has its code.
TrialBalance CombineTrialBalances(const std::vector<TrialBalanceTerm>& terms,
                                  const TrialBalanceOptions& options) {
  TrialBalance result;
  if (terms.empty()) return result;
  const TrialBalance& first = *terms.front().part;
  result.YY = first.YY;
  result.M1 = first.M1;
  result.M2 = first.M2;
  result.periods = first.periods;
  const size_t period_count = result.periods.size();
  for (const TrialBalanceTerm& term : terms) {
    const std::vector<TrialBalancePeriod>& periods = term.part->periods;
    const bool same = periods.size() == period_count &&
                      std::equal(periods.begin(), periods.end(), result.periods.begin(),
                                 [](const TrialBalancePeriod& a, const TrialBalancePeriod& b) {
                                   return a.M1 == b.M1 && a.M2 == b.M2;
                                 });
    if (!same) throw Refused("the trial balances to add up are not of the same periods");
  }

  std::vector<ChartSubject> chart;
  for (const TrialBalanceTerm& term : terms) {
    for (const TrialBalanceRow& row : term.part->rows) {
      chart.push_back({row.code, row.name, row.side, 1, -1, false});
    }
  }
  PlaceInTree(chart);  // keeps the first part's subject of each code
  std::vector<size_t> listed;
  std::vector<int> row_of;
  ListSubjects(chart, options.depth, &listed, &row_of);
  std::vector<TrialBalanceRow> rows;
  rows.reserve(listed.size());
  for (const size_t index : listed) rows.push_back(RowOf(chart, index, period_count));
  const auto row_of_code = [&](const std::string& code) -> TrialBalanceRow* {
    const auto at = std::lower_bound(
        chart.begin(), chart.end(), code,
        [](const ChartSubject& subject, const std::string& c) { return subject.code < c; });
    if (at == chart.end() || at->code != code) return nullptr;
    const int index = row_of[static_cast<size_t>(at - chart.begin())];
    return index < 0 ? nullptr : &rows[static_cast<size_t>(index)];
  };
  for (const TrialBalanceTerm& term : terms) {
    for (const std::string& warning : term.part->warnings) result.warnings.push_back(warning);
    for (const TrialBalanceRow& part : term.part->rows) {
      TrialBalanceRow* row = row_of_code(part.code);
      if (row == nullptr) continue;
      for (const std::string& warning : part.warnings) AddWarning(*row, warning);
      if (part.failed) row->failed = true;
      for (size_t p = 0; p < period_count; ++p) {
        TrialBalanceFigures& sum = row->figures[p];
        const TrialBalanceFigures& add = part.figures[p];
        const std::pair<Money*, Money> figures[] = {{&sum.opening, add.opening},
                                                    {&sum.debit, add.debit},
                                                    {&sum.credit, add.credit},
                                                    {&sum.closing, add.closing}};
        for (const auto& [into, figure] : figures) {
          const std::optional<Money> next =
              term.subtract ? into->TrySubtract(figure) : into->TryAdd(figure);
          if (next) {
            *into = *next;
            continue;
          }
          AddWarning(*row, support::WarningText(
                               CaughtError(error_number::kOverflow, kSource,
                                           fmt::format("{}: the figures of subject {} add up "
                                                       "beyond the range of money",
                                                       MonthsText(result.periods[p]), row->code)),
                               kLocation));
        }
      }
    }
  }
  FinishTrialBalance(result, std::move(rows), chart, listed, row_of, options.nonzero);
  return result;
}

}  // namespace tallyweave::engine

namespace tallyweave {

// The API's cutting of periods (tallyweave/trial_balance.h) is the engine's.
std::vector<TrialBalancePeriod> PeriodsOf(int16_t M1, int16_t M2, PeriodColumns columns) {
  std::vector<TrialBalancePeriod> periods;
  if (columns == PeriodColumns::kNone) {
    periods.push_back({M1, M2});
    return periods;
  }
  const int16_t length = columns == PeriodColumns::kMonth ? 1 : 3;
  for (int16_t first = M1; first <= M2;) {
    // A quarter ends in month 3, 6, 9 or 12.
    const int16_t end =
        static_cast<int16_t>(std::min<int>(M2, ((first - 1) / length + 1) * length));
    periods.push_back({first, end});
    first = static_cast<int16_t>(end + 1);
  }
  return periods;
}

}  // namespace tallyweave
