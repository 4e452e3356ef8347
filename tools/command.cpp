// The pieces the subcommands share.
#include "command.h"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "template/check.h"
#include "template/files.h"
#include "template/lines_writers.h"
#include "template/output_file.h"
#include "template/terminal_text.h"

namespace tallyweave::tool {

// Holds what the subcommands have in common: options that name the books and the figure,
// conversion of option text into requests, messages on standard error, and the printing of a
// figure's lines. Option structs are bound to the command line by Add and read after parsing.
// Wrong usage is thrown as UsageError, while a failure at run time is said through Complain and
// returned as a null pointer or kFailed. Both line printers compute the figure first, then open
// the output, walk the lines into it, and end it with the total.
bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

// Control characters are escaped only for a terminal, which would act on them. Redirected to a
// file or pipe, the text keeps its bytes unchanged.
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

// ParseMonthRange reports why it refused the text through fault, and number carries the offending
// value for the range message. Any other refusal quotes the whole text. A caller therefore gets a
// usable pair or a UsageError, with nothing in between.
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
  // Default-constructed defaults leave the months unset here, which differs from passing a range:
  // ParseMonths would refuse an empty text or have to invent one.
  if (months.empty()) return {};
  const auto [m1, m2] = ParseMonths(months);
  return templates::FillDefaults::Months(m1, m2);
}

void BooksOptions::Add(CLI::App* app) {
  CLI::Option* one =
      app->add_option("--db", db,
                      "Connection string of the accounting database: sqlite:PATH, "
                      "Provider=SQLite;Data Source=PATH, a path, or a PostgreSQL URI or keyword "
                      "string");
  CLI::Option* named =
      app->add_option("--books", books,
                      "NAME=CONNECTION, once per book of a group instead of --db: the company's "
                      "short name (any text without =, +, - or \") and its books' connection "
                      "string. Each book is read on a connection and thread of its own, at once; "
                      "a figure call's Books=\"NAME\" (or NAME+NAME-NAME) chooses its books, and "
                      "one without Books is the sum over every book")
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* file = app->add_option(
      "--books-file", books_file,
      "A JSON file of the books of a group instead of --books: {\"总公司\": \"sqlite:hq.db\", "
      "\"华东子公司\": \"postgresql://report@db/east\"}; relative SQLite paths are the file's "
      "folder's");
  // Two statements cover all three pairs, since an exclusion in CLI11 holds in both directions.
  // IsGroup relies on this when it looks at db alone to tell the two cases apart.
  one->excludes(named)->excludes(file);
  named->excludes(file);
  app->add_option("--year", year, "The accounting year given to Create")
      ->required()
      ->check(CLI::Range(-32768, 32767));
  app->add_option("--like", like, "The LIKE wildcard given to Create")->capture_default_str();
  app->add_option("--brackets", brackets, "The date delimiter given to Create: ' or #")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](const std::string& text) {
            // A CLI11 validator accepts a value by returning an empty string; other text is the
            // error shown to the user.
            return Dev::AcceptsDateBrackets(text)
                       ? std::string()
                       : std::string("the date delimiter must be ' or #");
          },
          "' or #"));
}

// Call this before Open or MakeGroup: it is where a command line that names no books at all is
// refused. As the options exclude each other, an empty db after that test means that --books or
// --books-file was given.
bool BooksOptions::IsGroup() const {
  if (db.empty() && books.empty() && books_file.empty()) {
    throw UsageError{
        "the books: --db CONNECTION, or a group's --books NAME=CONNECTION (once per book) or "
        "--books-file FILE"};
  }
  return db.empty();
}

// A null result means that the reason has already been said, so callers just return their failure
// status. That happens when the books file cannot be read; a malformed --books text or a group
// that Make refuses is thrown as UsageError instead.
std::unique_ptr<templates::Group> BooksOptions::MakeGroup(size_t jobs, bool explain) const {
  std::vector<templates::GroupBook> named;
  std::string error;
  if (!books_file.empty()) {
    std::optional<std::vector<templates::GroupBook>> read =
        templates::ReadBooksFile(books_file, &error);
    if (!read) {
      Complain(error);
      return nullptr;
    }
    named = std::move(*read);
  }
  for (const std::string& text : books) {
    std::optional<templates::GroupBook> book = templates::ParseBookOption(text, &error);
    if (!book) throw UsageError{"--books: " + error};
    named.push_back(std::move(*book));
  }
  templates::GroupSettings settings;
  settings.year = year;
  settings.like = like;
  settings.brackets = brackets;
  settings.jobs = jobs;
  if (explain) {
    // One book at a time, so that each statement's lines stay together.
    settings.jobs = 1;
    settings.observer = [](const std::string& book) { return ExplainToStderr(book); };
  }
  std::unique_ptr<templates::Group> group =
      templates::Group::Make(std::move(named), std::move(settings), &error);
  // The prefix names the option the user actually gave, which is known from books_file because the
  // two cannot be combined.
  if (!group) throw UsageError{(books_file.empty() ? "--books: " : "--books-file: ") + error};
  return group;
}

