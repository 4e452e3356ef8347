// `tallyweave trial-balance`: the trial balance of the year's chart (Dev::GetTrialBalance, or a
// group's books added up, GetGroupTrialBalance), written by the template layer's trial-balance
// writers (template/trial_balance_writers.h); or, with --lines, the lines behind one subject's row
// (PrintLines, PrintGroupLines).
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "command.h"
#include "template/fill.h"
#include "template/terminal_text.h"
#include "template/trial_balance_writers.h"

namespace tallyweave::tool {
namespace {

using templates::OutputFormat;

// Holds the options of one `trial-balance` run and carries them out. Add binds the command-line
// options to the fields, and Run then turns the texts that need parsing into options_ and picks
// one of four paths: one book or a group, and on either the whole trial balance or the lines
// behind one row. Both trial balance paths end in Write, which alone decides their exit status,
// while both lines paths start from LinesRequest. The order matters, since LinesRequest copies the
// months that Run has parsed.
class TrialBalanceCommand final : public Subcommand {
 public:
  // The parser keeps references to the fields bound here and fills them later, while it parses, so
  // this object must stay alive and at the same address until then.
  void Add(CLI::App& parent) override {
    CLI::App* app = parent.add_subcommand(
        "trial-balance",
        "The trial balance (科目余额表): every subject of the year's chart at every level of its "
        "code tree, with its name, balance side (方向), opening balance, debit and credit "
        "turnover and closing balance, each balance on its debit or credit column; the "
        "figures are the library's own (期初, 借方, 贷方, 期末 of each code), asked for in one "
        "whole-report call on one snapshot of the books. The footer (合计) totals the top-level "
        "subjects; when its debits and credits do not tie the command names the difference and "
        "exits 1, as it does when a figure fails. With a group's books (--books, --books-file), "
        "every book's trial balance added up subject by subject over the union of their charts");
    books_.Add(app);
    AddOf(app, &of_);
    AddGroupJobs(app, &jobs_);
    // Kept as text and parsed in Run. An empty text also tells Write that the months were not
    // given, so that it names the ones taken.
    app->add_option("--months", months_,
                    "M1-M2, or one month M (months outside 1 to 12 mean the current month)");
    app->add_option("--report-year", options_.YY, "Year of the chart and tables; 0: the --year");
    app->add_option("--depth", options_.depth,
                    "The deepest level of the code tree listed (1: the top-level subjects); 0 "
                    "lists every level")
        ->check(CLI::NonNegativeNumber);
    app->add_option("--columns", columns_,
                    "month or quarter: a column group per month, or per calendar quarter (cut to "
                    "the months asked for); none: one period (the default)")
        ->check(CLI::IsMember({"none", "month", "quarter"}));
    app->add_flag("--nonzero", options_.nonzero,
                  "Leave out the subjects whose every figure is 0 and that have no such subject "
                  "below them");
    app->add_flag("--signed", signed_,
                  "Each balance in one column, debit positive and credit negative (the footer's "
                  "balances then add up to 0), instead of a debit and a credit column");
    app->add_option("--project", options_.Project, "Project filter");
    app->add_option("--department", options_.Department, "Department or employee filter");
    app->add_option("--goods", options_.Goods, "Goods or material filter");
    app->add_option("--company", options_.Company, "Company (counterparty) filter");
    app->add_option("--currency", options_.ForeignCur, "Foreign currency filter");
    app->add_flag("--quantity", options_.isQuantity, "Quantities instead of money");
    app->add_flag("--fcur2rmb", options_.isFCur2RMB,
                  "With --currency: local-currency money instead of the foreign amount");
    app->add_option("--format", format_,
                    "table, csv, json or xlsx. Default: from the extension of -o (.xlsx; .json; "
                    ".txt for table; else csv); without -o, table on a terminal, else csv. xlsx: "
                    "a sheet with the code tree as outline levels, amounts as numbers")
        ->check(CLI::IsMember({"table", "csv", "json", "xlsx"}));
    app->add_option("-o,--output", output_,
                    "Write to this file instead of standard output (by the rules of fill -o); "
                    "required for xlsx");
    app->add_option("--lines", lines_subject_,
                    "Print the voucher lines behind the row of this subject instead, as lines "
                    "prints them: the opening voucher and every line up to the last month, which "
                    "add up to the row's closing balance (期末), under the same months and "
                    "filters");
    // Parsing only marks the command as chosen; no books are opened until Run.
    app->callback([this] { chosen = true; });
  }

