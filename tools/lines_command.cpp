// `tallyweave lines`: the voucher lines behind one figure, through Dev::GetLines, in one of the
// lines writers' forms (template/lines_writers.h).
#include <unistd.h>

#include <iostream>

#include "command.h"
#include "template/lines_writers.h"
#include "template/output_file.h"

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

    // The output is opened before the walk, so that a refused -o reads nothing.
    std::string failure;
    std::unique_ptr<OutputFile> out;
    std::unique_ptr<templates::LinesWriter> writer;
    templates::XlsxLinesWriter* workbook = nullptr;
    if (chosen_format == OutputFormat::kXlsx) {
      out = OutputFile::OpenForNamedWriter(output_, &failure);
      if (out) {
        auto xlsx = std::make_unique<templates::XlsxLinesWriter>(out->temporary_path(), &failure);
        workbook = xlsx.get();
        writer = std::move(xlsx);
      }
    } else {
      out = output_.empty() ? OutputFile::StandardOutput() : OutputFile::Open(output_, &failure);
      if (out) {
        templates::TextSink sink = [&out](std::string_view piece) { out->Write(piece); };
        writer = chosen_format == OutputFormat::kTable
                     ? templates::TableLinesWriter(std::move(sink))
                 : chosen_format == OutputFormat::kJson
                     ? templates::JsonLinesWriter(std::move(sink), figure)
                     : templates::CsvLinesWriter(std::move(sink));
      }
    }
    if (!failure.empty()) {
      Complain(failure);
      return kFailed;
    }

    std::vector<std::string> walk_warnings;
    dev.GetLines(
        options_.request,
        [&writer](const ReportLine& line) {
          writer->Line(line);
          return true;
        },
        &walk_warnings);
    connection->SetStatementObserver({});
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
    options_.NoteMonths(options_.request);
    return FigureStatus(warnings);
  }

 private:
  BooksOptions books_;
  RequestOptions options_;
  std::string format_;
  std::string output_;
  bool explain_ = false;
};

}  // namespace

std::unique_ptr<Subcommand> MakeLinesCommand() { return std::make_unique<LinesCommand>(); }

}  // namespace tallyweave::tool
