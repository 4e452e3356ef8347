// The pieces the subcommands share.
#include "command.h"

#include <unistd.h>

#include <iostream>
#include <tuple>

#include <fmt/format.h>

#include "template/files.h"
#include "template/lines_writers.h"
#include "template/output_file.h"
#include "template/terminal_text.h"

namespace tallyweave::tool {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

std::string ForStderr(std::string_view text) {
  return StderrIsTerminal() ? templates::EscapeControls(text, true) : std::string(text);
}

void Complain(std::string_view message) {
  std::cerr << "tallyweave: " << ForStderr(message) << "\n";
}

void Note(std::string_view message) { std::cerr << "note: " << ForStderr(message) << "\n"; }

void NoteDefaultMonths(const std::string& months) {
  if (!months.empty()) Note(months + ", the current month, as --months was not given");
}

std::pair<int16_t, int16_t> ParseMonths(const std::string& text) {
  templates::MonthRangeFault fault = templates::MonthRangeFault::kNone;
  std::string number;
  const std::optional<std::pair<int16_t, int16_t>> months =
      templates::ParseMonthRange(text, &fault, &number);
  if (months) return *months;
  if (fault == templates::MonthRangeFault::kRange) {
    throw UsageError{fmt::format("--months: {} is out of range", number)};
  }
  throw UsageError{fmt::format("--months takes M or M1-M2, not \"{}\"", text)};
}

templates::FillDefaults FillMonthsOf(const std::string& months) {
  if (months.empty()) return {};
  const auto [m1, m2] = ParseMonths(months);
  return templates::FillDefaults::Months(m1, m2);
}

void BooksOptions::Add(CLI::App* app) {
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
            return Dev::AcceptsDateBrackets(text)
                       ? std::string()
                       : std::string("the date delimiter must be ' or #");
          },
          "' or #"));
}

std::unique_ptr<Connection> BooksOptions::Open(Dev& dev) const {
  CaughtError error;
  std::unique_ptr<Connection> connection = Connection::Open(db, &error);
  if (!connection) {
    Complain(
        fmt::format("cannot open the books {}: {}", RedactConnectionString(db), error.Description));
    return nullptr;
  }
  dev.Create(Variant(int32_t{year}), Variant(db), Variant(db), like, brackets);
  return connection;
}

// The figure types as --type takes them: every member name with its number.
std::string FigureTypesHelp() {
  std::string help = "a ReportDataType member name or its number:";
  for (int32_t number = 0; number < kReportDataTypeCount; ++number) {
    help += fmt::format(" {} {}", number, ReportDataTypeName(static_cast<ReportDataType>(number)));
  }
  return help + " (10 to 18 have no figure: 0)";
}

