// The batch contract for scripts: JSON Lines in, one JSON line out per line in.
//
// Each input line is an object whose keys are GetReportData's parameter names ("Sid" required;
// "rdt" a number or member name; "M1", "M2", "YY" whole numbers; "Project", "Department",
// "Goods", "Company", "ForeignCur", "Dx1", "Dx2" texts; "isQuantity", "isIgnoreACL",
// "isFCur2RMB" booleans); a missing key takes the parameter's default. The answer line is
// {"value": "<four decimals>", "Sid", "YY", "M1", "M2" (the variables after the call),
// "warnings": [...]}, and "lines": [...] (the lines behind the figure, as `lines --format json`
// lists them) for a request with "lines": true; "notes": [...] when the command has something to
// say of the books ("no tables for year 2025 in these books", a year whose figures are all 0
// without a warning); with "error" (the first line of the first warning) added when the figure
// failed, that is when it showed a warning; or {"error": "<reason>"} alone for a line that
// cannot be read as a request. With a group's books, "Books" (a name, or names joined by "+" and
// "-") chooses the books a request is read from, every book when it is missing; its figure is the
// sum and difference of theirs. A value nested more than kMaxJsonDepth levels deep
// (the line's object is the first level) is refused before anything recurses into it, and no text
// of the line is echoed longer than kMaxEchoBytes.
#ifndef TALLYWEAVE_TOOLS_BATCH_H_
#define TALLYWEAVE_TOOLS_BATCH_H_

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "tallyweave/money.h"
#include "template/group_report.h"
#include "template/report_retry.h"

namespace tallyweave::tool {

constexpr int kMaxJsonDepth = 64;
constexpr size_t kMaxEchoBytes = 200;

// At most kMaxEchoBytes of `text`, cut before a whole character and marked as cut: how a reason
// quotes what a client sent.
std::string Echo(std::string_view text);

// Reads one input line as a request (dCN left null); nothing, with the reason in `*error`, for a
// line that is not a JSON object of known keys with values of the right kinds.
std::optional<ReportRequest> ParseBatchRequest(std::string_view line, std::string* error);
// The same, also taking the key "lines" (true or false): whether the answer lists the lines
// behind the figure, stored in `*lines` (false when the key is missing); and, when `books` is
// given, the key "Books", stored in `*books` as BooksText writes it ("" when it is missing). A
// "Books" where `books` is not given is refused: one book has no books of a group.
std::optional<ReportRequest> ParseBatchRequest(std::string_view line, std::string* error,
                                               bool* lines, std::string* books = nullptr);

// The answer line (without the line break) for a request after the call; with "error" when
// `warnings` is not empty.
std::string FormatBatchResult(const ReportRequest& request, Money value,
                              const std::vector<std::string>& warnings);
// The same with "lines": the objects of `lines --format json`, beside "value", and "notes" after
// "warnings" when there are any: what the command says of the books that is no warning of the
// figure (templates::YearsWithoutTables).
std::string FormatBatchResult(const ReportRequest& request, Money value,
                              const std::vector<std::string>& warnings,
                              const nlohmann::ordered_json* lines,
                              const std::vector<std::string>& notes = {});
std::string FormatBatchError(std::string_view reason);

// Answers every line of `in` on `out`, in order, flushing after each, through `dev` and
// `connection` (the Dev's thread context must already be made by Create). Warnings shown during
// a request are kept for its answer line and also written to `warnings_out` when given (with
// their control characters written out when `escape_warnings` is set).
void RunBatch(Dev& dev, Connection& connection, std::istream& in, std::ostream& out,
              std::ostream* warnings_out, bool escape_warnings = false);

// Reads every line of `in` first and answers all the requests among them in one whole-report
// call (Dev::GetReport: one snapshot of the books), then writes one answer line per input line on
// `out`, in input order; a line that is not a valid request keeps its {"error"} answer in its
// place. The answers are those RunBatch gives. The warnings of each request go to `warnings_out`
// (when given) after the call, in input order. When the connection is lost under the call, it
// is asked again as `retry` says (GetReportRetrying); when that fails too, every request's line
// is {"error"} with the cause, which `*lost` (when given) receives, and the result is false.
bool RunBatchTogether(Dev& dev, Connection& connection, std::istream& in, std::ostream& out,
                      std::ostream* warnings_out, bool escape_warnings = false,
                      const templates::ReportRetry& retry = {}, CaughtError* lost = nullptr);

// RunBatch and RunBatchTogether on a group's books: each request read from its "Books", each book
// on its own connection and thread (group_report.h); the answer lines are the same, a request's
// warnings naming their book, and "lines" lists the lines of every book of the request with the
// book's name. Each line of RunGroupBatch is one report over its books; RunGroupBatchTogether's
// whole input is one, each book in one whole-report call, which fails as a whole naming the book
// when a book cannot be read or its connection is lost and asking again as `options` say did not
// help (every request's line is then {"error"} with the cause, which `*lost` receives).
void RunGroupBatch(templates::Group& group, std::istream& in, std::ostream& out,
                   std::ostream* warnings_out, bool escape_warnings = false,
                   const templates::GroupReportOptions& options = {});
bool RunGroupBatchTogether(templates::Group& group, std::istream& in, std::ostream& out,
                           std::ostream* warnings_out, bool escape_warnings = false,
                           const templates::GroupReportOptions& options = {},
                           CaughtError* lost = nullptr);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_BATCH_H_
