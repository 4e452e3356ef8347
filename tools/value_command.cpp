// `tallyweave value`: one figure through GetReportData.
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
    AddExplain(app, &explain_,
               " (the cash-subject list is read on a connection of the library's own and is not "
               "shown)");
    app->callback([this] { chosen = true; });
  }

  int Run() override {
    options_.Apply();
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
    std::cout << value.ToString() << "\n" << std::flush;
    if (!std::cout) {
      Complain("cannot write to standard output");
      return kFailed;
    }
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
  BooksOptions books_;
  RequestOptions options_;
  bool explain_ = false;
};

}  // namespace

std::unique_ptr<Subcommand> MakeValueCommand() { return std::make_unique<ValueCommand>(); }

}  // namespace tallyweave::tool
