// Filling a template on a group's books: the steps of FillFrom, with the check and the figures
// of every book read at once (group_report.h).
#include <fmt/format.h>

#include "template/check.h"
#include "template/fill.h"
#include "template/group.h"
#include "template/group_report.h"

namespace tallyweave::templates {

// Hands FillFrom two callbacks, one that checks the filled requests and one that fetches their
// figures; both borrow the group, template and options by reference, so the source must not
// outlive this call.
FilledTemplate FillTemplate(const Template& tmpl, Group& group, const FillOptions& options) {
  FigureSource source;
  source.check = [&](const FilledTemplate& filled,
                     std::string* error) -> std::optional<std::vector<std::string>> {
    std::string reason;
    const std::optional<std::vector<RequestFinding>> findings =
        CheckGroupRequests(group, filled.requests, filled.books, &reason);
    // Null means a book could not be opened or checked; a Books text the group refuses comes back
    // as a finding instead.
    if (!findings) {
      *error = fmt::format("cannot check {} against the books: {}", tmpl.name(), reason);
      return std::nullopt;
    }
    return DescribeFindings(tmpl, *findings);
  };
  source.fetch = [&](FilledTemplate* filled, Answers* answers) {
    GroupReportOptions report;
    report.retries = options.retry.retries;
    report.pause = options.retry.pause;
    // Both callbacks can run on a book's thread, one call at a time under GetGroupReport's mutex.
    report.say = options.retry.say;
    report.progress = options.progress;
    CaughtError error;
    answers->answers = GetGroupReport(group, filled->requests, filled->books, report, &error,
                                      &filled->failed_books);
    // One unopened or lost book fails the whole report, yet the answers, all marked failed, are
    // still kept.
    if (error.Number != 0) {
      filled->outcome = error.Number == error_number::kCannotOpen
                            ? FilledTemplate::Outcome::kBooksUnopened
                            : FilledTemplate::Outcome::kConnectionLost;
      filled->message = error.Description;
      filled->answers = std::move(answers->answers);
      return false;
    }
    // Reached only on success, on the calling thread, in request order.
    if (options.warning) {
      for (const ReportAnswer& answer : answers->answers) {
        for (const std::string& message : answer.warnings) options.warning(message);
      }
    }
    return true;
  };
  return FillFrom(tmpl, source, options);
}

}  // namespace tallyweave::templates
