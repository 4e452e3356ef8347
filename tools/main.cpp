// The tallyweave command: demo books, one figure, batches of figures and filled report
// templates, all through the library's public interface as a host uses it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "batch.h"
#include "data/connection_string.h"
#include "demo_books.h"
#include "doctor.h"
#include "progress_bar.h"
#include "serve.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "tallyweave/hooks.h"
#include "template/check.h"
#include "template/csv.h"
#include "template/fill.h"
#include "template/lines_writers.h"
#include "template/output_file.h"
#include "template/report_writers.h"
#include "template/terminal_text.h"
#include "template/workbook_template.h"

namespace tw = tallyweave;
namespace tool = tallyweave::tool;

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;  // the books cannot be opened, a figure failed, an output failed, ...
constexpr int kUsage = 2;

// Whether standard error is a terminal: then what the command writes there has its control
// characters written out, so that text from a template or the books cannot steer the terminal.
bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

// Text from a template or the books as it is written to standard error.
std::string ForStderr(std::string_view text) {
  return StderrIsTerminal() ? tool::EscapeControls(text, true) : std::string(text);
}

// One message of the command on standard error, "tallyweave: " first.
void Complain(std::string_view message) {
  std::cerr << "tallyweave: " << ForStderr(message) << "\n";
}

// Wrong usage found after parsing.
struct UsageError {
  std::string message;
};

// "3" or "1-3".
std::pair<int16_t, int16_t> ParseMonths(const std::string& text) {
  static const std::regex form(R"(^\s*(-?\d+)\s*(?:-\s*(-?\d+)\s*)?$)");
  std::smatch match;
  if (!std::regex_match(text, match, form)) {
    throw UsageError{fmt::format("--months takes M or M1-M2, not \"{}\"", text)};
  }
  auto month = [&](const std::string& digits) {
    const long value = std::stol(digits);
    if (value < -32768 || value > 32767) {
      throw UsageError{fmt::format("--months: {} is out of range", digits)};
    }
    return static_cast<int16_t>(value);
  };
  const int16_t first = month(match[1].str());
  return {first, match[2].matched ? month(match[2].str()) : first};
}

// The months of fill and check's --months, for the formulas that name none; none when not given.
tool::FillMonths FillMonthsOf(const std::string& months) {
  tool::FillMonths fill_months;
  if (!months.empty()) {
    const auto [m1, m2] = ParseMonths(months);
    fill_months.M1 = m1;
    fill_months.M2 = m2;
  }
  return fill_months;
}

// The whole content of a regular file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* content) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// What value, batch and fill share: the books, the year and the SQL dialect.
struct BooksOptions {
  std::string db;
  int year = 0;
  std::string like = "%";
  std::string brackets = "'";

  void Add(CLI::App* app) {
    app->add_option("--db", db,
                    "Connection string of the accounting database: sqlite:PATH, "
                    "Provider=SQLite;Data Source=PATH, a path, or a PostgreSQL URI or keyword "
                    "string")
        ->required();
    app->add_option("--year", year, "The accounting year given to Create")
        ->required()
        ->check(CLI::Range(-32768, 32767));
    app->add_option("--like", like, "The LIKE wildcard given to Create")->capture_default_str();
    app->add_option("--brackets", brackets, "The date delimiter given to Create: ' or #")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](const std::string& text) {
              return tw::Dev::AcceptsDateBrackets(text)
                         ? std::string()
                         : std::string("the date delimiter must be ' or #");
            },
            "' or #"));
  }

  // Opens the books and makes the thread's context; nullptr (with a message) when they cannot be
  // opened.
  std::unique_ptr<tw::Connection> Open(tw::Dev& dev) const {
    tw::CaughtError error;
    std::unique_ptr<tw::Connection> connection = tw::Connection::Open(db, &error);
    if (!connection) {
      Complain(fmt::format("cannot open the books {}: {}",
                           tallyweave::data::RedactConnectionString(db), error.Description));
      return nullptr;
    }
    dev.Create(tw::Variant(int32_t{year}), tw::Variant(db), tw::Variant(db), like, brackets);
    return connection;
  }
};

// Hooks that write every warning to standard error as one block, and count them in `*shown`
// when given.
tw::PlatformHooks WarningsToStderr(std::function<void()> before = {}, size_t* shown = nullptr) {
  tw::PlatformHooks hooks = tw::ThreadHooks();
  hooks.message_box = [before = std::move(before), shown](const std::string& message) {
    if (before) before();
    if (shown) ++*shown;
    tool::WriteWarning(std::cerr, message, StderrIsTerminal());
  };
  return hooks;
}

// The thread's hooks with every warning dropped: for reading again what has shown its warnings.
tw::PlatformHooks SilentWarnings() {
  tw::PlatformHooks hooks = tw::ThreadHooks();
  hooks.message_box = [](const std::string&) {};
  return hooks;
}

// The statement observer of --explain: every statement run on the books on standard error, as
// "-- statement N", its text, and the rows it read ("-- read 2 rows" and each row) or its
// failure. One writer for value, batch and fill.
tw::StatementObserver ExplainToStderr() {
  return [count = 0](const tw::StatementTrace& trace) mutable {
    std::cerr << fmt::format("-- statement {}\n{}\n", ++count, ForStderr(trace.sql));
    if (!trace.error.empty()) {
      std::cerr << fmt::format("-- failed: {}\n", ForStderr(trace.error));
      return;
    }
    std::cerr << fmt::format("-- read {} row{}\n", trace.rows.size(),
                             trace.rows.size() == 1 ? "" : "s");
    for (const auto& row : trace.rows)
      std::cerr << "   " << ForStderr(fmt::format("{}", fmt::join(row, " | "))) << "\n";
  };
}

// --explain of the commands that read figures; `more` ends its help text with what is particular
// to the command.
void AddExplain(CLI::App* app, bool* explain, const std::string& more = "") {
  app->add_flag(
      "--explain", *explain,
      "Also print on standard error every statement run on the books and what it read" + more);
}

// --retries of the commands that ask for a whole report; `failing` says what happens when the
// last attempt fails too.
void AddRetries(CLI::App* app, int* retries,
                const std::string& failing = "the command exits 1 naming the cause") {
  app->add_option("--retries", *retries,
                  "When the connection to the books is lost during a whole-report call, ask for "
                  "the whole report again this many times, each after a pause of a second, on a "
                  "fresh connection and so a fresh snapshot; when the last fails too, " +
                      failing)
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
}

