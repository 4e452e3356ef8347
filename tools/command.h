// What the subcommands of `tallyweave` share: the exit statuses, how the command speaks on
// standard error, the options every books-reading subcommand takes, and the Subcommand each file
// of this folder defines (one file per subcommand: its options and the call into the library, the
// template layer, the batch contract, the server or the books' folder).
#ifndef TALLYWEAVE_TOOLS_COMMAND_H_
#define TALLYWEAVE_TOOLS_COMMAND_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

#include "progress_bar.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "tallyweave/hooks.h"
#include "template/fill.h"
#include "template/group.h"
#include "template/group_report.h"
#include "template/report_retry.h"
#include "template/report_writers.h"

namespace tallyweave::tool {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;  // the books cannot be opened, a figure failed, an output failed
inline constexpr int kUsage = 2;

// Wrong usage found after parsing: main says it and exits 2.
struct UsageError {
  std::string message;
};

// A subcommand: Add declares it and its options on the command line, Run does it once chosen.
class Subcommand {
 public:
  virtual ~Subcommand() = default;
  virtual void Add(CLI::App& parent) = 0;
  virtual int Run() = 0;
  bool chosen = false;
};

std::unique_ptr<Subcommand> MakeDemoCommand();
std::unique_ptr<Subcommand> MakeValueCommand();
std::unique_ptr<Subcommand> MakeLinesCommand();
std::unique_ptr<Subcommand> MakeBatchCommand();
std::unique_ptr<Subcommand> MakeFillCommand();
std::unique_ptr<Subcommand> MakeCheckCommand();
std::unique_ptr<Subcommand> MakeTrialBalanceCommand();
std::unique_ptr<Subcommand> MakeDoctorCommand();
std::unique_ptr<Subcommand> MakeServeCommand();

// Whether standard error is a terminal: then what the command writes there has its control
// characters written out, so that text from a template or the books cannot steer the terminal.
bool StderrIsTerminal();
// Text from a template or the books as it is written to standard error.
std::string ForStderr(std::string_view text);
// One message of the command on standard error, "tallyweave: " first.
void Complain(std::string_view message);

// A note on standard error, "note: " first: what the command took that the user did not say.
void Note(std::string_view message);
// The note of months left out: "note: month 6, the current month, as --months was not given"
// (`months` as FillMonths::Describe words them); nothing when `months` is empty.
void NoteDefaultMonths(const std::string& months);

// The months of --months ("3" or "1-3"); a usage error names the option.
std::pair<int16_t, int16_t> ParseMonths(const std::string& text);
// The fill's defaults of --months, for the formulas that name no month; none when not given.
templates::FillDefaults FillMonthsOf(const std::string& months);

// What value, lines, batch, fill, check and serve share: the books (one, --db, or a group's,
// --books and --books-file), the year and the SQL dialect.
struct BooksOptions {
  std::string db;
  std::vector<std::string> books;  // NAME=CONNECTION, each
  std::string books_file;
  int year = 0;
  std::string like = "%";
  std::string brackets = "'";

  void Add(CLI::App* app);
  // Whether the books are a group's (--books or --books-file); a usage error when none or both
  // kinds are given.
  bool IsGroup() const;
  // Opens the books and makes the thread's context; nullptr (with a message) when they cannot be
  // opened.
  std::unique_ptr<Connection> Open(Dev& dev) const;
  templates::FillBooks Fill() const { return {db, year, like, brackets}; }
  // The group of --books and --books-file, `jobs` books read at once, with the statements of
  // each on standard error under `explain`; nullptr (with a message) when they do not name a
  // group. Nothing is opened yet.
  std::unique_ptr<templates::Group> MakeGroup(size_t jobs, bool explain) const;
};

// --jobs of the commands that read a group (value, lines, batch, check): how many books are read
// at once.
void AddGroupJobs(CLI::App* app, size_t* jobs);
// How a group's report is asked again after a lost connection (--retries), the command saying so
// on standard error (after `clear`, when given).
templates::GroupReportOptions GroupRetryOf(int retries, std::function<void()> clear = {});
// The Books of value and lines (--of): which books of the group the figure is read from.
void AddOf(CLI::App* app, std::string* of);

// The request of value and lines: every parameter of GetReportData as a flag.
struct RequestOptions {
  ReportRequest request;
  std::string type = "本月";
  std::string months;

  void Add(CLI::App* app);
  // The type and months from their flags; a usage error for a type of no name.
  void Apply();
  // Notes the months the request took when --months was not given (`after`: the request as the
  // call left it, its months written back); nothing when the call wrote none.
  void NoteMonths(const ReportRequest& after) const;
};

// Hooks that write every warning to standard error as one block, `before` each, and count them
// in `*shown` when given.
PlatformHooks WarningsToStderr(std::function<void()> before = {}, size_t* shown = nullptr);
// The thread's hooks with every warning dropped: for reading again what has shown its warnings.
PlatformHooks SilentWarnings();
// The statement observer of --explain: every statement run on the books on standard error, as
// "-- statement N", its text, and the rows it read ("-- read 2 rows" and each row) or its
// failure; for a group's book, "-- 华东子公司: statement N".
StatementObserver ExplainToStderr(const std::string& book = "");

// --explain of the commands that read figures; `more` ends its help text with what is particular
// to the command.
void AddExplain(CLI::App* app, bool* explain, const std::string& more = "");
// --retries of the commands that ask for a whole report; `failing` says what happens when the
// last attempt fails too.
void AddRetries(CLI::App* app, int* retries,
                const std::string& failing = "the command exits 1 naming the cause");
// How a whole report on `books` is asked again: on a fresh connection (with the statements shown
// under --explain), the command saying so on standard error.
templates::ReportRetry RetryOf(const BooksOptions& books, int retries, bool explain,
                               ProgressBar* bar);

// The output form of lines, fill and trial-balance: --format, else from the extension of -o
// (.xlsx, and .xlsm when `xlsm` is taken; .json; .txt for table; else csv), else table on a
// terminal and csv otherwise. A workbook is written only to a file: xlsx without -o is a
// UsageError.
templates::OutputFormat ChooseFormat(const std::string& format, const std::string& output,
                                     bool xlsm = false);

// --of names books of a group: a UsageError when it is given without one.
void RefuseOfWithoutGroup(const std::string& of);

// The exit status of a command that printed one figure (value, lines): a figure that showed a
// warning is what was computed before an error, not the figure.
int FigureStatus(size_t warnings);

// Prints the lines behind `request`'s figure on `connection` (the Dev's books) as `lines` does, in
// `format`, to `output` (standard output when empty), in one snapshot of the books, the figure
// itself as the total, and leaves `request` as the walk left it (its year and months written
// back); the exit status (FigureStatus of `warnings`, the count of warnings the thread's message
// box has shown, which the caller's hooks keep).
int PrintLines(Dev& dev, Connection& connection, ReportRequest& request,
               templates::OutputFormat format, const std::string& output, const size_t& warnings);
// The same for the lines of `books` (every book when empty) on `group`, each line with its
// book's name in a first column (JSON: "book"), each book's figure and lines in one snapshot of
// it; `request` is left as the first book's walk left it. The warnings are shown here.
int PrintGroupLines(templates::Group& group, ReportRequest& request, const std::string& books,
                    templates::OutputFormat format, const std::string& output);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_COMMAND_H_
