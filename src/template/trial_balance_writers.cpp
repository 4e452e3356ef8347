// Writers of the trial balance.
#include "template/trial_balance_writers.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "template/files.h"
#include "template/output_file.h"
#include "template/periods.h"
#include "template/terminal_text.h"

namespace tallyweave::templates {
namespace {

using Json = nlohmann::ordered_json;

// The amounts of one period's column group, in the order of their titles.
std::vector<Money> GroupAmounts(const TrialBalanceFigures& f, bool signed_balances) {
  // The order must match GroupTitles: four amounts with signed balances, six without. An opening
  // debit of 0 and credit of 30 gives -30 as the signed opening balance.
  if (signed_balances) {
    // Each side is positive or 0 and the other 0, so the difference cannot leave the range.
    return {f.opening_sides.debit.TrySubtract(f.opening_sides.credit).value_or(Money()), f.debit,
            f.credit, f.closing_sides.debit.TrySubtract(f.closing_sides.credit).value_or(Money())};
  }
  return {f.opening_sides.debit, f.opening_sides.credit, f.debit, f.credit,
          f.closing_sides.debit, f.closing_sides.credit};
}

// Gives the totals in the same order as GroupAmounts, so that each footer amount stands under its
// own column.
std::vector<Money> TotalAmounts(const TrialBalanceTotals& t, bool signed_balances) {
  if (signed_balances) {
    // Totals of either side may be near the range's ends, and their difference beyond it; such
    // totals are named among the differences, and the footer shows 0 there.
    return {t.opening.debit.TrySubtract(t.opening.credit).value_or(Money()), t.turnover.debit,
            t.turnover.credit, t.closing.debit.TrySubtract(t.closing.credit).value_or(Money())};
  }
  return {t.opening.debit,   t.opening.credit, t.turnover.debit,
          t.turnover.credit, t.closing.debit,  t.closing.credit};
}

// The titles for one period's group. Their number and order are tied to GroupAmounts and
// TotalAmounts; a column added to one must be added to all three.
std::vector<std::string> GroupTitles(bool signed_balances) {
  if (signed_balances) return {"期初余额", "本期借方", "本期贷方", "期末余额"};
  return {"期初借方", "期初贷方", "本期借方", "本期贷方", "期末借方", "期末贷方"};
}

// Every column title: the subject's columns, then each period's group.
std::vector<std::string> Titles(const TrialBalance& tb, const TrialBalanceLayout& layout) {
  // The subject titles must agree with SubjectTexts and SubjectColumns. In a CSV or workbook of
  // two periods with separate sides this gives 4 + 2 * 6 = 16 titles.
  std::vector<std::string> titles = {"科目编码", "科目名称"};
  if (!layout.for_terminal) titles.push_back("级次");
  titles.push_back("方向");
  for (const TrialBalancePeriod& period : tb.periods) {
    for (const std::string& title : GroupTitles(layout.signed_balances)) {
      // The period's label is put before a title only when there are several periods, since the
      // titles would otherwise repeat from group to group.
      titles.push_back(tb.periods.size() > 1
                           ? fmt::format("{} {}", PeriodLabel(period.M1, period.M2), title)
                           : title);
    }
  }
  return titles;
}

std::string_view SideText(BalanceSide side) { return side == BalanceSide::kDebit ? "借" : "贷"; }

// The texts of a row before its amounts.
std::vector<std::string> SubjectTexts(const TrialBalanceRow& row,
                                      const TrialBalanceLayout& layout) {
  std::vector<std::string> texts = {row.code};
  // The terminal form shows the level by indenting the name, two spaces a level from the second
  // on: level 3 gets four spaces. The max keeps a level of 0 from turning into a huge unsigned
  // count. The other forms leave the name as it is and give the level a column of its own.
  if (layout.for_terminal) {
    texts.push_back(std::string(static_cast<size_t>(std::max(row.level - 1, 0)) * 2, ' ') +
                    row.name);
  } else {
    texts.push_back(row.name);
    texts.push_back(std::to_string(row.level));
  }
  texts.emplace_back(SideText(row.side));
  return texts;
}

// The number of texts SubjectTexts returns, and so the index of the first amount column. The
// footer's empty cells and the workbook's columns are counted from it.
size_t SubjectColumns(const TrialBalanceLayout& layout) { return layout.for_terminal ? 3 : 4; }

std::string Amount(Money money) { return money.ToString(); }

// Names the six amounts by position, so it needs the list made without signed balances. Amounts
// are written as strings, which keeps a JSON reader from rounding them to binary floating point.
Json SidesJson(const std::vector<Money>& six) {
  Json out;
  const char* names[] = {"opening_debit", "opening_credit", "debit",
                         "credit",        "closing_debit",  "closing_credit"};
  for (size_t i = 0; i < 6; ++i) out[names[i]] = Amount(six[i]);
  return out;
}

// A temporary file removed when it goes out of scope.
struct TemporaryFile {
  std::string path;
  ~TemporaryFile() {
    // Runs on each way out of the scope that holds the file, early returns included. An empty path
    // means there is nothing to remove.
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Why the two-decimal forms cannot show the grid: the first figure they cannot show, named by
// its row's subject (or the footer) and its column.
std::string NotShown(const TrialBalance& tb, const FilledGrid& grid) {
  const std::optional<std::pair<size_t, size_t>> at = FigureNotShown(grid);
  if (!at) return {};
  // Row 0 of the grid holds the titles, so grid row r is `tb.rows[r - 1]`. With three subjects,
  // rows 1 to 3 are subjects and row 4 is the footer.
  const auto [r, c] = *at;
  const std::string row =
      r >= 1 && r <= tb.rows.size() ? "subject " + tb.rows[r - 1].code : std::string("the footer");
  return fmt::format(
      "the trial balance's figure {} of {} ({}) cannot be written with two decimals: rounded, "
      "it is beyond the range of money",
      grid.cell(r, c).figure->ToString(), row, grid.cell(0, c).text);
}

// The workbook, written whole at `path`.
std::string WriteXlsxFile(const TrialBalance& tb, bool signed_balances, const std::string& path) {
  // Not the terminal layout, so there are four subject columns: code, name, level and side.
  const TrialBalanceLayout layout{signed_balances, false};
  // The workbook owns the sheet and the formats made from it; they are not freed one by one.
  lxw_workbook* workbook = workbook_new(path.c_str());
  if (workbook == nullptr) return fmt::format("cannot create the workbook {}", path);
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "科目余额表");
  lxw_format* heading = workbook_add_format(workbook);
  format_set_bold(heading);
  format_set_align(heading, LXW_ALIGN_CENTER);
  format_set_text_wrap(heading);
  format_set_bottom(heading, LXW_BORDER_THIN);
  lxw_format* number = workbook_add_format(workbook);
  format_set_num_format(number, "#,##0.00");
  lxw_format* bold = workbook_add_format(workbook);
  format_set_bold(bold);
  format_set_top(bold, LXW_BORDER_THIN);
  lxw_format* bold_number = workbook_add_format(workbook);
  format_set_bold(bold_number);
  format_set_num_format(bold_number, "#,##0.00");
  format_set_top(bold_number, LXW_BORDER_THIN);

  std::vector<lxw_format*> indents;
  // One format for each indent from 0 to 7, looked up below by the row's clamped outline level, so
  // both must keep the same upper limit.
  for (uint8_t level = 0; level < 8; ++level) {
    indents.push_back(workbook_add_format(workbook));
    format_set_indent(indents.back(), level);
  }
  const std::vector<std::string> titles = Titles(tb, layout);
  const size_t first_amount = SubjectColumns(layout);
  // Widths for the texts as a terminal counts them, wide characters twice, as a spreadsheet
  // shows them.
  std::vector<size_t> widths(titles.size(), 0);
  // Each column starts at its title's width and grows with the subject texts. The title "科目编码"
  // takes 8, so a code of 6 digits leaves it at 8 and the column is set to 10.
  for (size_t c = 0; c < titles.size(); ++c) widths[c] = DisplayWidth(titles[c]);
  for (const TrialBalanceRow& row : tb.rows) {
    const std::vector<std::string> texts = SubjectTexts(row, layout);
    for (size_t c = 0; c < texts.size(); ++c) {
      // The name's indent comes from the cell format and not from spaces in the text, so its room
      // is added by hand, at two characters a level.
      const size_t indent = c == 1 ? 2 * static_cast<size_t>(std::clamp(row.level - 1, 0, 7)) : 0;
      widths[c] = std::max(widths[c], DisplayWidth(texts[c]) + indent);
    }
  }
  for (size_t c = 0; c < titles.size(); ++c) {
    // Amount columns get a fixed width, because the loop above measured only the subject texts and
    // `widths` holds nothing but titles there.
    const double width = c >= first_amount ? 16.0 : static_cast<double>(widths[c] + 2);
    worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), width,
                         nullptr);
  }
  for (size_t c = 0; c < titles.size(); ++c) {
    worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), titles[c].c_str(), heading);
  }
  const auto write_amount = [&](lxw_row_t r, size_t c, Money money, lxw_format* format) {
    // A zero amount leaves its cell empty. In the footer, recognised by its format, a blank cell
    // is still written so that the line above the totals has no gap.
    if (money.IsZero()) {
      if (format == bold_number) worksheet_write_blank(sheet, r, static_cast<lxw_col_t>(c), format);
      return;
    }
    worksheet_write_number(sheet, r, static_cast<lxw_col_t>(c), money.ToDouble(), format);
  };
  // Row 0 holds the titles. After the loop `r` is the row after the last subject, where the footer
  // goes; without subjects that is row 1.
  lxw_row_t r = 1;
  for (const TrialBalanceRow& row : tb.rows) {
    // A spreadsheet has eight outline levels; deeper subjects fold with the eighth.
    lxw_row_col_options options{};
    options.level = static_cast<uint8_t>(std::clamp(row.level - 1, 0, 7));
    worksheet_set_row_opt(sheet, r, LXW_DEF_ROW_HEIGHT, nullptr, &options);
    const std::vector<std::string> texts = SubjectTexts(row, layout);
    for (size_t c = 0; c < texts.size(); ++c) {
      const auto col = static_cast<lxw_col_t>(c);
      // Column 2 is the level, written as a number so that the spreadsheet can sort and filter by
      // it; its text from SubjectTexts is not used here.
      if (c == 2) {
        worksheet_write_number(sheet, r, col, row.level, nullptr);
      } else {
        // The name indented by its level, as the table indents it.
        worksheet_write_string(sheet, r, col, texts[c].c_str(),
                               c == 1 ? indents[static_cast<size_t>(options.level)] : nullptr);
      }
    }
    // The column runs on from one period to the next, which sets the groups side by side in the
    // order of the titles.
    size_t c = first_amount;
    for (const TrialBalanceFigures& figures : row.figures) {
      for (const Money money : GroupAmounts(figures, signed_balances)) {
        write_amount(r, c++, money, number);
      }
    }
    ++r;
  }
  worksheet_write_string(sheet, r, 0, "合计", bold);
  // Blank cells carry the footer's top border across the subject columns; a cell never written
  // would have no format.
  for (size_t c = 1; c < first_amount; ++c) {
    worksheet_write_blank(sheet, r, static_cast<lxw_col_t>(c), bold);
  }
  size_t c = first_amount;
  for (const TrialBalanceTotals& totals : tb.totals) {
    for (const Money money : TotalAmounts(totals, signed_balances)) {
      write_amount(r, c++, money, bold_number);
    }
  }
  // Shows the outline, with its fold symbols in the row above the folded rows instead of below
  // them.
  worksheet_outline_settings(sheet, LXW_TRUE, LXW_FALSE, LXW_TRUE, LXW_FALSE);
  // Keeps the title row and the code and name columns in view while scrolling.
  worksheet_freeze_panes(sheet, 1, 2);
  worksheet_set_landscape(sheet);
  worksheet_set_paper(sheet, 9);  // A4
  // One page wide and as many pages long as the rows need; the next call repeats the title row on
  // each of them.
  worksheet_fit_to_pages(sheet, 1, 0);
  worksheet_repeat_rows(sheet, 0, 0);
  // The file is put together and written here, and the workbook is freed with its sheet and
  // formats, so none of those pointers may be used afterwards.
  const lxw_error result = workbook_close(workbook);
  if (result != LXW_NO_ERROR) {
    return fmt::format("cannot write the workbook {}: {}", path, lxw_strerror(result));
  }
  return {};
}