// How a whole report on `books` is asked again: on a fresh connection (with the statements shown
// under --explain), the command saying so on standard error.
tool::ReportRetry RetryOf(const BooksOptions& books, int retries, bool explain,
                          tool::ProgressBar* bar) {
  tool::ReportRetry retry;
  retry.retries = retries;
  retry.open = [&books, explain](tw::CaughtError* error) {
    std::unique_ptr<tw::Connection> connection = tw::Connection::Open(books.db, error);
    if (connection && explain) connection->SetStatementObserver(ExplainToStderr());
    return connection;
  };
  retry.say = [bar](const std::string& message) {
    if (bar != nullptr) bar->Clear();
    Complain(message);
  };
  return retry;
}

// What check finds in a template against `books` (the cells named by `label`); nothing (with a
// message) when the books cannot be opened or read. Warnings of the books go to standard error.
std::optional<std::vector<std::string>> FindingsOnBooks(
    const BooksOptions& books, const tool::TemplateFormulas& formulas,
    const std::function<std::string(size_t)>& label, const std::string& template_path,
    const tool::FillMonths& fill_months) {
  tw::Dev dev;
  tw::ScopedHooks hooks(WarningsToStderr());
  std::unique_ptr<tw::Connection> connection = books.Open(dev);
  if (!connection) return std::nullopt;
  std::string error;
  std::optional<std::vector<std::string>> findings =
      tool::CheckTemplate(formulas, label, template_path, dev, *connection, fill_months, &error);
  if (!findings) Complain(error);
  return findings;
}

// ---- demo-db -------------------------------------------------------------------------------

struct DemoCommand {
  std::string path;
  std::string db;
  tool::DemoOptions options;
  bool force = false;

  void Add(CLI::App& parent) {
    CLI::App* app = parent.add_subcommand(
        "demo-db",
        "Write a deterministic set of demo books: a Chinese chart of accounts, the year tables "
        "of YEAR and YEAR-1 with opening entries, a year of vouchers (month-end carry-down into "
        "4103 本年利润 included), code trees, a carry-down rule and the cash-subject setting");
    app->add_option("PATH", path, "The SQLite file to write");
    app->add_option("--db", db,
                    "Write into this database instead of PATH (sqlite:PATH, or a PostgreSQL "
                    "connection string)");
    app->add_option("--year", options.year, "The newer of the two years")
        ->capture_default_str()
        ->check(CLI::Range(1902, 9999));
    app->add_option("--lines", options.lines,
                    "About this many voucher lines in YEAR (YEAR-1 gets a quarter as many)")
        ->capture_default_str()
        ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
    app->add_option("--seed", options.seed, "Seed of the generator: the same seed, the same books")
        ->capture_default_str();
    app->add_flag("--force", force, "Replace an existing file");
    app->callback([this] { run = true; });
  }

  int Run() const {
    if (path.empty() == db.empty()) throw UsageError{"demo-db takes either PATH or --db CONN"};
    std::unique_ptr<tool::BookSink> sink;
    std::string where;
    try {
      // The library's own reading of the connection string decides the kind of books.
      const tallyweave::data::ConnectionTarget target = tallyweave::data::ParseConnectionString(db);
      if (!db.empty() && target.kind == tallyweave::data::ConnectionKind::kPostgres) {
        where = tallyweave::data::RedactConnectionString(db);
        sink = tool::MakePostgresSink(target.target);
      } else {
        where = db.empty()                                                 ? path
                : target.kind == tallyweave::data::ConnectionKind::kSqlite ? target.target
                                                                           : db;
        sink = tool::MakeSqliteSink(where, force);
      }
      tool::ProgressBar bar(std::cerr, "writing " + ForStderr(where), StderrIsTerminal());
      const tool::DemoStats stats =
          tool::GenerateDemoBooks(options, *sink, [&bar](int64_t written, int64_t planned) {
            bar.Update(static_cast<uint64_t>(written), static_cast<uint64_t>(planned));
          });
      bar.Clear();
      std::cout << fmt::format(
          "wrote {}: years {} and {}, {} subjects, {} vouchers, {} voucher lines\n", where,
          options.year - 1, options.year, stats.subjects, stats.vouchers, stats.lines);
      return kOk;
    } catch (const std::exception& e) {
      Complain(fmt::format("demo-db: {}", e.what()));
      return kFailed;
    }
  }

  bool run = false;
};

// The exit status of a command that printed one figure (value, lines): a figure that showed a
// warning is what was computed before an error, not the figure.
int FigureStatus(size_t warnings) {
  if (warnings > 0) {
    Complain("the figure failed (see the warning above)");
    return kFailed;
  }
  return kOk;
}

// ---- value ---------------------------------------------------------------------------------

// The request of value and lines: every parameter of GetReportData as a flag.
struct RequestOptions {
  tw::ReportRequest request;
  std::string type = "本月";
  std::string months;

  void Add(CLI::App* app) {
    app->add_option("--subject", request.Sid, "Subject code, or codes joined by + and -")
        ->required();
    app->add_option("--type", type,
                    "Kind of figure: a ReportDataType member name (年初 期初 本月 本期 累计 期末 "
                    "借方 贷方 流入 流出 借余 贷余 年初借余 年初贷余 ...) or its number")
        ->capture_default_str();
    app->add_option("--months", months,
                    "M1-M2, or one month M (months outside 1 to 12 mean the current month)");
    app->add_option("--report-year", request.YY, "Year of the tables (YY); 0: the --year");
    app->add_option("--project", request.Project, "Project filter");
    app->add_option("--department", request.Department, "Department or employee filter");
    app->add_option("--goods", request.Goods, "Goods or material filter");
    app->add_option("--company", request.Company, "Company (counterparty) filter");
    app->add_option("--currency", request.ForeignCur, "Foreign currency filter");
    app->add_flag("--quantity", request.isQuantity, "Sum quantities instead of money");
    app->add_flag("--fcur2rmb", request.isFCur2RMB,
                  "With --currency: local-currency money instead of the foreign amount");
    app->add_option("--from", request.Dx1, "First day of the period (instead of M1)");
    app->add_option("--to", request.Dx2, "Last day of the period (instead of M2)");
  }

