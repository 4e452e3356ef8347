// `tallyweave fill`: a template read, filled and written by the template layer (template/fill.h,
// template/write.h); this file holds the options and what the command says.
#include <algorithm>
#include <climits>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "command.h"
#include "template/files.h"
#include "template/terminal_text.h"
#include "template/write.h"

namespace tallyweave::tool {
namespace {

using templates::FilledTemplate;
using templates::OutputFormat;
using templates::Template;

class FillCommand final : public Subcommand {
 public:
  void Add(CLI::App& parent) override {
    CLI::App* app = parent.add_subcommand(
        "fill",
        "Fill a report template. A CSV file (UTF-8): every cell beginning with \"=\" is a "
        "formula, such as =期末(\"1001+1002\"), =本期(\"6001\", M1=1, M2=3), "
        "=借方(\"1002\", Project=\"P01\"), or arithmetic over figures, numbers and cells: "
        "=期末(\"1001\")-B7, =SUM(C3:C12); a check formula, =审核(C25 = G25, \"...\"), which "
        "shows whether it holds (a failed one is a warning and exit status 1); a header of "
        "periods, =期间(1-12, 月), which fills the formulas under it once per month in the columns "
        "to its right; every other cell is copied as it stands. An xlsx or "
        "xlsm workbook: every sheet is a template; each formula (or text beginning with \"=\") "
        "that calls a figure type becomes its number, with its style, and everything else is "
        "kept, the workbook's own formulas for the spreadsheet to compute on opening");
    app->add_option("TEMPLATE", template_path_, "The template file")->required();
    books_.Add(app);
    app->add_option("--months", months_, "M1-M2 (or M) for formulas that do not name M1 or M2");
    app->add_option("--format", format_,
                    "table, csv, json or xlsx. Default: from the extension of -o (.xlsx, and .xlsm "
                    "for a workbook template; .json; .txt for table; else csv); without -o, "
                    "table when standard output is a terminal and csv otherwise. A workbook "
                    "template filled as xlsx is filled in place; as table, csv or json, one of "
                    "its sheets is printed (--sheet)")
        ->check(CLI::IsMember({"table", "csv", "json", "xlsx"}));
    app->add_option("--sheet", sheet_,
                    "The sheet of a workbook template printed as table, csv or json (default: "
                    "the first)");
    app->add_option("-o,--output", output_,
                    "Write to this file instead of standard output; required for xlsx. A regular "
                    "file is replaced whole or not at all, keeping its permissions; a symbolic "
                    "link is followed; a FIFO or a device (/dev/stdout) is written as it is; a "
                    "directory, a socket and the template itself are refused");
    app->add_option("-j,--jobs", jobs_,
                    "Connections that read at once, each on a thread of its own (1: one after "
                    "another on one connection). With --per-cell each asks for figures; the "
                    "books of a group are read at once; the whole-report fill of one book "
                    "evaluates on one connection, and where its snapshot can be shared "
                    "(PostgreSQL, SQLite in rollback-journal mode) the others join it to read its "
                    "lines, split by subject, at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    app->add_flag("--per-cell", per_cell_,
                  "Ask for each figure on its own with GetReportData, each statement reading the "
                  "books as they are then (the default asks for the whole report in one call "
                  "that reads one snapshot of the books, so that a report filled while vouchers "
                  "are posted still balances); the output is the same");
    AddRetries(app, &retries_);
    AddExplain(app, &explain_,
               ", as value --explain does (on one connection, whatever --jobs says)");
    app->add_flag("--with-lines", with_lines_,
                  "With xlsx output: add a sheet 明细 with the voucher lines of every figure, one "
                  "block per figure cell, and link each figure cell to its block (a CSV template "
                  "becomes a fresh workbook; a workbook template gets the sheet after its own)");
    app->add_flag("--strict", strict_,
                  "Refuse to fill (exit status 1) when the template has findings, as check "
                  "reports them; without it they are warnings and the fill goes on");
    app->add_flag("--no-checks", no_checks_,
                  "Exit 0 though a check formula of the template (=审核(C25 = G25, \"...\")) "
                  "does not hold; the checks are computed and a failed one is a warning all the "
                  "same (without this, exit status 1)");
    app->callback([this] { chosen = true; });
  }

