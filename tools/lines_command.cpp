// `tallyweave lines`: the voucher lines behind one figure, through Dev::GetLines, in one of the
// lines writers' forms (PrintLines, template/lines_writers.h).
#include "command.h"

namespace tallyweave::tool {
namespace {

using templates::OutputFormat;

class LinesCommand final : public Subcommand {
 public:
  void Add(CLI::App& parent) override {
    CLI::App* app = parent.add_subcommand(
        "lines",
        "Print the voucher lines behind one figure, each with its signed contribution; the "
        "contributions add up to the figure that value prints");
    books_.Add(app);
    options_.Add(app);
    AddOf(app, &of_);
    AddGroupJobs(app, &jobs_);
    app->add_option("--format", format_,
                    "table, csv, json or xlsx. Default: from the extension of -o (.xlsx; .json; "
                    ".txt for table; else csv); without -o, table on a terminal, else csv")
        ->check(CLI::IsMember({"table", "csv", "json", "xlsx"}));
    app->add_option("-o,--output", output_, "Write to this file instead of standard output");
    AddExplain(app, &explain_);
    app->callback([this] { chosen = true; });
  }

  int Run() override {
    options_.Apply();
    const OutputFormat chosen_format = ChooseFormat(format_, output_);
    if (books_.IsGroup()) return RunGroup(chosen_format);
    RefuseOfWithoutGroup(of_);
    Dev dev;
    size_t warnings = 0;
    ScopedHooks hooks(WarningsToStderr({}, &warnings));
    std::unique_ptr<Connection> connection = books_.Open(dev);
    if (!connection) return kFailed;
    if (explain_) connection->SetStatementObserver(ExplainToStderr());
    const int status =
        PrintLines(dev, *connection, options_.request, chosen_format, output_, warnings);
    connection->SetStatementObserver({});
    // The months the walk took, when --months did not give them.
    if (status == kOk || warnings != 0) options_.NoteMonths(options_.request);
    return status;
  }

 private:
  // The lines of --of's books (every book's without it), in date order across them, each with its
  // book's name and read in one snapshot of that book with its figure.
  int RunGroup(OutputFormat format) {
    const std::unique_ptr<templates::Group> group = books_.MakeGroup(jobs_, explain_);
    if (!group) return kFailed;
    const int status = PrintGroupLines(*group, options_.request, of_, format, output_);
    if (status == kOk) options_.NoteMonths(options_.request);
    return status;
  }

  BooksOptions books_;
  RequestOptions options_;
  std::string of_;
  size_t jobs_ = 0;
  std::string format_;
  std::string output_;
  bool explain_ = false;
};

}  // namespace

std::unique_ptr<Subcommand> MakeLinesCommand() { return std::make_unique<LinesCommand>(); }

}  // namespace tallyweave::tool