  // The type and months from their flags; a usage error for a type of no name.
  void Apply() {
    const std::optional<tw::ReportDataType> rdt = tw::ParseReportDataType(type);
    if (!rdt) throw UsageError{fmt::format("--type: unknown figure type \"{}\"", type)};
    request.rdt = *rdt;
    if (!months.empty()) std::tie(request.M1, request.M2) = ParseMonths(months);
  }
};

struct ValueCommand {
  BooksOptions books;
  RequestOptions options;
  tw::ReportRequest& request = options.request;
  bool explain = false;
  bool run = false;

  void Add(CLI::App& parent) {
    CLI::App* app = parent.add_subcommand(
        "value", "Print one figure with four decimals, as GetReportData returns it");
    books.Add(app);
    options.Add(app);
    AddExplain(app, &explain,
               " (the cash-subject list is read on a connection of the library's own and is not "
               "shown)");
    app->callback([this] { run = true; });
  }

  int Run() {
    options.Apply();
    tw::Dev dev;
    size_t warnings = 0;
    tw::ScopedHooks hooks(WarningsToStderr({}, &warnings));
    std::unique_ptr<tw::Connection> connection = books.Open(dev);
    if (!connection) return kFailed;
    if (explain) connection->SetStatementObserver(ExplainToStderr());
    request.dCN = connection.get();
    const tw::Money value = dev.GetReportData(request);
    connection->SetStatementObserver({});
    std::cout << value.ToString() << "\n" << std::flush;
    if (!std::cout) {
      Complain("cannot write to standard output");
      return kFailed;
    }
    return FigureStatus(warnings);
  }
};

// ---- lines ---------------------------------------------------------------------------------

struct LinesCommand {
  BooksOptions books;
  RequestOptions options;
  std::string format;
  std::string output;
  bool explain = false;
  bool run = false;

  void Add(CLI::App& parent) {
    CLI::App* app = parent.add_subcommand(
        "lines",
        "Print the voucher lines behind one figure, each with its signed contribution; the "
        "contributions add up to the figure that value prints");
    books.Add(app);
    options.Add(app);
    app->add_option("--format", format,
                    "table, csv, json or xlsx. Default: from the extension of -o (.xlsx; .json; "
                    ".txt for table; else csv); without -o, table on a terminal, else csv")
        ->check(CLI::IsMember({"table", "csv", "json", "xlsx"}));
    app->add_option("-o,--output", output, "Write to this file instead of standard output");
    AddExplain(app, &explain);
    app->callback([this] { run = true; });
  }

  tool::OutputFormat ChooseFormat() const {
    if (!format.empty()) return *tool::ParseOutputFormat(format);
    if (!output.empty()) {
      if (output.ends_with(".xlsx")) return tool::OutputFormat::kXlsx;
      if (output.ends_with(".json")) return tool::OutputFormat::kJson;
      if (output.ends_with(".txt")) return tool::OutputFormat::kTable;
      return tool::OutputFormat::kCsv;
    }
    return isatty(STDOUT_FILENO) ? tool::OutputFormat::kTable : tool::OutputFormat::kCsv;
  }

  int Run() {
    options.Apply();
    const tool::OutputFormat chosen = ChooseFormat();
    if (chosen == tool::OutputFormat::kXlsx && output.empty()) {
      throw UsageError{"xlsx output needs -o FILE"};
    }
    tw::Dev dev;
    size_t warnings = 0;
    tw::ScopedHooks hooks(WarningsToStderr({}, &warnings));
    std::unique_ptr<tw::Connection> connection = books.Open(dev);
    if (!connection) return kFailed;
    if (explain) connection->SetStatementObserver(ExplainToStderr());
    options.request.dCN = connection.get();
    // The books are read from one snapshot, so that the figure, computed first without showing
    // its warnings (the lines show the same), is the total of the lines.
    const tw::SnapshotScope snapshot(*connection);
    tw::Money figure;
    {
      const tw::ScopedHooks silenced(SilentWarnings());
      tw::ReportRequest copy = options.request;
      figure = dev.GetReportData(copy);
    }

    // The output is opened before the walk, so that a refused -o reads nothing.
    std::string failure;
    std::unique_ptr<tool::OutputFile> out;
    std::unique_ptr<tool::LinesWriter> writer;
    tool::XlsxLinesWriter* workbook = nullptr;
    if (chosen == tool::OutputFormat::kXlsx) {
      out = tool::OutputFile::OpenForNamedWriter(output, &failure);
      if (out) {
        auto xlsx = std::make_unique<tool::XlsxLinesWriter>(out->temporary_path(), &failure);
        workbook = xlsx.get();
        writer = std::move(xlsx);
      }
    } else {
      out = output.empty() ? tool::OutputFile::StandardOutput()
                           : tool::OutputFile::Open(output, &failure);
      if (out) {
        tool::TextSink sink = [&out](std::string_view piece) { out->Write(piece); };
        writer = chosen == tool::OutputFormat::kTable ? tool::TableLinesWriter(std::move(sink))
                 : chosen == tool::OutputFormat::kJson
                     ? tool::JsonLinesWriter(std::move(sink), figure)
                     : tool::CsvLinesWriter(std::move(sink));
      }
    }
    if (!failure.empty()) {
      Complain(failure);
      return kFailed;
    }

    dev.GetLines(options.request, [&writer](const tw::ReportLine& line) {
      writer->Line(line);
      return true;
    });
    connection->SetStatementObserver({});
    // The total is the figure itself: for books whose amounts have more than four decimals it can
    // differ from the sum of the lines' rounded amounts by that rounding (see docs/lines.md).
    writer->End(figure);
    if (workbook != nullptr) failure = workbook->Close();
    if (failure.empty()) failure = out->Commit();
    if (!failure.empty()) {
      Complain(failure);
      return kFailed;
    }
    return FigureStatus(warnings);
  }
};

// ---- batch ---------------------------------------------------------------------------------

struct BatchCommand {
  BooksOptions books;
  bool together = false;
  int retries = 1;
  bool explain = false;
  bool run = false;

