// `tallyweave value`: one figure through GetReportData, or a group's through its books' reports.
#include <iostream>

#include "command.h"
#include "template/check.h"
#include "template/terminal_text.h"

namespace tallyweave::tool {
namespace {

class ValueCommand final : public Subcommand {
 public:
  void Add(CLI::App& parent) override {
    CLI::App* app = parent.add_subcommand(
        "value", "Print one figure with four decimals, as GetReportData returns it");
    books_.Add(app);
    options_.Add(app);
    AddOf(app, &of_);
    AddGroupJobs(app, &jobs_);
    AddExplain(app, &explain_,
               " (the cash-subject list is read on a connection of the library's own and is not "
               "shown)");
    app->callback([this] { chosen = true; });
  }

  int Run() override {
    options_.Apply();
    if (books_.IsGroup()) return RunGroup();
    RefuseOfWithoutGroup(of_);
    Dev dev;
    size_t warnings = 0;
    ScopedHooks hooks(WarningsToStderr({}, &warnings));
    std::unique_ptr<Connection> connection = books_.Open(dev);
    if (!connection) return kFailed;
    if (explain_) connection->SetStatementObserver(ExplainToStderr());
    ReportRequest& request = options_.request;
    request.dCN = connection.get();
    const Money value = dev.GetReportData(request);
    connection->SetStatementObserver({});
    if (!Print(value)) return kFailed;
    options_.NoteMonths(request);
    // A year without tables gives 0 without a warning; the command says so, and the figure
    // stands (it is the books' 0).
    if (warnings == 0) {
      ReportAnswer answer;
      answer.value = value;
      answer.YY = request.YY;
      templates::YearsWithoutTables years(dev, *connection);
      if (const std::optional<std::string> note = years.Of(answer)) {
        templates::WriteWarning(std::cerr, *note, StderrIsTerminal());
      }
    }
    return FigureStatus(warnings);
  }

 private:
  // The figure of --of's books (every book's without it), each book read in a whole-report call
  // of its own: the same figure as GetReportData gives on each.
  int RunGroup() {
    const std::unique_ptr<templates::Group> group = books_.MakeGroup(jobs_, explain_);
    if (!group) return kFailed;
    CaughtError error;
    const std::vector<ReportAnswer> answers =
        templates::GetGroupReport(*group, {options_.request}, {of_}, GroupRetryOf(1), &error);
    if (error.Number != 0) {
      Complain(error.Description);
      return kFailed;
    }
    const ReportAnswer& answer = answers.front();
    for (const std::string& warning : answer.warnings) {
      templates::WriteWarning(std::cerr, warning, StderrIsTerminal());
    }
    if (!Print(answer.value)) return kFailed;
    ReportRequest after = options_.request;
    after.M1 = answer.M1;
    after.M2 = answer.M2;
    options_.NoteMonths(after);
    for (const std::string& note : templates::GroupYearsWithoutTables(*group).Of(answer, of_)) {
      templates::WriteWarning(std::cerr, note, StderrIsTerminal());
    }
    return FigureStatus(answer.warnings.size());
  }

  // The figure on standard output; false (said) when it cannot be written.
  static bool Print(Money value) {
    std::cout << value.ToString() << "\n" << std::flush;
    if (std::cout) return true;
    Complain("cannot write to standard output");
    return false;
  }

  BooksOptions books_;
  RequestOptions options_;
  std::string of_;
  size_t jobs_ = 0;
  bool explain_ = false;
};

}  // namespace

std::unique_ptr<Subcommand> MakeValueCommand() { return std::make_unique<ValueCommand>(); }

}  // namespace tallyweave::tool