  int Run() override {
    // Without --months, M1 and M2 keep the defaults of TrialBalanceOptions.
    if (!months_.empty()) std::tie(options_.M1, options_.M2) = ParseMonths(months_);
    // The option's check lets through only the three words, so the last branch stands for "none".
    options_.columns = columns_ == "month"     ? PeriodColumns::kMonth
                       : columns_ == "quarter" ? PeriodColumns::kQuarter
                                               : PeriodColumns::kNone;
    const OutputFormat format = ChooseFormat(format_, output_);
    // Leaves before the refusal of --of below, which holds only for a single book.
    if (books_.IsGroup()) return RunGroup(format);
    RefuseOfWithoutGroup(of_);
    Dev dev;
    size_t warnings = 0;
    // The hooks hold the address of `warnings`, so they are declared after it and destroyed before
    // it. They are in place before the books are opened, so warnings from the opening are counted
    // too.
    ScopedHooks hooks(WarningsToStderr({}, &warnings));
    std::unique_ptr<Connection> connection = books_.Open(dev);
    if (!connection) return kFailed;
    if (!lines_subject_.empty()) {
      // --columns, --depth, --nonzero and --signed have no effect from here on: the request has no
      // place for them and PrintLines is not given them.
      ReportRequest request = LinesRequest();
      return PrintLines(dev, *connection, request, format, output_, warnings);
    }
    CaughtError error;
    // Write takes `error` by reference and reads it only once its arguments are evaluated, so it
    // sees what GetTrialBalance stored there.
    return Write(dev.GetTrialBalance(*connection, options_, &error), error, format);
  }

 private:
  // The trial balance of --of's books (every book's without it) added up.
  int RunGroup(OutputFormat format) {
    // The second argument is where `value` passes its --explain flag; this command has no such
    // option, hence false.
    const std::unique_ptr<templates::Group> group = books_.MakeGroup(jobs_, false);
    if (!group) return kFailed;
    if (!lines_subject_.empty()) {
      ReportRequest request = LinesRequest();
      return PrintGroupLines(*group, request, of_, format, output_);
    }
    CaughtError error;
    return Write(templates::GetGroupTrialBalance(*group, options_, of_, &error), error, format);
  }

  // Writes the trial balance, its warnings and what does not tie; the exit status.
  int Write(const std::optional<TrialBalance>& tb, const CaughtError& error,
            OutputFormat format) const {
    // With no trial balance there is nothing to write, so the output file is not touched.
    if (!tb) {
      Complain(error.Description);
      return kFailed;
    }
    // The months it took, when --months did not give them.
    if (months_.empty()) NoteDefaultMonths(templates::FillMonths{tb->M1, tb->M2}.Describe());
    // Each row's warnings once, before the output; a call's own too.
    std::vector<std::string> failed;
    for (const TrialBalanceRow& row : tb->rows) {
      for (const std::string& warning : row.warnings) {
        templates::WriteWarning(std::cerr, warning, StderrIsTerminal());
      }
      // A failed row does not stop the run: its code is gathered here and named after the output
      // is written.
      if (row.failed) failed.push_back(row.code);
    }
    for (const std::string& warning : tb->warnings) {
      templates::WriteWarning(std::cerr, warning, StderrIsTerminal());
    }
    // Returns an empty text on success, else the reason. The checks after it run either way, so
    // one run reports an output failure, failed figures and differences together.
    const std::string failure = templates::WriteTrialBalanceTo(*tb, format, signed_, output_);
    if (!failure.empty()) Complain(failure);
    if (!failed.empty()) {
      // For example, failed rows 1001 and 1002 give "the figures of 2 subjects failed: 1001,
      // 1002", and 1001 alone gives "the figures of 1 subject failed: 1001".
      Complain(fmt::format("the figures of {} subject{} failed: {}", failed.size(),
                           failed.size() == 1 ? "" : "s", fmt::join(failed, ", ")));
    }
    for (const std::string& difference : tb->differences) {
      Complain("the trial balance does not tie: " + difference);
    }
    // A table written in full can still end in kFailed, when a figure failed or the totals do not
    // tie. Warnings alone leave the status at kOk.
    return failure.empty() && failed.empty() && tb->ties() ? kOk : kFailed;
  }

  // The request of the lines behind a row: the subject's closing balance, under the trial
  // balance's months and filters, the defaults taken as the trial balance takes them.
  ReportRequest LinesRequest() const {
    // Each filter is copied by hand, so one added to TrialBalanceOptions must be added here too,
    // or the lines would no longer add up to the row. With --months 4-6 --columns month, the
    // request still covers the one period with M1 4 and M2 6, not three.
    ReportRequest request;
    request.Sid = lines_subject_;
    // Fixed to the closing balance, whose lines take in the opening voucher; a turnover would
    // leave that out.
    request.rdt = ReportDataType::期末;
    request.M1 = options_.M1;
    request.M2 = options_.M2;
    request.YY = options_.YY;
    request.Project = options_.Project;
    request.Department = options_.Department;
    request.Goods = options_.Goods;
    request.Company = options_.Company;
    request.ForeignCur = options_.ForeignCur;
    request.isQuantity = options_.isQuantity;
    request.isFCur2RMB = options_.isFCur2RMB;
    return request;
  }

  BooksOptions books_;
  std::string of_;
  size_t jobs_ = 0;
  // Mostly filled by the parser directly; M1, M2 and columns are set only at the start of Run.
  TrialBalanceOptions options_;
  std::string months_;
  std::string columns_ = "none";
  // Empty when --format is not given; ChooseFormat then goes by output_.
  std::string format_;
  std::string output_;
  // Empty means the whole trial balance; any other text switches Run to the lines.
  std::string lines_subject_;
  bool signed_ = false;
};

}  // namespace

// The command lives on the heap, so handing the pointer on does not move the fields that Add has
// bound.
std::unique_ptr<Subcommand> MakeTrialBalanceCommand() {
  return std::make_unique<TrialBalanceCommand>();
}

}  // namespace tallyweave::tool