  void Add(CLI::App& parent) {
    CLI::App* app = parent.add_subcommand(
        "batch",
        "Answer JSON Lines requests from standard input, one JSON line each, in order. Keys are "
        "GetReportData's parameter names: \"Sid\" (required), \"rdt\" (number or member name), "
        "\"M1\", \"M2\", \"YY\" (numbers), \"Project\", \"Department\", \"Goods\", \"Company\", "
        "\"ForeignCur\", \"Dx1\", \"Dx2\" (texts), \"isQuantity\", \"isIgnoreACL\", "
        "\"isFCur2RMB\" (booleans). Answer: {\"value\": \"1234.5000\", \"Sid\", \"YY\", \"M1\", "
        "\"M2\" (after the call), \"warnings\": [...]}, with \"error\" beside them when the figure "
        "failed (showed a warning), or {\"error\": \"...\"} alone for a line that is not a valid "
        "request. Create is called once; all requests share one connection");
    books.Add(app);
    app->add_flag("--together", together,
                  "Read all of standard input first and answer every request in one "
                  "whole-report call, from one snapshot of the books; the answers are written "
                  "in input order once all are known (default: each line is answered as it "
                  "comes, each statement reading the books as they are then)");
    AddRetries(app, &retries);
    AddExplain(app, &explain, ", as value --explain does");
    app->callback([this] { run = true; });
  }

  int Run() const {
    tw::Dev dev;
    tw::ScopedHooks hooks(WarningsToStderr());
    std::unique_ptr<tw::Connection> connection = books.Open(dev);
    if (!connection) return kFailed;
    if (explain) connection->SetStatementObserver(ExplainToStderr());
    if (together) {
      tw::CaughtError lost;
      if (!tool::RunBatchTogether(dev, *connection, std::cin, std::cout, &std::cerr,
                                  StderrIsTerminal(), RetryOf(books, retries, explain, nullptr),
                                  &lost)) {
        Complain(lost.Description);
        return kFailed;
      }
    } else {
      tool::RunBatch(dev, *connection, std::cin, std::cout, &std::cerr, StderrIsTerminal());
    }
    connection->SetStatementObserver({});
    return kOk;
  }
};

// ---- fill ----------------------------------------------------------------------------------

struct FillCommand {
  BooksOptions books;
  std::string template_path;
  std::string months;
  std::string format;
  std::string output;
  std::string sheet;
  size_t jobs = DefaultJobs();
  bool per_cell = false;
  int retries = 1;
  bool explain = false;
  bool strict = false;
  bool with_lines = false;
  bool run = false;

