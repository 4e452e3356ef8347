// `tallyweave lines`: the voucher lines behind one figure, through Dev::GetLines, in one of the
// lines writers' forms (template/lines_writers.h).
#include <unistd.h>

#include <iostream>

#include "command.h"
#include "template/lines_writers.h"
#include "template/output_file.h"
#include "template/terminal_text.h"

namespace tallyweave::tool {
namespace {

using templates::OutputFile;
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
    if (chosen_format == OutputFormat::kXlsx && output_.empty()) {
      throw UsageError{"xlsx output needs -o FILE"};
    }
    if (books_.IsGroup()) return RunGroup(chosen_format);
    if (!of_.empty()) throw UsageError{"--of chooses books of a group (--books, --books-file)"};
    Dev dev;
    size_t warnings = 0;
    ScopedHooks hooks(WarningsToStderr({}, &warnings));
    std::unique_ptr<Connection> connection = books_.Open(dev);
    if (!connection) return kFailed;
    if (explain_) connection->SetStatementObserver(ExplainToStderr());
    options_.request.dCN = connection.get();
    // The books are read from one snapshot, so that the figure, computed first without showing
    // its warnings (the lines show the same), is the total of the lines.
    const SnapshotScope snapshot(*connection);
    Money figure;
    {
      const ScopedHooks silenced(SilentWarnings());
      ReportRequest copy = options_.request;
      figure = dev.GetReportData(copy);
    }

    Output output;
    if (!output.Open(chosen_format, output_, figure, false)) return kFailed;
    std::vector<std::string> walk_warnings;
    dev.GetLines(
        options_.request,
        [&output](const ReportLine& line) {
          output.writer->Line(line);
          return true;
        },
        &walk_warnings);
    connection->SetStatementObserver({});
    if (!output.End(figure, walk_warnings)) return kFailed;
    options_.NoteMonths(options_.request);
    return FigureStatus(warnings);
  }

 private:
  // Where the lines go: the writer of the chosen form on its output, opened before the walk, so
  // that a refused -o reads nothing.
  struct Output {
    std::unique_ptr<OutputFile> out;
    std::unique_ptr<templates::LinesWriter> writer;
    templates::XlsxLinesWriter* workbook = nullptr;

    // False (with the reason said) when the output cannot be opened. `books`: the lines of a
    // group, with their book in a first column.
    bool Open(OutputFormat format, const std::string& path, Money figure, bool books) {
      std::string failure;
      if (format == OutputFormat::kXlsx) {
        out = OutputFile::OpenForNamedWriter(path, &failure);
        if (out) {
          auto xlsx =
              std::make_unique<templates::XlsxLinesWriter>(out->temporary_path(), &failure, books);
          workbook = xlsx.get();
          writer = std::move(xlsx);
        }
      } else {
        out = path.empty() ? OutputFile::StandardOutput() : OutputFile::Open(path, &failure);
        if (out) {
          templates::TextSink sink = [this](std::string_view piece) { out->Write(piece); };
          writer =
              format == OutputFormat::kTable  ? templates::TableLinesWriter(std::move(sink), books)
              : format == OutputFormat::kJson ? templates::JsonLinesWriter(std::move(sink), figure)
                                              : templates::CsvLinesWriter(std::move(sink), books);
        }
      }
      if (failure.empty()) return true;
      Complain(failure);
      return false;
    }

    // Ends the output with the figure, which is the total of the lines: for books whose amounts
    // have more than four decimals it can differ from the sum of the lines' rounded amounts by
    // that rounding (see docs/lines.md). A walk that showed a warning (the figure failed, or the
    // walk broke off) ends saying so. False (with the reason said) when it cannot be written.
    bool End(Money figure, const std::vector<std::string>& walk_warnings) {
      if (walk_warnings.empty()) {
        writer->End(figure);
      } else {
        const std::string& first = walk_warnings.front();
        writer->Incomplete(first.substr(0, first.find_first_of("\r\n")));
      }
      std::string failure;
      if (workbook != nullptr) failure = workbook->Close();
      if (failure.empty()) failure = out->Commit();
      if (failure.empty()) return true;
      Complain(failure);
      return false;
    }
  };

  // The lines of --of's books (every book's without it), book by book, each with its book's name
  // and read in one snapshot of that book with its figure.
  int RunGroup(OutputFormat format) {
    const std::unique_ptr<templates::Group> group = books_.MakeGroup(jobs_, explain_);
    if (!group) return kFailed;
    templates::GroupLines lines(*group, options_.request, of_);
    if (!lines.ok()) {
      Complain(lines.error());
      return kFailed;
    }
    Output output;
    if (!output.Open(format, output_, lines.figure(), true)) return kFailed;
    std::vector<std::string> walk_warnings;
    lines.Walk(
        [&output](const ReportLine& line) {
          output.writer->Line(line);
          return true;
        },
        &walk_warnings);
    for (const std::string& warning : walk_warnings) {
      templates::WriteWarning(std::cerr, warning, StderrIsTerminal());
    }
    if (!output.End(lines.figure(), walk_warnings)) return kFailed;
    return FigureStatus(walk_warnings.size());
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
