// The tallyweave command: demo books, one figure, batches of figures, filled report templates
// and the trial balance, all through the library's public interface as a host uses it. This file is
// the dispatch only: each subcommand is a file of its own (command.h lists them).
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"
#include "tallyweave/version.h"

namespace tool = tallyweave::tool;

int main(int argc, char** argv) {
  CLI::App app{
      "tallyweave: figures for financial reports from an accounting database.\n"
      "Exit status: 0 on success, 2 for wrong usage, 1 when the books cannot be opened, the "
      "template cannot be read or holds a formula that is malformed or cannot be computed, a "
      "figure of value or fill failed "
      "(showed a warning), a check formula of a filled template does not hold, a trial balance "
      "does not tie, or an output cannot be written. Warnings go to standard error, one "
      "block each, prefixed \"warning:\"."};
  app.set_version_flag("--version", "tallyweave " + std::string(tallyweave::Version()));
  app.require_subcommand(1);
  // In the order of --help; Run is tried in the same order.
  std::vector<std::unique_ptr<tool::Subcommand>> commands;
  commands.push_back(tool::MakeDemoCommand());
  commands.push_back(tool::MakeValueCommand());
  commands.push_back(tool::MakeLinesCommand());
  commands.push_back(tool::MakeBatchCommand());
  commands.push_back(tool::MakeFillCommand());
  commands.push_back(tool::MakeCheckCommand());
  commands.push_back(tool::MakeTrialBalanceCommand());
  commands.push_back(tool::MakeDoctorCommand());
  commands.push_back(tool::MakeServeCommand());
  for (const auto& command : commands) command->Add(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? tool::kOk : tool::kUsage;
  }
  try {
    for (const auto& command : commands) {
      if (command->chosen) return command->Run();
    }
  } catch (const tool::UsageError& e) {
    tool::Complain(e.message + "\nRun with --help for more information.");
    return tool::kUsage;
  }
  return tool::kUsage;
}