  // Threads of a fill by default: as many as the machine has, up to four; more gain little, as
  // a report's longest cells (its totals) take a thread each.
  static size_t DefaultJobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : std::min<size_t>(cores, 4);
  }

  void Add(CLI::App& parent) {
    CLI::App* app = parent.add_subcommand(
        "fill",
        "Fill a report template. A CSV file (UTF-8): every cell beginning with \"=\" is a "
        "formula, such as =期末(\"1001+1002\"), =本期(\"6001\", M1=1, M2=3), "
        "=借方(\"1002\", Project=\"P01\"), or arithmetic over figures, numbers and cells: "
        "=期末(\"1001\")-B7, =SUM(C3:C12); every other cell is copied as it stands. An xlsx or "
        "xlsm workbook: every sheet is a template; each formula (or text beginning with \"=\") "
        "that calls a figure type becomes its number, with its style, and everything else is "
        "kept, the workbook's own formulas for the spreadsheet to compute on opening");
    app->add_option("TEMPLATE", template_path, "The template file")->required();
    books.Add(app);
    app->add_option("--months", months, "M1-M2 (or M) for formulas that do not name M1 or M2");
    app->add_option("--format", format,
                    "table, csv, json or xlsx. Default: from the extension of -o (.xlsx, and .xlsm "
                    "for a workbook template; .json; .txt for table; else csv); without -o, "
                    "table when standard output is a terminal and csv otherwise. A workbook "
                    "template filled as xlsx is filled in place; as table, csv or json, one of "
                    "its sheets is printed (--sheet)")
        ->check(CLI::IsMember({"table", "csv", "json", "xlsx"}));
    app->add_option("--sheet", sheet,
                    "The sheet of a workbook template printed as table, csv or json (default: "
                    "the first)");
    app->add_option("-o,--output", output,
                    "Write to this file instead of standard output; required for xlsx. A regular "
                    "file is replaced whole or not at all, keeping its permissions; a symbolic "
                    "link is followed; a FIFO or a device (/dev/stdout) is written as it is; a "
                    "directory, a socket and the template itself are refused");
    app->add_option("-j,--jobs", jobs,
                    "Connections that read at once, each on a thread of its own (1: one after "
                    "another on one connection), for --per-cell. The whole-report fill reads "
                    "on one connection, whose grouped statements read each year's lines once")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    app->add_flag("--per-cell", per_cell,
                  "Ask for each figure on its own with GetReportData, each statement reading the "
                  "books as they are then (the default asks for the whole report in one call "
                  "that reads one snapshot of the books, so that a report filled while vouchers "
                  "are posted still balances); the output is the same");
    AddRetries(app, &retries);
    AddExplain(app, &explain,
               ", as value --explain does (on one connection, whatever --jobs says)");
    app->add_flag("--with-lines", with_lines,
                  "With xlsx output: add a sheet 明细 with the voucher lines of every figure, one "
                  "block per figure cell, and link each figure cell to its block (a CSV template "
                  "becomes a fresh workbook; a workbook template gets the sheet after its own)");
    app->add_flag("--strict", strict,
                  "Refuse to fill (exit status 1) when the template has findings, as check "
                  "reports them; without it they are warnings and the fill goes on");
    app->callback([this] { run = true; });
  }

  // Whether a name ends with one of the extensions, without regard to case.
  static bool HasExtension(const std::string& path, std::initializer_list<std::string_view> ends) {
    std::string lower = std::filesystem::path(path).extension().string();
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return std::find(ends.begin(), ends.end(), lower) != ends.end();
  }

  // A template is a workbook when it is a regular file that is a zip package or an OLE compound
  // file (an .xls or an encrypted workbook, which the workbook reader names), or whose name says
  // so; anything else is a CSV template.
  static bool IsWorkbook(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    // Only a regular file is looked into (opening a FIFO would wait for a writer); anything else
    // that is there is not read as a template at all.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return false;
    std::ifstream in(path, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (head.starts_with("PK\x03\x04") || head.starts_with("PK\x05\x06") ||
        head == std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) {
      return true;
    }
    return HasExtension(path, {".xlsx", ".xlsm", ".xltx", ".xltm", ".xls", ".xlsb", ".ods"});
  }

  tool::OutputFormat ChooseFormat(bool workbook) const {
    if (!format.empty()) return *tool::ParseOutputFormat(format);
    if (!output.empty()) {
      if (output.ends_with(".xlsx")) return tool::OutputFormat::kXlsx;
      if (workbook && output.ends_with(".xlsm")) return tool::OutputFormat::kXlsx;
      if (output.ends_with(".json")) return tool::OutputFormat::kJson;
      if (output.ends_with(".txt")) return tool::OutputFormat::kTable;
      return tool::OutputFormat::kCsv;
    }
    return isatty(STDOUT_FILENO) ? tool::OutputFormat::kTable : tool::OutputFormat::kCsv;
  }

  // The wrong combinations of the arguments, found before anything is read.
  void CheckUsage(bool workbook, tool::OutputFormat chosen) const {
    if (chosen == tool::OutputFormat::kXlsx && output.empty()) {
      throw UsageError{"xlsx output needs -o FILE"};
    }
    if (!sheet.empty() && !workbook) {
      throw UsageError{"--sheet chooses a sheet of a workbook template, and " + template_path +
                       " is a CSV template"};
    }
    if (!sheet.empty() && chosen == tool::OutputFormat::kXlsx) {
      throw UsageError{
          "--sheet chooses the sheet printed as table, csv or json; a workbook filled in place "
          "keeps every sheet"};
    }
    if (with_lines && chosen != tool::OutputFormat::kXlsx) {
      throw UsageError{"--with-lines adds a sheet to xlsx output (--format xlsx or -o FILE.xlsx)"};
    }
    // A package keeps the kind its main part declares: an .xlsm stays one, and so does an .xlsx.
    if (workbook && chosen == tool::OutputFormat::kXlsx) {
      for (const char* kind : {".xlsx", ".xlsm"}) {
        if (HasExtension(template_path, {kind}) && HasExtension(output, {".xlsx", ".xlsm"}) &&
            !HasExtension(output, {kind})) {
          throw UsageError{fmt::format(
              "-o {}: a workbook filled in place keeps its kind, so -o ends in {} like the "
              "template",
              output, kind)};
        }
      }
    }
  }

  int Run() const {
    const bool workbook = IsWorkbook(template_path);
    const tool::OutputFormat chosen = ChooseFormat(workbook);
    CheckUsage(workbook, chosen);
    std::error_code ec;
    if (!output.empty() && std::filesystem::equivalent(output, template_path, ec)) {
      Complain(fmt::format("-o {} names the template itself, which a fill only reads", output));
      return kFailed;
    }
    const tool::FillMonths fill_months = FillMonthsOf(months);
    return workbook ? FillWorkbook(chosen, fill_months) : FillCsv(chosen, fill_months);
  }

  // A CSV template: read into its grid and formulas, filled, written in the chosen form.
  int FillCsv(tool::OutputFormat chosen, const tool::FillMonths& fill_months) const {
    std::optional<tool::FillPlan> plan;
    {
      // The template's text is let go once the plan holds what it needs.
      std::string text;
      if (!ReadWholeFile(template_path, &text)) {
        Complain(fmt::format("cannot read the template {}", template_path));
        return kFailed;
      }
      std::vector<std::string> errors;
      plan = tool::PlanFill(text, template_path, &errors);
      if (!plan) {
        for (const std::string& e : errors) Complain(e);
        return kFailed;
      }
    }
    const tool::ReportGrid& grid = plan->grid;
    if (!CheckAgainstBooks(
            plan->formulas,
            [&grid](size_t i) {
              const auto [row, column] = grid.FigurePosition(i);
              return tool::CellAddress(row, column);
            },
            fill_months)) {
      return kFailed;
    }
    tool::FigureResults figures;
    if (!Fetch(plan->formulas.requests(), fill_months, &figures)) return kFailed;
    const tool::GridFill filled = tool::EvaluateGrid(*plan, figures, template_path);
    if (!filled.errors.empty()) {
      for (const std::string& e : filled.errors) Complain(e);
      return kFailed;
    }
    // What could be filled is written all the same; the failed figures are named after it.
    const int written = Write(plan->grid, chosen, with_lines ? &*plan : nullptr, fill_months);
    if (!filled.failed.empty()) {
      Complain(tool::DescribeFailedFigures(plan->grid, filled.failed, template_path));
      return kFailed;
    }
    return written;
  }

  // A workbook template: filled in place as xlsx, or one sheet printed in another form.
  int FillWorkbook(tool::OutputFormat chosen, const tool::FillMonths& fill_months) const {
    std::vector<std::string> errors;
    const std::unique_ptr<tool::WorkbookTemplate> book =
        tool::WorkbookTemplate::Read(template_path, &errors);
    if (!book) {
      for (const std::string& e : errors) Complain(e);
      return kFailed;
    }
    size_t printed = 0;
    if (chosen != tool::OutputFormat::kXlsx) printed = ChooseSheet(*book);
    if (!CheckAgainstBooks(
            book->formulas(), [&book](size_t i) { return book->CellLabel(book->FormulaCell(i)); },
            fill_months)) {
      return kFailed;
    }
    tool::FigureResults figures;
    if (!Fetch(book->formulas().requests(), fill_months, &figures)) return kFailed;
    const tool::WorkbookTemplate::Filled filled = book->Evaluate(figures);
    if (!filled.errors.empty()) {
      for (const std::string& e : filled.errors) Complain(e);
      return kFailed;
    }
    int written = kOk;
    if (chosen == tool::OutputFormat::kXlsx) {
      std::string failure;
      std::unique_ptr<tool::OutputFile> out =
          tool::OutputFile::OpenForNamedWriter(output, &failure);
      std::optional<tool::AddedSheet> added;
      if (out && with_lines) {
        added.emplace();
        failure = AddLinesSheet(*book, fill_months, &*added);
      }
      if (out && failure.empty() &&
          !book->Write(out->temporary_path(), filled, &failure, added ? &*added : nullptr)) {
        failure = InOutputTerms(failure, out->temporary_path());
      }
      if (out && failure.empty()) failure = out->Commit();
      if (!failure.empty()) {
        Complain(failure);
        written = kFailed;
      }
    } else {
      std::string error;
      const std::optional<tool::ReportGrid> grid =
          book->SheetGrid(printed, figures, filled, &error);
      if (!grid) {
        Complain(error);
        return kFailed;
      }
      written = Write(*grid, chosen);
    }
    if (!filled.failed.empty()) {
      Complain(tool::DescribeFailedFigures(filled.failed, template_path));
      return kFailed;
    }
    return written;
  }

  // The worksheet that --sheet names, or the first; a name that is none is wrong usage.
  size_t ChooseSheet(const tool::WorkbookTemplate& book) const {
    std::vector<std::string> names;
    for (size_t s = 0; s < book.sheets().size(); ++s) {
      const tool::SheetInfo& info = book.sheets()[s];
      if (!info.worksheet) continue;
      if (sheet.empty() || info.name == sheet) return s;
      names.push_back(info.name);
    }
    if (names.empty()) {
      throw UsageError{fmt::format("{} has no worksheet to print", template_path)};
    }
    throw UsageError{fmt::format("--sheet: {} has no worksheet named \"{}\"; its worksheets are {}",
                                 template_path, sheet, fmt::join(names, ", "))};
  }

  // A message about the temporary file that a named writer writes, in terms of -o.
  std::string InOutputTerms(std::string message, const std::string& temporary) const {
    for (size_t at = message.find(temporary); at != std::string::npos;
         at = message.find(temporary, at + output.size())) {
      message.replace(at, temporary.size(), output);
    }
    return message;
  }

  // The template checked against the books before the fill: each finding a warning on standard
  // error. False (the fill is refused) when the books cannot be read, or with --strict when there
  // is a finding.
  bool CheckAgainstBooks(const tool::TemplateFormulas& formulas,
                         const std::function<std::string(size_t)>& label,
                         const tool::FillMonths& fill_months) const {
    const std::optional<std::vector<std::string>> findings =
        FindingsOnBooks(books, formulas, label, template_path, fill_months);
    if (!findings) return false;
    for (const std::string& finding : *findings) {
      tool::WriteWarning(std::cerr, finding, StderrIsTerminal());
    }
    if (strict && !findings->empty()) {
      Complain(fmt::format("--strict: {} finding{} in {}; nothing is filled", findings->size(),
                           findings->size() == 1 ? "" : "s", template_path));
      return false;
    }
    return true;
  }

  // Asks for the figures of every request: in one whole-report call, or with --per-cell one by
  // one (on `jobs` threads, or on one connection), with a progress bar on a terminal. False
  // (with a message) when the books cannot be opened.
  bool Fetch(const tool::FormulaTable& requests, const tool::FillMonths& fill_months,
             tool::FigureResults* figures) const {
    tool::ProgressBar bar(std::cerr, "filling " + ForStderr(template_path), StderrIsTerminal());
    auto progress = [&bar](size_t done, size_t total) { bar.Update(done, total); };
    auto warning = [&bar](const std::string& message) {
      bar.Clear();
      tool::WriteWarning(std::cerr, message, StderrIsTerminal());
    };

    if (per_cell && jobs > 1 && !explain) {
      const tool::FillBooks fill_books{books.db, books.year, books.like, books.brackets};
      std::string error;
      const bool fetched = tool::FetchFiguresParallel(requests, fill_books, jobs, fill_months,
                                                      warning, progress, &error, figures);
      bar.Clear();
      if (!fetched) {
        Complain(error);
        return false;
      }
      return ConnectionLostSaid(*figures);
    }
    tw::Dev dev;
    tw::ScopedHooks hooks(WarningsToStderr([&bar] { bar.Clear(); }));
    std::unique_ptr<tw::Connection> connection = books.Open(dev);
    if (!connection) return false;
    if (explain) connection->SetStatementObserver(ExplainToStderr());
    if (per_cell) {
      *figures = tool::FetchFigures(requests, dev, *connection, fill_months, progress);
    } else {
      // The report is read on one connection. Its grouped statements read each year's lines
      // once for the whole report; shared among worker connections, each share would scan the
      // lines again (measured on PostgreSQL: 0.32 s on one connection, 1.48 s on four), so
      // --jobs applies to --per-cell only.
      const std::vector<tw::Connection*> worker_list;
      tw::CaughtError lost;
      *figures = tool::FetchReport(requests, dev, *connection, fill_months, warning, progress,
                                   worker_list, RetryOf(books, retries, explain, &bar), &lost);
      if (lost.Number != 0) {
        bar.Clear();
        Complain(lost.Description);
        return false;
      }
    }
    connection->SetStatementObserver({});
    bar.Clear();
    return ConnectionLostSaid(*figures);
  }

  // Says once, before the failed cells are named, that figures failed because the connection to
  // the books was lost, and what the cause was. True, for Fetch to return.
  static bool ConnectionLostSaid(const tool::FigureResults& figures) {
    if (figures.figures_lost != 0) {
      Complain(fmt::format("the connection to the books was lost: {} ({} figure{} failed with it)",
                           figures.connection_failure.Description, figures.figures_lost,
                           figures.figures_lost == 1 ? "" : "s"));
    }
    return true;
  }

  // The sheet of lines of a filled CSV template: one block per figure cell that is one figure
  // call, walked on books opened afresh, each cell linked to its block.
  std::string AddLines(lxw_workbook* workbook, const tool::FillPlan& plan,
                       const tool::FillMonths& fill_months, std::vector<uint32_t>* block_rows,
                       std::vector<std::optional<size_t>>* block_of) const {
    tw::Dev dev;
    tw::ScopedHooks hooks(SilentWarnings());  // the fill has shown its warnings
    std::unique_ptr<tw::Connection> connection = books.Open(dev);
    if (!connection) return "cannot open the books for the lines";
    std::vector<size_t> cells;  // the formula cells with a block
    for (size_t cell = 0; cell < plan.formulas.size(); ++cell) {
      block_of->push_back(plan.formulas.request(cell) ? std::optional<size_t>(cells.size())
                                                      : std::nullopt);
      if (plan.formulas.request(cell)) cells.push_back(cell);
    }
    const auto request_of = [&](size_t block) {
      tw::ReportRequest request = tool::RequestWithMonths(
          plan.formulas.requests(), *plan.formulas.request(cells[block]), fill_months);
      request.dCN = connection.get();
      return request;
    };
    tool::AddLinesSheet(
        workbook, "明细", cells.size(),
        [&](size_t block) {
          const tw::ReportRequest request = request_of(block);
          const auto [row, column] = plan.grid.FigurePosition(cells[block]);
          return fmt::format("{}: {}(\"{}\")", tool::CellAddress(row, column),
                             tw::ReportDataTypeName(request.rdt), request.Sid);
        },
        [&](size_t block, const tw::ReportLineVisitor& visitor) {
          tw::ReportRequest request = request_of(block);
          return dev.GetLines(request, visitor);
        },
        block_rows);
    return {};
  }

  // The sheet of lines of a filled workbook template, added after its own sheets, with a link
  // from every figure cell that is one figure call to its block.
  std::string AddLinesSheet(const tool::WorkbookTemplate& book, const tool::FillMonths& fill_months,
                            tool::AddedSheet* added) const {
    tw::Dev dev;
    tw::ScopedHooks hooks(SilentWarnings());  // the fill has shown its warnings
    std::unique_ptr<tw::Connection> connection = books.Open(dev);
    if (!connection) return "cannot open the books for the lines";
    const tool::TemplateFormulas& formulas = book.formulas();
    std::vector<size_t> cells;  // the formula cells with a block
    for (size_t cell = 0; cell < formulas.size(); ++cell) {
      if (formulas.request(cell)) cells.push_back(cell);
    }
    const auto request_of = [&](size_t block) {
      tw::ReportRequest request = tool::RequestWithMonths(
          formulas.requests(), *formulas.request(cells[block]), fill_months);
      request.dCN = connection.get();
      return request;
    };
    added->name = "明细";
    std::vector<uint32_t> block_rows;
    added->xml = tool::LinesSheetXml(
        cells.size(),
        [&](size_t block) {
          const tw::ReportRequest request = request_of(block);
          return fmt::format("{}: {}(\"{}\")", book.CellLabel(book.FormulaCell(cells[block])),
                             tw::ReportDataTypeName(request.rdt), request.Sid);
        },
        [&](size_t block, const tw::ReportLineVisitor& visitor) {
          tw::ReportRequest request = request_of(block);
          return dev.GetLines(request, visitor);
        },
        &block_rows);
    for (size_t block = 0; block < cells.size(); ++block) {
      const tool::CellId at = book.FormulaCell(cells[block]);
      added->links.push_back(
          {at.sheet, at.at, fmt::format("'{}'!A{}", added->name, block_rows[block] + 1)});
    }
    return {};
  }

  // Writes the filled report by the rules of OutputFile, or to standard output; with `lines`, an
  // xlsx workbook gets the sheet of lines.
  int Write(const tool::ReportGrid& grid, tool::OutputFormat chosen,
            const tool::FillPlan* lines = nullptr, const tool::FillMonths& fill_months = {}) const {
    std::string failure;
    std::unique_ptr<tool::OutputFile> out;
    if (chosen == tool::OutputFormat::kXlsx) {
      out = tool::OutputFile::OpenForNamedWriter(output, &failure);
      if (out && lines != nullptr) {
        std::vector<uint32_t> block_rows;
        std::vector<std::optional<size_t>> block_of;
        tool::XlsxExtras extras;
        extras.add_sheets = [&](lxw_workbook* workbook) {
          return AddLines(workbook, *lines, fill_months, &block_rows, &block_of);
        };
        extras.link = [&](size_t figure) {
          if (figure >= block_of.size() || !block_of[figure]) return std::string();
          return fmt::format("internal:'明细'!A{}", block_rows[*block_of[figure]] + 1);
        };
        failure = tool::WriteXlsx(grid, out->temporary_path(), true, &extras);
      } else if (out) {
        failure = tool::WriteXlsx(grid, out->temporary_path());
      }
    } else {
      out = output.empty() ? tool::OutputFile::StandardOutput()
                           : tool::OutputFile::Open(output, &failure);
      if (out) {
        const tool::TextSink sink = [&out](std::string_view piece) { out->Write(piece); };
        if (chosen == tool::OutputFormat::kTable) {
          tool::WriteTable(grid, sink);
        } else if (chosen == tool::OutputFormat::kJson) {
          tool::WriteJsonReport(grid, sink);
        } else {
          tool::WriteCsvReport(grid, sink);
        }
      }
    }
    if (out && failure.empty()) failure = out->Commit();
    if (!failure.empty()) {
      Complain(failure);
      return kFailed;
    }
    return kOk;
  }
};