// The text forms to `sink`; nothing when a figure cannot be shown.
std::string WriteText(const TrialBalance& tb, OutputFormat format, bool signed_balances,
                      const TextSink& sink) {
  // JSON goes first because it does without the grid: it always carries both sides of each
  // balance, whatever `signed_balances` says, and needs no check for two decimals.
  if (format == OutputFormat::kJson) {
    sink(TrialBalanceJson(tb));
    return {};
  }
  const bool table = format == OutputFormat::kTable;
  const FilledGrid grid = TrialBalanceGrid(tb, {signed_balances, table});
  // Checked before the first piece goes to the sink, so a figure that cannot be shown leaves no
  // half-written report.
  if (std::string not_shown = NotShown(tb, grid); !not_shown.empty()) return not_shown;
  if (table) {
    WriteTable(grid, sink);
  } else {
    // Every format but JSON and the table ends up here; both callers send kXlsx to WriteXlsxFile
    // before they reach this function.
    WriteCsvReport(grid, sink);
  }
  return {};
}

}  // namespace

// Builds a title row, one row for each subject and the footer, all equally wide. NotShown relies
// on this shape to name a figure's subject and column. Amounts are kept apart from the cells: each
// AddFigure is matched by one push_back in the same order, and a figure cell added without its
// amount would shift all later ones.
FilledGrid TrialBalanceGrid(const TrialBalance& tb, const TrialBalanceLayout& layout) {
  auto grid = std::make_shared<ReportGrid>();
  std::vector<Money> figures;
  for (const std::string& title : Titles(tb, layout)) grid->AddText(title);
  grid->EndRow();
  for (const TrialBalanceRow& row : tb.rows) {
    for (const std::string& text : SubjectTexts(row, layout)) grid->AddText(text);
    for (const TrialBalanceFigures& f : row.figures) {
      for (const Money money : GroupAmounts(f, layout.signed_balances)) {
        grid->AddFigure({});
        figures.push_back(money);
      }
    }
    grid->EndRow();
  }
  grid->AddText("合计");
  // Starts at 1 because "合计" fills the first column: two empty cells on a terminal, three
  // elsewhere.
  for (size_t c = 1; c < SubjectColumns(layout); ++c) grid->AddText({});
  for (const TrialBalanceTotals& totals : tb.totals) {
    for (const Money money : TotalAmounts(totals, layout.signed_balances)) {
      grid->AddFigure({});
      figures.push_back(money);
    }
  }
  grid->EndRow();
  return FilledGrid(std::move(grid), std::move(figures));
}