void AddGroupJobs(CLI::App* app, size_t* jobs) {
  app->add_option("-j,--jobs", *jobs,
                  "With a group's books: how many of them are read at once, each on a "
                  "connection and thread of its own (0: all)")
      ->capture_default_str()
      ->check(CLI::Range(0, 64));
}

templates::GroupReportOptions GroupRetryOf(int retries, std::function<void()> clear) {
  templates::GroupReportOptions options;
  options.retries = retries;
  // Clearing comes before the message, so that text such as a progress display does not share its
  // line. An empty clear is allowed and skipped.
  options.say = [clear = std::move(clear)](const std::string& message) {
    if (clear) clear();
    Complain(message);
  };
  return options;
}

void AddOf(CLI::App* app, std::string* of) {
  app->add_option(
      "--of", *of,
      "With a group's books: the books the figure is read from, a name or names "
      "joined by + and - (\"总公司+华东子公司\"), as a figure call's Books; default: the "
      "sum over every book");
}

// Create runs only once the connection is open, so on failure dev is left as it was and null is
// returned with the reason said. The connection string is redacted before it enters the message,
// because it may carry a password.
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
  // The cast from a running number relies on the enumerators being numbered from 0 to
  // kReportDataTypeCount - 1 without gaps.
  for (int32_t number = 0; number < kReportDataTypeCount; ++number) {
    help += fmt::format(" {} {}", number, ReportDataTypeName(static_cast<ReportDataType>(number)));
  }
  return help + " (10 to 18 have no figure: 0)";
}

// Most options write straight into request. The type and the months are kept as text instead,
// because they need parsing that can fail, and they reach request only through Apply.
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

// Must run after parsing and before request is used. With --months 3-5 it sets M1 to 3 and M2 to
// 5; without --months both keep the values they had, and NoteMonths can later tell the user which
// months were taken.
void RequestOptions::Apply() {
  const std::optional<ReportDataType> rdt = ParseReportDataType(type);
  if (!rdt) throw UsageError{fmt::format("--type: unknown figure type \"{}\"", type)};
  request.rdt = *rdt;
  if (!months.empty()) std::tie(request.M1, request.M2) = ParseMonths(months);
}

// Takes the request as it stands after the figure was computed, when the months used have been
// written back. With --months given there is nothing to tell, so it returns at once.
void RequestOptions::NoteMonths(const ReportRequest& after) const {
  if (!months.empty()) return;
  templates::FillMonths taken;
  // A value outside 1 to 12, such as 0, is not a month that was taken; it becomes no value, so
  // Describe does not present it as one.
  const auto written = [](int16_t month) -> std::optional<int16_t> {
    if (month >= 1 && month <= 12) return month;
    return std::nullopt;
  };
  // Without --months nothing sets the months, so the ones written back are the defaults.
  taken.M1 = written(after.M1);
  taken.M2 = written(after.M2);
  NoteDefaultMonths(taken.Describe());
}

// Starts from the thread's present hooks and replaces only the message box, so the others keep
// working. The counter behind shown must outlive the returned hooks, as every warning adds to it;
// a null pointer means no counting. The before function runs ahead of each message.
PlatformHooks WarningsToStderr(std::function<void()> before, size_t* shown) {
  PlatformHooks hooks = ThreadHooks();
  hooks.message_box = [before = std::move(before), shown](const std::string& message) {
    if (before) before();
    if (shown) ++*shown;
    templates::WriteWarning(std::cerr, message, StderrIsTerminal());
  };
  return hooks;
}

// Warnings are dropped without being counted, so a caller using these hooks has to learn of a
// failure in another way.
PlatformHooks SilentWarnings() {
  PlatformHooks hooks = ThreadHooks();
  hooks.message_box = [](const std::string&) {};
  return hooks;
}