// ---- serve ---------------------------------------------------------------------------------

struct ServeCommand {
  BooksOptions books;
  std::string listen = "127.0.0.1:8080";
  std::string token;
  std::string token_file;
  tool::ServeOptions options;
  size_t max_wait_ms = 10000;
  size_t io_timeout_s = 10;
  bool run = false;

  void Add(CLI::App& parent) {
    CLI::App* app = parent.add_subcommand(
        "serve",
        "Serve the figures over HTTP (POST /api/batch, GET /api/value, /api/lines, "
        "/api/templates, /api/fill, /api/health) and a page of filled reports at /. Without a "
        "token only a loopback address is served; plain HTTP, so anything else belongs behind "
        "a TLS-terminating proxy. SIGINT or SIGTERM finishes the requests in flight and exits 0");
    books.Add(app);
    app->add_option("--listen", listen, "HOST:PORT to listen on ([IPV6]:PORT; port 0: a free one)")
        ->capture_default_str();
    app->add_option("--token", token,
                    "Every /api/ request must carry Authorization: Bearer TOKEN (visible to other "
                    "users in the process list: prefer --token-file)");
    app->add_option("--token-file", token_file, "Read the token from the first line of FILE");
    app->add_option("--templates", options.templates_dir,
                    "The folder of templates (CSV, xlsx, xlsm) offered by name (default: the "
                    "shipped examples)");
    app->add_option("--cors", options.cors_origin,
                    "Allow this origin (https://host:port) to call the API from its pages");
    app->add_option("--workers", options.workers,
                    "Requests answered at once, each worker with a connection of its own")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
    app->add_option("--max-body", options.max_body, "Largest request body in bytes (413 beyond)")
        ->capture_default_str()
        ->check(CLI::Range(size_t{1}, size_t{1} << 32));
    app->add_option("--max-batch", options.max_batch, "Most requests in one POST /api/batch")
        ->capture_default_str()
        ->check(CLI::Range(size_t{1}, size_t{1} << 24));
    app->add_option("--max-wait", max_wait_ms,
                    "Milliseconds a connection may wait for a worker before it is answered 503")
        ->capture_default_str();
    app->add_option("--io-timeout", io_timeout_s,
                    "Seconds to read a request or write an answer before the connection is closed")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    AddRetries(app, &options.retries, "the request is answered 503 naming the cause");
    app->callback([this] { run = true; });
  }