std::string TrialBalanceJson(const TrialBalance& tb) {
  // An ordered object, so the keys appear in the output in the order of the assignments below.
  Json out;
  out["YY"] = tb.YY;
  out["M1"] = tb.M1;
  out["M2"] = tb.M2;
  Json periods = Json::array();
  // Each period becomes an array of two, its M1 and then its M2.
  for (const TrialBalancePeriod& period : tb.periods) periods.push_back({period.M1, period.M2});
  out["periods"] = std::move(periods);
  Json rows = Json::array();
  for (const TrialBalanceRow& row : tb.rows) {
    Json json;
    json["code"] = row.code;
    json["name"] = row.name;
    json["side"] = std::string(SideText(row.side));
    json["level"] = row.level;
    json["parent"] = row.parent;
    json["has_children"] = row.has_children;
    json["failed"] = row.failed;
    json["warnings"] = row.warnings;
    Json figures = Json::array();
    for (const TrialBalanceFigures& f : row.figures) {
      // False here whatever the caller chose for other forms, as SidesJson reads six amounts and
      // the signed list has four.
      Json figure = SidesJson(GroupAmounts(f, false));
      figure["opening"] = Amount(f.opening);
      figure["closing"] = Amount(f.closing);
      figures.push_back(std::move(figure));
    }
    json["figures"] = std::move(figures);
    rows.push_back(std::move(json));
  }
  out["rows"] = std::move(rows);
  Json totals = Json::array();
  for (const TrialBalanceTotals& t : tb.totals) {
    Json total = SidesJson(TotalAmounts(t, false));
    total["ties"] = t.ties();
    totals.push_back(std::move(total));
  }
  out["totals"] = std::move(totals);
  out["differences"] = tb.differences;
  out["warnings"] = tb.warnings;
  out["failed"] = tb.failed;
  out["ties"] = tb.ties();
  // Written on one line with non-ASCII text left as UTF-8. Invalid UTF-8 in a name or warning is
  // replaced by U+FFFD, where the default handler would throw.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string WriteTrialBalanceTo(const TrialBalance& tb, OutputFormat format, bool signed_balances,
                                const std::string& path) {
  std::string failure;
  if (format == OutputFormat::kXlsx) {
    // The xlsx library writes to a path and not through a sink, so it is given the output's
    // temporary path. Commit follows only when the whole workbook was written.
    const std::unique_ptr<OutputFile> out = OutputFile::OpenForNamedWriter(path, &failure);
    if (!out) return failure;
    failure = WriteXlsxFile(tb, signed_balances, out->temporary_path());
    return failure.empty() ? out->Commit() : failure;
  }
  const std::unique_ptr<OutputFile> out =
      path.empty() ? OutputFile::StandardOutput() : OutputFile::Open(path, &failure);
  if (!out) return failure;
  failure =
      WriteText(tb, format, signed_balances, [&out](std::string_view piece) { out->Write(piece); });
  // A failure from WriteText is returned without calling Commit; otherwise Commit's own result is
  // the answer.
  return failure.empty() ? out->Commit() : failure;
}

std::string WriteTrialBalanceBytes(const TrialBalance& tb, OutputFormat format,
                                   bool signed_balances, std::string* bytes) {
  // The text forms append piece by piece, so old content has to go first. A figure that cannot be
  // shown then leaves `*bytes` empty.
  bytes->clear();
  if (format != OutputFormat::kXlsx) {
    return WriteText(tb, format, signed_balances,
                     [bytes](std::string_view piece) { bytes->append(piece); });
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tallyweave-XXXXXX.xlsx").string();
  // mkstemps writes the chosen name over the six X's in `pattern`, and 5 is the length of the
  // ".xlsx" after them. The descriptor is closed at once, since the workbook writer opens the file
  // by name.
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) return "cannot make a temporary file for the workbook";
  ::close(fd);
  // Takes charge of the file only once it exists, and removes it after the read below as well as
  // on a failure.
  const TemporaryFile file{pattern};
  if (std::string failure = WriteXlsxFile(tb, signed_balances, file.path); !failure.empty()) {
    return failure;
  }
  if (!ReadWholeFile(file.path, bytes)) return "cannot read the workbook back";
  return {};
}

}  // namespace tallyweave::templates
