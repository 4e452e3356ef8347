// `tallyweave check`: a template's findings against the books (template/check.h).
#include <iostream>

#include <fmt/format.h>

#include "command.h"
#include "template/check.h"
#include "template/check_formula.h"

namespace tallyweave::tool {
namespace {

// Compares what a template's formulas ask for with the subjects and codes the books hold, and
// prints the result as text. Add binds the command line to the members, and Run reads those
// members, so parsing has to come first. Run turns the template into figure requests and hands
// them either to a group of books or to one connection. Both branches fill the same list of
// findings, which is printed on standard output and decides the exit status, while failures go to
// standard error through Complain.
class CheckCommand final : public Subcommand {
 public:
  void Add(CLI::App& parent) override {
    CLI::App* app = parent.add_subcommand(
        "check",
        "Check a template (CSV or workbook, read as fill reads it) against the books, without "
        "computing a figure: every part of every subject code against the subjects of its year, "
        "every dimension code against its code tree and the codes on the year's lines, figure "
        "types and months against their ranges, each year against its tables. Prints one "
        "finding per line with the file and cell, then the template's check formulas (a line "
        "\"FILE:CELL: checks C25 = G25: ...\" each, which fill computes after the figures). "
        "Exit status 0: nothing found, 1: findings (or the template or books cannot be read), 2: "
        "wrong usage");
    app->add_option("TEMPLATE", template_path_, "The template file")->required();
    books_.Add(app);
    AddGroupJobs(app, &jobs_);
    app->add_option("--months", months_, "M1-M2 (or M) for formulas that do not name M1 or M2");
    app->callback([this] { chosen = true; });
  }

  int Run() override {
    const templates::FillDefaults defaults = FillMonthsOf(months_);
    std::vector<std::string> errors;
    const std::unique_ptr<templates::Template> tmpl =
        templates::Template::Open(template_path_, &errors);
    if (!tmpl) {
      for (const std::string& e : errors) Complain(e);
      return kFailed;
    }
    const std::vector<ReportRequest> requests = templates::TemplateRequests(*tmpl, defaults);
    std::string error;
    // No value means that the check itself could not be made and error says why. An empty list
    // means that it ran and found nothing, so the two must not be merged.
    std::optional<std::vector<std::string>> findings;
    if (books_.IsGroup()) {
      // Each book checks what the template asks of it; a finding names its book.
      const std::unique_ptr<templates::Group> group = books_.MakeGroup(jobs_, false);
      if (!group) return kFailed;
      const std::optional<std::vector<RequestFinding>> found =
          templates::CheckGroupRequests(*group, requests, templates::TemplateBooks(*tmpl), &error);
      if (found) {
        findings = templates::DescribeFindings(*tmpl, *found);
      } else {
        error = fmt::format("cannot check {} against the books: {}", tmpl->name(), error);
      }
    } else {
      Dev dev;
      // Installed before the books are opened, so that warnings raised while opening or checking
      // already go to standard error and stay out of the findings on standard output.
      ScopedHooks hooks(WarningsToStderr());
      std::unique_ptr<Connection> connection = books_.Open(dev);
      if (!connection) return kFailed;
      findings = templates::CheckTemplate(*tmpl, requests, dev, *connection, &error);
    }
    if (!findings) {
      Complain(error);
      return kFailed;
    }
    for (const std::string& finding : *findings) std::cout << finding << "\n";
    // The check formulas found, which every fill computes after its figures.
    for (const templates::CheckFormula& check : tmpl->formulas().checks()) {
      std::cout << templates::DescribeCheck(*tmpl, check) << "\n";
    }
    std::cout << std::flush;
    // Check formulas printed above do not count: a template with two of them and no findings still
    // returns kOk.
    return findings->empty() ? kOk : kFailed;
  }

 private:
  BooksOptions books_;
  size_t jobs_ = 0;
  std::string template_path_;
  std::string months_;
};

}  // namespace

std::unique_ptr<Subcommand> MakeCheckCommand() { return std::make_unique<CheckCommand>(); }

}  // namespace tallyweave::tool