void RequestOptions::Add(CLI::App* app) {
  app->add_option("--subject", request.Sid, "Subject code, or codes joined by + and -")->required();
  app->add_option("--type", type, "Kind of figure: " + FigureTypesHelp())->capture_default_str();
  app->add_option("--months", months,
                  "M1-M2, or one month M (months outside 1 to 12 mean the current month, with a "
                  "warning; without --months, the current month, with a note)");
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

void RequestOptions::Apply() {
  const std::optional<ReportDataType> rdt = ParseReportDataType(type);
  if (!rdt) throw UsageError{fmt::format("--type: unknown figure type \"{}\"", type)};
  request.rdt = *rdt;
  if (!months.empty()) std::tie(request.M1, request.M2) = ParseMonths(months);
}

void RequestOptions::NoteMonths(const ReportRequest& after) const {
  if (!months.empty()) return;
  templates::FillMonths taken;
  const auto written = [](int16_t month) -> std::optional<int16_t> {
    if (month >= 1 && month <= 12) return month;
    return std::nullopt;
  };
  // Without --months nothing sets the months, so the ones written back are the defaults.
  taken.M1 = written(after.M1);
  taken.M2 = written(after.M2);
  NoteDefaultMonths(taken.Describe());
}

PlatformHooks WarningsToStderr(std::function<void()> before, size_t* shown) {
  PlatformHooks hooks = ThreadHooks();
  hooks.message_box = [before = std::move(before), shown](const std::string& message) {
    if (before) before();
    if (shown) ++*shown;
    templates::WriteWarning(std::cerr, message, StderrIsTerminal());
  };
  return hooks;
}

PlatformHooks SilentWarnings() {
  PlatformHooks hooks = ThreadHooks();
  hooks.message_box = [](const std::string&) {};
  return hooks;
}

StatementObserver ExplainToStderr() {
  return [count = 0](const StatementTrace& trace) mutable {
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

void AddExplain(CLI::App* app, bool* explain, const std::string& more) {
  app->add_flag(
      "--explain", *explain,
      "Also print on standard error every statement run on the books and what it read" + more);
}

void AddRetries(CLI::App* app, int* retries, const std::string& failing) {
  app->add_option("--retries", *retries,
                  "When the connection to the books is lost during a whole-report call, ask for "
                  "the whole report again this many times, each after a pause of a second, on a "
                  "fresh connection and so a fresh snapshot; when the last fails too, " +
                      failing)
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
}

templates::ReportRetry RetryOf(const BooksOptions& books, int retries, bool explain,
                               ProgressBar* bar) {
  templates::ReportRetry retry;
  retry.retries = retries;
  retry.open = [&books, explain](CaughtError* error) {
    std::unique_ptr<Connection> connection = Connection::Open(books.db, error);
    if (connection && explain) connection->SetStatementObserver(ExplainToStderr());
    return connection;
  };
  retry.say = [bar](const std::string& message) {
    if (bar != nullptr) bar->Clear();
    Complain(message);
  };
  return retry;
}

templates::OutputFormat ChooseFormat(const std::string& format, const std::string& output,
                                     bool xlsm) {
  if (!format.empty()) return *templates::ParseOutputFormat(format);
  if (!output.empty()) {
    if (output.ends_with(".xlsx")) return templates::OutputFormat::kXlsx;
    if (xlsm && output.ends_with(".xlsm")) return templates::OutputFormat::kXlsx;
    if (output.ends_with(".json")) return templates::OutputFormat::kJson;
    if (output.ends_with(".txt")) return templates::OutputFormat::kTable;
    return templates::OutputFormat::kCsv;
  }
  return isatty(STDOUT_FILENO) ? templates::OutputFormat::kTable : templates::OutputFormat::kCsv;
}

int FigureStatus(size_t warnings) {
  if (warnings > 0) {
    Complain("the figure failed (see the warning above)");
    return kFailed;
  }
  return kOk;
}

// The figure first, quietly, in the same snapshot as the walk, so that it is the lines' total.
int PrintLines(Dev& dev, Connection& connection, ReportRequest& request,
               templates::OutputFormat format, const std::string& output, const size_t& warnings) {
  using templates::OutputFile;
  using templates::OutputFormat;
  request.dCN = &connection;
  // The books are read from one snapshot, so that the figure, computed first without showing
  // its warnings (the lines show the same), is the total of the lines.
  const SnapshotScope snapshot(connection);
  Money figure;
  {
    const ScopedHooks silenced(SilentWarnings());
    ReportRequest copy = request;
    figure = dev.GetReportData(copy);
  }

  // The output is opened before the walk, so that a refused -o reads nothing.
  std::string failure;
  std::unique_ptr<OutputFile> out;
  std::unique_ptr<templates::LinesWriter> writer;
  templates::XlsxLinesWriter* workbook = nullptr;
  if (format == OutputFormat::kXlsx) {
    out = OutputFile::OpenForNamedWriter(output, &failure);
    if (out) {
      auto xlsx = std::make_unique<templates::XlsxLinesWriter>(out->temporary_path(), &failure);
      workbook = xlsx.get();
      writer = std::move(xlsx);
    }
  } else {
    out = output.empty() ? OutputFile::StandardOutput() : OutputFile::Open(output, &failure);
    if (out) {
      templates::TextSink sink = [&out](std::string_view piece) { out->Write(piece); };
      writer = format == OutputFormat::kTable  ? templates::TableLinesWriter(std::move(sink))
               : format == OutputFormat::kJson ? templates::JsonLinesWriter(std::move(sink), figure)
                                               : templates::CsvLinesWriter(std::move(sink));
    }
  }
  if (!failure.empty()) {
    Complain(failure);
    return kFailed;
  }

  std::vector<std::string> walk_warnings;
  dev.GetLines(
      request,
      [&writer](const ReportLine& line) {
        writer->Line(line);
        return true;
      },
      &walk_warnings);
  // The total is the figure itself: for books whose amounts have more than four decimals it can
  // differ from the sum of the lines' rounded amounts by that rounding (see docs/lines.md). A
  // walk that showed a warning (the figure failed, or the walk broke off) ends saying so.
  if (walk_warnings.empty()) {
    writer->End(figure);
  } else {
    const std::string& first = walk_warnings.front();
    writer->Incomplete(first.substr(0, first.find_first_of("\r\n")));
  }
  if (workbook != nullptr) failure = workbook->Close();
  if (failure.empty()) failure = out->Commit();
  if (!failure.empty()) {
    Complain(failure);
    return kFailed;
  }
  return FigureStatus(warnings);
}

}  // namespace tallyweave::tool