  int Run() override {
    const bool workbook = templates::IsWorkbookFile(template_path_);
    const OutputFormat format = ChooseFormat(format_, output_, workbook);
    CheckUsage(workbook, format);
    std::error_code ec;
    if (!output_.empty() && std::filesystem::equivalent(output_, template_path_, ec)) {
      Complain(fmt::format("-o {} names the template itself, which a fill only reads", output_));
      return kFailed;
    }
    const templates::FillDefaults defaults = FillMonthsOf(months_);
    std::vector<std::string> errors;
    const std::unique_ptr<Template> tmpl = Template::Open(template_path_, &errors);
    if (!tmpl) {
      for (const std::string& e : errors) Complain(e);
      return kFailed;
    }
    const size_t sheet = format == OutputFormat::kXlsx ? 0 : ChooseSheet(*tmpl);

    std::unique_ptr<templates::Group> group;
    if (books_.IsGroup()) {
      if (per_cell_) {
        throw UsageError{
            "--per-cell asks one book cell by cell; a group's books are each asked "
            "in one whole-report call"};
      }
      group = books_.MakeGroup(jobs_, explain_);
      if (!group) return kFailed;
    }
    std::optional<FilledTemplate> filled = Fill(*tmpl, defaults, group.get());
    if (!filled) return kFailed;
    // Which months the formulas that name none were filled for, when --months did not say.
    if (months_.empty()) {
      NoteDefaultMonths(templates::UsedMonths(*tmpl, *filled).Describe());
    }
    // What could be filled is written all the same; the failed figures are named after it.
    templates::LinesSheet lines{[this](const std::function<void(Dev&, Connection&)>& walk) {
      Dev dev;
      const ScopedHooks hooks(SilentWarnings());  // the fill has shown its warnings
      std::unique_ptr<Connection> connection = books_.Open(dev);
      if (!connection) return false;
      walk(dev, *connection);
      return true;
    }};
    lines.group = group.get();
    const std::string failure =
        templates::WriteFilledTo(*tmpl, *filled, format, sheet, output_,
                                 with_lines_ && format == OutputFormat::kXlsx ? &lines : nullptr);
    if (!failure.empty()) Complain(failure);
    // The checks that do not hold, each a warning naming its cell, its sides and their values.
    const std::vector<std::string> failed_checks = filled->FailedChecks();
    for (const std::string& message : failed_checks) {
      templates::WriteWarning(std::cerr, message, StderrIsTerminal());
    }
    const std::string failed = templates::DescribeFailed(*tmpl, *filled);
    if (!failed.empty()) {
      Complain(failed);
      return kFailed;
    }
    if (!failed_checks.empty() && !no_checks_) {
      Complain(fmt::format(
          "{} of {} check{} of {} do{} not hold (--no-checks: exit 0 all the same)",
          failed_checks.size(), filled->checks.size(), filled->checks.size() == 1 ? "" : "s",
          template_path_, failed_checks.size() == 1 ? "es" : ""));
      return kFailed;
    }
    return failure.empty() ? kOk : kFailed;
  }

 private:
  // Threads of a fill by default: as many as the machine has, up to four; more gain little, as
  // a report's longest cells (its totals) take a thread each.
  static size_t DefaultJobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : std::min<size_t>(cores, 4);
  }

  // The wrong combinations of the arguments, found before anything is read.
  void CheckUsage(bool workbook, OutputFormat format) const {
    if (!sheet_.empty() && !workbook) {
      throw UsageError{"--sheet chooses a sheet of a workbook template, and " + template_path_ +
                       " is a CSV template"};
    }
    if (!sheet_.empty() && format == OutputFormat::kXlsx) {
      throw UsageError{
          "--sheet chooses the sheet printed as table, csv or json; a workbook filled in place "
          "keeps every sheet"};
    }
    if (with_lines_ && format != OutputFormat::kXlsx) {
      throw UsageError{"--with-lines adds a sheet to xlsx output (--format xlsx or -o FILE.xlsx)"};
    }
    // A package keeps the kind its main part declares: an .xlsm stays one, and so does an .xlsx.
    if (workbook && format == OutputFormat::kXlsx) {
      for (const char* kind : {".xlsx", ".xlsm"}) {
        if (templates::HasExtension(template_path_, {kind}) &&
            templates::HasExtension(output_, {".xlsx", ".xlsm"}) &&
            !templates::HasExtension(output_, {kind})) {
          throw UsageError{fmt::format(
              "-o {}: a workbook filled in place keeps its kind, so -o ends in {} like the "
              "template",
              output_, kind)};
        }
      }
    }
  }

  // The sheet that --sheet names, or the first; a name that is none is wrong usage.
  size_t ChooseSheet(const Template& tmpl) const {
    const std::vector<std::string> names = tmpl.GridSheets();
    if (names.empty()) {
      throw UsageError{fmt::format("{} has no worksheet to print", template_path_)};
    }
    if (sheet_.empty()) return 0;
    const auto found = std::find(names.begin(), names.end(), sheet_);
    if (found != names.end()) return static_cast<size_t>(found - names.begin());
    throw UsageError{fmt::format("--sheet: {} has no worksheet named \"{}\"; its worksheets are {}",
                                 template_path_, sheet_, fmt::join(names, ", "))};
  }