  int Run() {
    const std::optional<tool::ListenAddress> address = tool::ParseListenAddress(listen);
    if (!address) throw UsageError{fmt::format("--listen takes HOST:PORT, not \"{}\"", listen)};
    if (!token.empty() && !token_file.empty()) {
      throw UsageError{"--token and --token-file name the same thing; give one"};
    }
    if (!token_file.empty()) {
      std::string content;
      if (!ReadWholeFile(token_file, &content)) {
        Complain(fmt::format("cannot read the token file {}", token_file));
        return kFailed;
      }
      token = content.substr(0, content.find_first_of("\r\n"));
      if (token.empty()) throw UsageError{fmt::format("the token file {} is empty", token_file)};
    }
    options.books = tool::FillBooks{books.db, books.year, books.like, books.brackets};
    options.host = address->host;
    options.port = address->port;
    options.token = token;
    if (options.templates_dir.empty()) options.templates_dir = tool::DefaultTemplatesDir();
    options.max_wait = std::chrono::milliseconds(max_wait_ms);
    options.io_timeout = std::chrono::seconds(io_timeout_s);
    const std::string unsafe = tool::CheckServeSafety(options);
    if (!unsafe.empty()) throw UsageError{unsafe};
    return tool::RunServe(options, std::cout, std::cerr);
  }
};

