// `tallyweave value`: one figure through GetReportData, or a group's through its books' reports.
#include <iostream>

#include "command.h"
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
    if (!of_.empty()) throw UsageError{"--of chooses books of a group (--books, --books-file)"};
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
    return Print(value, warnings);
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
    for (const std::string& warning : answers.front().warnings) {
      templates::WriteWarning(std::cerr, warning, StderrIsTerminal());
    }
    return Print(answers.front().value, answers.front().warnings.size());
  }

  int Print(Money value, size_t warnings) {
    std::cout << value.ToString() << "\n" << std::flush;
    if (!std::cout) {
      Complain("cannot write to standard output");
      return kFailed;
    }
    return FigureStatus(warnings);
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
