// `tallyweave batch`: JSON Lines requests answered (batch.h).
#include <iostream>

#include "batch.h"
#include "command.h"

namespace tallyweave::tool {
namespace {

// Add ties the options to the fields, which the command line fills before Run reads them. Run then
// picks one of four ways: one book or a group, line by line or together.
class BatchCommand final : public Subcommand {
 public:
  void Add(CLI::App& parent) override {
    // This text repeats the keys and the answer's form, which are decided in batch.cpp, so a
    // change there has to be made here as well.
    CLI::App* app = parent.add_subcommand(
        "batch",
        "Answer JSON Lines requests from standard input, one JSON line each, in order. Keys are "
        "GetReportData's parameter names: \"Sid\" (required), \"rdt\" (number or member name), "
        "\"M1\", \"M2\", \"YY\" (numbers), \"Project\", \"Department\", \"Goods\", \"Company\", "
        "\"ForeignCur\", \"Dx1\", \"Dx2\" (texts), \"isQuantity\", \"isIgnoreACL\", "
        "\"isFCur2RMB\" (booleans). Answer: {\"value\": \"1234.5000\", \"Sid\", \"YY\", \"M1\", "
        "\"M2\" (after the call), \"warnings\": [...]}, with \"notes\": [...] when the books "
        "lack the request's year (\"no tables for year 2025 in these books\": its figures are 0 "
        "and do not fail), and \"error\" when the figure failed (showed a warning), or "
        "{\"error\": \"...\"} alone for a line that is not a valid request. Create is called "
        "once; all requests share one connection. With a group's books (--books, --books-file), "
        "\"Books\" chooses the books of a request (a name, or names joined by + and -; every book "
        "when it is missing)");
    books_.Add(app);
    AddGroupJobs(app, &jobs_);
    app->add_flag("--together", together_,
                  "Read all of standard input first and answer every request in one "
                  "whole-report call, from one snapshot of the books; the answers are written "
                  "in input order once all are known (default: each line is answered as it "
                  "comes, each statement reading the books as they are then)");
    AddRetries(app, &retries_);
    AddExplain(app, &explain_, ", as value --explain does");
    app->callback([this] { chosen = true; });
  }

  int Run() override {
    // Decided before a Dev is made, since a group is opened through MakeGroup instead.
    if (books_.IsGroup()) return RunGroup();
    Dev dev;
    // Set before the books are opened, so that warnings shown while opening them are reported too.
    ScopedHooks hooks(WarningsToStderr());
    std::unique_ptr<Connection> connection = books_.Open(dev);
    if (!connection) return kFailed;
    if (explain_) connection->SetStatementObserver(ExplainToStderr());
    if (together_) {
      CaughtError lost;
      // On failure the answer lines are already written, each request's with the cause, so only
      // the message and the exit code are left to do here.
      if (!RunBatchTogether(dev, *connection, std::cin, std::cout, &std::cerr, StderrIsTerminal(),
                            RetryOf(books_, retries_, explain_, nullptr), &lost)) {
        Complain(lost.Description);
        return kFailed;
      }
    } else {
      // Returns no result: a request that fails shows it in its own answer line, and the command
      // still ends with kOk.
      RunBatch(dev, *connection, std::cin, std::cout, &std::cerr, StderrIsTerminal());
    }
    connection->SetStatementObserver({});
    return kOk;
  }

 private:
  int RunGroup() {
    const std::unique_ptr<templates::Group> group = books_.MakeGroup(jobs_, explain_);
    if (!group) return kFailed;
    const templates::GroupReportOptions options = GroupRetryOf(retries_);
    if (!together_) {
      // A report that fails here is told in its answer line alone, unlike the call for the whole
      // input below, whose failure also sets the exit code.
      RunGroupBatch(*group, std::cin, std::cout, &std::cerr, StderrIsTerminal(), options);
      return kOk;
    }
    CaughtError lost;
    if (!RunGroupBatchTogether(*group, std::cin, std::cout, &std::cerr, StderrIsTerminal(), options,
                               &lost)) {
      Complain(lost.Description);
      return kFailed;
    }
    return kOk;
  }

  BooksOptions books_;
  size_t jobs_ = 0;
  bool together_ = false;
  // Used with --together and for a group's books; RunBatch takes no retry setting.
  int retries_ = 1;
  bool explain_ = false;
};

}  // namespace

std::unique_ptr<Subcommand> MakeBatchCommand() { return std::make_unique<BatchCommand>(); }

}  // namespace tallyweave::tool