  // Checks and fills the template on the books (a group's when `group` is given): the findings
  // as warnings, then the figures in one whole-report call (each book's at once), or with
  // --per-cell one by one (on `jobs` threads, or on one connection), with a progress bar on a
  // terminal. Nothing (with the messages said) when the fill stops before its cells are
  // computed.
  std::optional<FilledTemplate> Fill(const Template& tmpl, const templates::FillDefaults& defaults,
                                     templates::Group* group) const {
    std::optional<ProgressBar> bar;
    const auto clear = [&bar] {
      if (bar) bar->Clear();
    };
    Dev dev;
    // A warning that many figures give alike (a period given to the whole template) is shown
    // once; the failed cells are all named afterwards.
    std::set<std::string> shown;
    const auto warn = [&clear, &shown](const std::string& message) {
      clear();
      if (shown.insert(message).second) {
        templates::WriteWarning(std::cerr, message, StderrIsTerminal());
      }
    };
    PlatformHooks own = ThreadHooks();
    own.message_box = warn;
    ScopedHooks hooks(std::move(own));
    std::unique_ptr<Connection> connection;
    if (group == nullptr) {
      connection = books_.Open(dev);
      if (!connection) return std::nullopt;
    }

    templates::FillOptions options;
    options.defaults = defaults;
    options.strict = strict_;
    options.checked = [&](const std::vector<std::string>& findings) {
      for (const std::string& finding : findings) {
        templates::WriteWarning(std::cerr, finding, StderrIsTerminal());
      }
      if (strict_ && !findings.empty()) return;
      bar.emplace(std::cerr, "filling " + ForStderr(template_path_), StderrIsTerminal());
      if (explain_ && connection) connection->SetStatementObserver(ExplainToStderr());
    };
    options.warning = warn;
    options.progress = [&bar](size_t done, size_t total) {
      if (bar) bar->Update(done, total);
    };
    options.retry = RetryOf(books_, retries_, explain_, nullptr);
    options.retry.say = [&clear](const std::string& message) {
      clear();
      Complain(message);
    };
    // The whole report is evaluated on one connection. The other --jobs connections join its
    // snapshot where it can be shared and read its statements over the vouchers and lines, split
    // by subject and id, at once; each has a share of a page cache, so that memory grows little
    // with their number.
    std::vector<std::unique_ptr<Connection>> workers;
    if (per_cell_) {
      options.asking = templates::FillOptions::Asking::kPerCell;
      options.jobs = jobs_ > 1 && !explain_ ? jobs_ : 1;
      options.books = books_.Fill();
    } else if (group == nullptr && jobs_ > 1 && !explain_) {
      ConnectionOptions shared_cache;
      shared_cache.page_cache_sharers = static_cast<int>(std::min<size_t>(jobs_, INT_MAX));
      for (size_t j = 1; j < jobs_; ++j) {
        workers.push_back(Connection::Open(books_.db, shared_cache));
        if (workers.back() == nullptr) break;
        options.workers.push_back(workers.back().get());
      }
    }
    FilledTemplate filled = group != nullptr
                                ? templates::FillTemplate(tmpl, *group, options)
                                : templates::FillTemplate(tmpl, dev, *connection, options);
    if (connection) connection->SetStatementObserver({});
    clear();
    switch (filled.outcome) {
      case FilledTemplate::Outcome::kRefused:
        Complain(fmt::format("--strict: {} finding{} in {}; nothing is filled",
                             filled.findings.size(), filled.findings.size() == 1 ? "" : "s",
                             template_path_));
        return std::nullopt;
      case FilledTemplate::Outcome::kCannotCheck:
      case FilledTemplate::Outcome::kConnectionLost:
      case FilledTemplate::Outcome::kBooksUnopened:
        Complain(filled.message);
        return std::nullopt;
      case FilledTemplate::Outcome::kFilled:
      case FilledTemplate::Outcome::kCannotCompute:
        break;
    }
    // Said once, before the failed cells are named: figures failed because the connection to
    // the books was lost, and what the cause was.
    if (filled.figures_lost != 0 && connection) {
      Complain(fmt::format("the connection to the books was lost: {} ({} figure{} failed with it)",
                           filled.connection_failure.Description, filled.figures_lost,
                           filled.figures_lost == 1 ? "" : "s"));
    }
    if (!filled.errors.empty()) {
      for (const std::string& e : filled.errors) Complain(e);
      return std::nullopt;
    }
    return filled;
  }

  BooksOptions books_;
  std::string template_path_;
  std::string months_;
  std::string format_;
  std::string output_;
  std::string sheet_;
  size_t jobs_ = DefaultJobs();
  bool per_cell_ = false;
  int retries_ = 1;
  bool explain_ = false;
  bool strict_ = false;
  bool no_checks_ = false;
  bool with_lines_ = false;
};

}  // namespace

std::unique_ptr<Subcommand> MakeFillCommand() { return std::make_unique<FillCommand>(); }

}  // namespace tallyweave::tool