// ---- check ---------------------------------------------------------------------------------

struct CheckCommand {
  BooksOptions books;
  std::string template_path;
  std::string months;
  bool run = false;

  void Add(CLI::App& parent) {
    CLI::App* app = parent.add_subcommand(
        "check",
        "Check a template (CSV or workbook, read as fill reads it) against the books, without "
        "computing a figure: every part of every subject code against the subjects of its year, "
        "every dimension code against its code tree and the codes on the year's lines, figure "
        "types and months against their ranges, each year against its tables. Prints one "
        "finding per line with the file and cell. Exit status 0: nothing found, 1: findings (or "
        "the template or books cannot be read), 2: wrong usage");
    app->add_option("TEMPLATE", template_path, "The template file")->required();
    books.Add(app);
    app->add_option("--months", months, "M1-M2 (or M) for formulas that do not name M1 or M2");
    app->callback([this] { run = true; });
  }

  int Run() const {
    const tool::FillMonths fill_months = FillMonthsOf(months);
    std::vector<std::string> errors;
    std::optional<tool::FillPlan> plan;
    std::unique_ptr<tool::WorkbookTemplate> book;
    if (FillCommand::IsWorkbook(template_path)) {
      book = tool::WorkbookTemplate::Read(template_path, &errors);
    } else {
      std::string text;
      if (!ReadWholeFile(template_path, &text)) {
        Complain(fmt::format("cannot read the template {}", template_path));
        return kFailed;
      }
      plan = tool::PlanFill(text, template_path, &errors);
    }
    if (!book && !plan) {
      for (const std::string& e : errors) Complain(e);
      return kFailed;
    }
    const tool::TemplateFormulas& formulas = book ? book->formulas() : plan->formulas;
    const std::function<std::string(size_t)> label = [&](size_t i) {
      if (book) return book->CellLabel(book->FormulaCell(i));
      const auto [row, column] = plan->grid.FigurePosition(i);
      return tool::CellAddress(row, column);
    };
    const std::optional<std::vector<std::string>> findings =
        FindingsOnBooks(books, formulas, label, template_path, fill_months);
    if (!findings) return kFailed;
    for (const std::string& finding : *findings) std::cout << finding << "\n";
    std::cout << std::flush;
    return findings->empty() ? kOk : kFailed;
  }
};

// ---- doctor --------------------------------------------------------------------------------

struct DoctorCommand {
  std::string db;
  bool run = false;

  void Add(CLI::App& parent) {
    CLI::App* app = parent.add_subcommand(
        "doctor",
        "Report which recommended indexes the books lack and print the statements that would "
        "create them (nothing is created), and count the rows of bad data the figures would read "
        "wrong, each kind with a query that lists them. Exit status 0: nothing to report, 1: an "
        "index missing, 4: bad data, 5: both, 2: the books cannot be read");
    app->add_option("--db", db, "The books: sqlite:PATH, a file path or a PostgreSQL connection")
        ->required();
    app->callback([this] { run = true; });
  }

  int Run() const {
    const int rc = tool::RunDoctor(db, std::cout, std::cerr);
    std::cout.flush();
    return rc;
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "tallyweave: figures for financial reports from an accounting database.\n"
      "Exit status: 0 on success, 2 for wrong usage, 1 when the books cannot be opened, the "
      "template cannot be read or holds a formula that is malformed or cannot be computed, a "
      "figure of value or fill failed "
      "(showed a warning), or an output cannot be written. Warnings go to standard error, one "
      "block each, prefixed \"warning:\"."};
  app.require_subcommand(1);
  DemoCommand demo;
  ValueCommand value;
  LinesCommand lines;
  BatchCommand batch;
  FillCommand fill;
  CheckCommand check;
  DoctorCommand doctor;
  ServeCommand serve;
  demo.Add(app);
  value.Add(app);
  lines.Add(app);
  batch.Add(app);
  fill.Add(app);
  check.Add(app);
  doctor.Add(app);
  serve.Add(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? kOk : kUsage;
  }
  try {
    if (demo.run) return demo.Run();
    if (value.run) return value.Run();
    if (lines.run) return lines.Run();
    if (check.run) return check.Run();
    if (batch.run) return batch.Run();
    if (fill.run) return fill.Run();
    if (doctor.run) return doctor.Run();
    if (serve.run) return serve.Run();
  } catch (const UsageError& e) {
    Complain(e.message + "\nRun with --help for more information.");
    return kUsage;
  }
  return kUsage;
}