// The count lives in the returned observer, so each call to this function starts again at
// statement 1. In a group the book's name stands before the number, which tells apart the equal
// numbers of different books.
StatementObserver ExplainToStderr(const std::string& book) {
  const std::string who = book.empty() ? std::string() : ForStderr(book) + ": ";
  return [count = 0, who](const StatementTrace& trace) mutable {
    std::cerr << fmt::format("-- {}statement {}\n{}\n", who, ++count, ForStderr(trace.sql));
    // A failed statement is reported with its error and no row count, since "read 0 rows" would
    // look like a successful empty answer.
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

// The returned functions hold a reference to books and the bare bar pointer, so both must outlive
// the retry; bar may be null.
templates::ReportRetry RetryOf(const BooksOptions& books, int retries, bool explain,
                               ProgressBar* bar) {
  templates::ReportRetry retry;
  retry.retries = retries;
  // Opens through Connection rather than BooksOptions::Open: the error goes back to the caller
  // instead of being said here, and dev is not set up a second time. Every fresh connection gets
  // its own observer, so the statement numbers under --explain start again at 1 after a retry.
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

// An explicit format wins over the file name: json with -o out.xlsx writes JSON. Without one the
// ending decides, compared case-sensitively, and an unrecognised ending gives CSV. The format must
// be empty or a name that ParseOutputFormat knows, because its result is dereferenced untested.
templates::OutputFormat ChooseFormat(const std::string& format, const std::string& output,
                                     bool xlsm) {
  if (!format.empty()) {
    const templates::OutputFormat chosen = *templates::ParseOutputFormat(format);
    if (chosen == templates::OutputFormat::kXlsx && output.empty()) {
      throw UsageError{"xlsx output needs -o FILE"};
    }
    return chosen;
  }
  if (!output.empty()) {
    if (output.ends_with(".xlsx")) return templates::OutputFormat::kXlsx;
    // A name ending in .xlsm counts as a workbook only where the caller allows it; otherwise it
    // falls through to CSV like any other ending.
    if (xlsm && output.ends_with(".xlsm")) return templates::OutputFormat::kXlsx;
    if (output.ends_with(".json")) return templates::OutputFormat::kJson;
    if (output.ends_with(".txt")) return templates::OutputFormat::kTable;
    return templates::OutputFormat::kCsv;
  }
  // With no format and no file, a person at a terminal gets a table and a pipe or redirection gets
  // CSV.
  return isatty(STDOUT_FILENO) ? templates::OutputFormat::kTable : templates::OutputFormat::kCsv;
}

void RefuseOfWithoutGroup(const std::string& of) {
  if (!of.empty()) throw UsageError{"--of chooses books of a group (--books, --books-file)"};
}

// The message points to a warning above it, so the warnings counted here must have been shown
// before the call.
int FigureStatus(size_t warnings) {
  if (warnings > 0) {
    Complain("the figure failed (see the warning above)");
    return kFailed;
  }
  return kOk;
}

// The figure first, quietly, in the same snapshot as the walk, so that it is the lines' total.
namespace {

// Where the lines go: the writer of the chosen form on its output, opened before the walk, so that
// a refused -o reads nothing.
class LinesOutput {
 public:
  // False (with the reason said) when the output cannot be opened. `books`: the lines of a group,
  // with their book in a first column.
  bool Open(templates::OutputFormat format, const std::string& path, Money figure, bool books) {
    using templates::OutputFile;
    using templates::OutputFormat;
    std::string failure;
    if (format == OutputFormat::kXlsx) {
      // The workbook writer opens its file itself, by name, so it needs an output that hands out a
      // temporary path instead of taking pieces of text.
      out_ = OutputFile::OpenForNamedWriter(path, &failure);
      if (out_) {
        auto xlsx =
            std::make_unique<templates::XlsxLinesWriter>(out_->temporary_path(), &failure, books);
        // Kept beside the owning writer_ because End has to call Close, which it reaches only
        // through the concrete type.
        workbook_ = xlsx.get();
        writer_ = std::move(xlsx);
      }
    } else {
      out_ = path.empty() ? OutputFile::StandardOutput() : OutputFile::Open(path, &failure);
      if (out_) {
        // The sink captures this, so the LinesOutput must stay at the same address for as long as
        // its writer is used.
        templates::TextSink sink = [this](std::string_view piece) { out_->Write(piece); };
        writer_ =
            format == OutputFormat::kTable  ? templates::TableLinesWriter(std::move(sink), books)
            : format == OutputFormat::kJson ? templates::JsonLinesWriter(std::move(sink), figure)
                                            : templates::CsvLinesWriter(std::move(sink), books);
      }
    }
    // Tests the message and not out_, because the workbook writer can fail after the output itself
    // was opened.
    if (failure.empty()) return true;
    Complain(failure);
    return false;
  }

  // Valid only after Open has succeeded, as it uses writer_ without a test, and only while this
  // object lives.
  ReportLineVisitor Visitor() {
    return [this](const ReportLine& line) {
      writer_->Line(line);
      return true;
    };
  }

  // Ends the output with the figure, which is the total of the lines: for books whose amounts
  // have more than four decimals it can differ from the sum of the lines' rounded amounts by that
  // rounding (see docs/lines.md). A walk that showed a warning (the figure failed, or the walk
  // broke off) ends saying so. False (with the reason said) when it cannot be written.
  bool End(Money figure, const std::vector<std::string>& walk_warnings) {
    if (walk_warnings.empty()) {
      writer_->End(figure);
    } else {
      const std::string& first = walk_warnings.front();
      // Keeps the first line of the first warning: "a\nb" gives "a". A warning without a line
      // break is taken whole, since substr accepts npos as its length.
      writer_->Incomplete(first.substr(0, first.find_first_of("\r\n")));
    }
    std::string failure;
    // The workbook must be closed before Commit, so that the temporary file is complete when it
    // becomes the output. If Close fails, Commit is not called and the failure is said instead.
    if (workbook_ != nullptr) failure = workbook_->Close();
    if (failure.empty()) failure = out_->Commit();
    if (failure.empty()) return true;
    Complain(failure);
    return false;
  }

 private:
  // Declared before writer_, so it is destroyed after it and the text sink never outlives the
  // output it writes to.
  std::unique_ptr<templates::OutputFile> out_;
  std::unique_ptr<templates::LinesWriter> writer_;
  // Not owned; it stays null for the text forms, which have no workbook to close.
  templates::XlsxLinesWriter* workbook_ = nullptr;
};

}  // namespace

// The caller's hooks are expected to raise warnings during the walk. It is taken by reference
// because it is read only afterwards, both to decide on the note about years and for the exit
// status.
int PrintLines(Dev& dev, Connection& connection, ReportRequest& request,
               templates::OutputFormat format, const std::string& output, const size_t& warnings) {
  request.dCN = &connection;
  // The books are read from one snapshot, so that the figure, computed first without showing
  // its warnings (the lines show the same), is the total of the lines.
  const SnapshotScope snapshot(connection);
  Money figure;
  {
    const ScopedHooks silenced(SilentWarnings());
    // GetReportData works on a copy, so that whatever it writes back into the request does not
    // reach GetLines, which starts from the request as the caller gave it.
    ReportRequest copy = request;
    figure = dev.GetReportData(copy);
  }
  LinesOutput out;
  // Comes after the figure because the JSON writer is given the figure when it is made, before the
  // first line.
  if (!out.Open(format, output, figure, false)) return kFailed;
  std::vector<std::string> walk_warnings;
  dev.GetLines(request, out.Visitor(), &walk_warnings);
  if (!out.End(figure, walk_warnings)) return kFailed;
  // A year without tables has no lines and a figure of 0 without a warning; the command says
  // so, as `value` does.
  if (warnings == 0 && walk_warnings.empty()) {
    ReportAnswer answer;
    answer.value = figure;
    answer.YY = request.YY;
    if (const std::optional<std::string> note =
            templates::YearsWithoutTables(dev, connection).Of(answer)) {
      // Written directly and not through the hooks, so this note does not raise the count and the
      // command still returns kOk.
      templates::WriteWarning(std::cerr, *note, StderrIsTerminal());
    }
  }
  return FigureStatus(warnings);
}

int PrintGroupLines(templates::Group& group, ReportRequest& request, const std::string& books,
                    templates::OutputFormat format, const std::string& output) {
  templates::GroupLines lines(group, request, books);
  // The figure and the request may be used only after this test; on failure the error says why and
  // no output is opened.
  if (!lines.ok()) {
    Complain(lines.error());
    return kFailed;
  }
  // Hands the request as the group resolved it back to the caller, and the year used for the note
  // below comes from it.
  request = lines.request();
  LinesOutput out;
  if (!out.Open(format, output, lines.figure(), true)) return kFailed;
  std::vector<std::string> walk_warnings;
  lines.Walk(out.Visitor(), &walk_warnings);
  // The walk only collects its warnings. They are shown here, before End, so that they are seen
  // even when the output then cannot be written.
  for (const std::string& warning : walk_warnings) {
    templates::WriteWarning(std::cerr, warning, StderrIsTerminal());
  }
  if (!out.End(lines.figure(), walk_warnings)) return kFailed;
  if (walk_warnings.empty()) {
    ReportAnswer answer;
    answer.value = lines.figure();
    answer.YY = request.YY;
    for (const std::string& note : templates::GroupYearsWithoutTables(group).Of(answer, books)) {
      templates::WriteWarning(std::cerr, note, StderrIsTerminal());
    }
  }
  // Counts the walk's warnings alone; notes about years without tables leave the status at kOk, as
  // in PrintLines.
  return FigureStatus(walk_warnings.size());
}

}  // namespace tallyweave::tool
