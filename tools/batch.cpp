// Batch lines: JSON in, JSON out.
#include "batch.h"

#include <algorithm>
#include <istream>
#include <limits>
#include <ostream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tallyweave/hooks.h"
#include "template/book_names.h"
#include "template/check.h"
#include "template/lines_writers.h"
#include "template/request_fields.h"
#include "template/terminal_text.h"

namespace tallyweave::tool {

using templates::DescribeKind;
using templates::FieldKind;
using templates::FindRequestField;
using templates::GetReportRetrying;
using templates::LineJson;
using templates::ReportRetry;
using templates::RequestField;
using templates::WriteWarning;
namespace {

using Json = nlohmann::ordered_json;

// A JSON number that is a whole number in [lo, hi].
std::optional<int64_t> WholeNumber(const Json& value, int64_t lo, int64_t hi) {
  int64_t n = 0;
  // Goes by the kind the parser gave the number, not by its value: 3 is an integer to it, while
  // 3.0 and 1e3 are floating-point numbers and are refused.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const uint64_t u = value.get<uint64_t>();
      // Must come before the cast: 18446744073709551615 would turn into -1, which then passes a
      // range check such as -32768 to 32767.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      n = static_cast<int64_t>(u);
    } else {
      n = value.get<int64_t>();
    }
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// One line of JSON, since an indent of -1 writes no line breaks and those inside texts are
// escaped. With the replace handler, bytes that are not valid UTF-8 become the replacement
// character; the default handler would throw, and a quoted bad value or warning could end the
// batch.
std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The whole input of a batch answered together: per input line the reason it is no request (a
// parse error is never empty, so an empty reason marks a request), and the requests in input
// order with their "lines" and (for a group's books) their "Books".
struct BatchInput {
  // Has an entry per input line, while the three vectors below have one per request and share an
  // index. For the lines valid, bad, valid it holds three entries and they hold two, so the third
  // line's request is at index 1.
  std::vector<std::string> refused;
  std::vector<ReportRequest> requests;
  std::vector<bool> with_lines;
  std::vector<std::string> books;
};

// Reads to the end of the stream before it returns, so a caller has nothing to answer until the
// input is closed. A blank line is not skipped: it fails to parse and takes a place among the
// refused lines.
BatchInput ReadBatchInput(std::istream& in, bool group) {
  BatchInput input;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string error;
    bool lines_asked = false;
    std::string named;
    // A null `books` makes the parser refuse the key "Books", which is how a single book's batch
    // turns it down.
    std::optional<ReportRequest> request =
        ParseBatchRequest(line, &error, &lines_asked, group ? &named : nullptr);
    if (!request) {
      // An empty reason would mark this line as a request, and each later line would then be
      // paired with the wrong answer; the fallback text rules that out.
      input.refused.push_back(error.empty() ? std::string("not a request") : std::move(error));
      continue;
    }
    input.refused.emplace_back();
    input.requests.push_back(std::move(*request));
    input.with_lines.push_back(lines_asked);
    input.books.push_back(std::move(named));
  }
  return input;
}

// The notes of a batch's answers: a year without tables in each answer of it, and once on the
// warnings' stream, the first time the batch meets it.
class BatchNotes {
 public:
  BatchNotes(Dev& dev, Connection& connection, std::ostream* warnings_out, bool escape)
      : years_(dev, connection), warnings_out_(warnings_out), escape_(escape) {}

  std::vector<std::string> Of(const ReportAnswer& answer) {
    std::vector<std::string> notes;
    if (std::optional<std::string> note = years_.Of(answer)) {
      // The insert succeeds only for a text not met before, so a repeated note reaches the stream
      // once. It stores a copy, which leaves the note intact to be written here and moved into the
      // result below.
      if (warnings_out_ != nullptr && said_.insert(*note).second) {
        WriteWarning(*warnings_out_, *note, escape_);
      }
      notes.push_back(std::move(*note));
    }
    return notes;
  }
  // Puts the outcome of a single call into the form of an answer, so that both ways of running a
  // batch share one lookup. Only these three fields are set; the others keep their defaults.
  std::vector<std::string> Of(const ReportRequest& after, Money value, bool failed) {
    ReportAnswer answer;
    answer.value = value;
    answer.YY = after.YY;
    answer.failed = failed;
    return Of(answer);
  }

 private:
  templates::YearsWithoutTables years_;
  std::ostream* warnings_out_;
  bool escape_;
  std::set<std::string> said_;
};

}  // namespace

std::string Echo(std::string_view text) {
  if (text.size() <= kMaxEchoBytes) return std::string(text);
  // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves back until it stands
  // before a first byte. With a three-byte character at bytes 199 to 201, byte 200 is a
  // continuation, the cut moves to 199, and the character is left out whole. The mark is added on
  // top of the limit.
  size_t end = kMaxEchoBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

std::optional<ReportRequest> ParseBatchRequest(std::string_view line, std::string* error) {
  return ParseBatchRequest(line, error, nullptr);
}

std::optional<ReportRequest> ParseBatchRequest(std::string_view line, std::string* error,
                                               bool* lines, std::string* books) {
  // Both outputs are reset before anything can fail, so a value left from an earlier line does not
  // carry over. `*error`, in contrast, is written only on failure.
  if (lines != nullptr) *lines = false;
  if (books != nullptr) books->clear();
  // Lets each check below refuse the line in one return statement; the reason is dropped when the
  // caller gave no place for it.
  auto fail = [error](std::string message) -> std::optional<ReportRequest> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  // The parser itself keeps its nesting on the heap, but what is made of a value (its text in a
  // message above all) recurses into it: a value nested more than kMaxJsonDepth levels deep (the
  // line's object is the first level) is dropped as it is read, and the line refused.
  bool too_deep = false;
  const Json::parser_callback_t depth_check = [&too_deep](int depth, Json::parse_event_t event,
                                                          Json&) {
    // The parser counts the outermost object as depth 0. With a limit of 64, a value opened at
    // depth 63 is the 64th level and is kept, and one opened at depth 64 is the 65th and is
    // dropped.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json object;
  try {
    object = Json::parse(line, depth_check);
  } catch (const Json::exception& e) {  // malformed text, numbers out of range, ...
    // The parser's message can quote part of the line, so it is cut like any other echoed text.
    return fail(Echo(fmt::format("not valid JSON: {}", e.what())));
  }
  // Has to be asked before the object is used: a dropped value is no parse error, and what is left
  // could pass for a valid request that says less than the client sent.
  if (too_deep) {
    return fail(fmt::format("a value is nested more than {} levels deep", kMaxJsonDepth));
  }
  if (!object.is_object()) return fail("a request is a JSON object");
  // Tests only that the key is there; the loop below checks the kind of its value.
  if (!object.contains("Sid")) return fail("the request has no \"Sid\"");
  ReportRequest request;
  for (const auto& [key, value] : object.items()) {
    if (lines != nullptr && key == "lines") {
      if (!value.is_boolean()) {
        return fail(fmt::format("\"lines\" takes true or false, not {}", Echo(JsonText(value))));
      }
      *lines = value.get<bool>();
      continue;
    }
    if (key == "Books") {
      if (books == nullptr) {
        return fail("\"Books\" names books of a group, and these are one book's");
      }
      if (!value.is_string()) {
        return fail(fmt::format("\"Books\" takes a text, not {}", Echo(JsonText(value))));
      }
      std::string reason;
      const std::optional<std::vector<templates::BookTerm>> terms =
          templates::ParseBooks(value.get<std::string>(), &reason);
      // The reason may quote the client's text, so its length is limited too.
      if (!terms) return fail(Echo(reason));
      *books = templates::BooksText(*terms);
      continue;
    }
    const RequestField* field = FindRequestField(key);
    if (field == nullptr) return fail(fmt::format("unknown key \"{}\"", Echo(key)));
    // Built ahead of the switch so that every kind refuses a value in the same words. The value is
    // cut by Echo; the key is already known to be one that FindRequestField finds.
    const std::string wrong = fmt::format("\"{}\" takes {}, not {}", key, DescribeKind(field->kind),
                                          Echo(JsonText(value)));
    switch (field->kind) {
      case FieldKind::kText:
        if (!value.is_string()) return fail(wrong);
        *field->text(request) = value.get<std::string>();
        break;
      case FieldKind::kInt16: {
        // The bounds are those of int16_t, so the cast below loses nothing: 32767 is taken and
        // 32768 is refused.
        const std::optional<int64_t> n = WholeNumber(value, -32768, 32767);
        if (!n) return fail(wrong);
        *field->int16(request) = static_cast<int16_t>(*n);
        break;
      }
      case FieldKind::kBool:
        if (!value.is_boolean()) return fail(wrong);
        *field->flag(request) = value.get<bool>();
        break;
      case FieldKind::kType: {
        if (value.is_string()) {
          const std::optional<ReportDataType> type = ParseReportDataType(value.get<std::string>());
          if (!type) return fail(wrong);
          // Written straight to `rdt`, where the other kinds go through the field's own accessor.
          request.rdt = *type;
        } else {
          // Any 32-bit value is accepted; values that are not members give the figure 0.
          const std::optional<int64_t> n = WholeNumber(value, std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::max());
          if (!n) return fail(wrong);
          request.rdt = static_cast<ReportDataType>(static_cast<int32_t>(*n));
        }
        break;
      }
    }
  }
  return request;
}

std::string FormatBatchResult(const ReportRequest& request, Money value,
                              const std::vector<std::string>& warnings) {
  return FormatBatchResult(request, value, warnings, nullptr);
}

std::string FormatBatchResult(const ReportRequest& request, Money value,
                              const std::vector<std::string>& warnings, const Json* lines,
                              const std::vector<std::string>& notes) {
  // An ordered_json keeps keys in the order they are first assigned, so the order of these
  // statements is the order of the keys in the answer.
  Json line;
  // Written as a text, so the decimals reach the reader as ToString gives them and do not pass
  // through a floating-point number.
  line["value"] = value.ToString();
  if (lines != nullptr) line["lines"] = *lines;
  line["Sid"] = request.Sid;
  line["YY"] = request.YY;
  line["M1"] = request.M1;
  line["M2"] = request.M2;
  line["warnings"] = warnings;
  if (!notes.empty()) line["notes"] = notes;
  // A figure that showed a warning failed: its value is what was computed before the error.
  if (!warnings.empty()) {
    const std::string_view first = warnings.front();
    // Without a line break the search gives npos, which min turns into the whole length. A first
    // warning "Bad year\r\nTry again" gives the error "Bad year", while "warnings" keeps the full
    // text.
    line["error"] = Echo(first.substr(0, std::min(first.find_first_of("\r\n"), first.size())));
  }
  return JsonText(line);
}

std::string FormatBatchError(std::string_view reason) {
  Json line;
  line["error"] = std::string(reason);
  return JsonText(line);
}

void RunBatch(Dev& dev, Connection& connection, std::istream& in, std::ostream& out,
              std::ostream* warnings_out, bool escape_warnings) {
  // Declared before the hooks that refer to it, so it is destroyed after them.
  std::vector<std::string> warnings;
  // Starts from the thread's present hooks and replaces only the message box, so the others stay
  // as they were.
  PlatformHooks hooks = ThreadHooks();
  hooks.message_box = [&](const std::string& message) {
    warnings.push_back(message);
    if (warnings_out) WriteWarning(*warnings_out, message, escape_warnings);
  };
  ScopedHooks scoped(std::move(hooks));
  BatchNotes notes(dev, connection, warnings_out, escape_warnings);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string error;
    bool with_lines = false;
    std::optional<ReportRequest> request = ParseBatchRequest(line, &error, &with_lines);
    if (!request) {
      // Flushed for each line, so a script that sends one request and waits for its answer does
      // not wait on a buffer.
      out << FormatBatchError(error) << '\n' << std::flush;
      continue;
    }
    // Emptied for each request: a warning left from the one before would mark this figure as
    // failed.
    warnings.clear();
    request->dCN = &connection;
    Json lines = Json::array();
    // With "lines", the figure and its lines come out of the same GetLines call, not out of two
    // calls that might read the books at different times.
    const Money value = !with_lines ? dev.GetReportData(*request)
                                    : dev.GetLines(*request, [&lines](const ReportLine& each) {
                                        lines.push_back(LineJson(each));
                                        return true;
                                      });
    // Formatted after the call, so the request shows the variables as the call left them. Any
    // warning collected meanwhile counts as a failure for the notes as well.
    out << FormatBatchResult(*request, value, warnings, with_lines ? &lines : nullptr,
                             notes.Of(*request, value, !warnings.empty()))
        << '\n'
        << std::flush;
  }
}

// Each input line keeps its place: an answer slot per line, filled by the call for the valid ones.
bool RunBatchTogether(Dev& dev, Connection& connection, std::istream& in, std::ostream& out,
                      std::ostream* warnings_out, bool escape_warnings, const ReportRetry& retry,
                      CaughtError* lost) {
  BatchInput input = ReadBatchInput(in, false);
  const std::vector<std::string>& refused = input.refused;
  std::vector<ReportRequest>& requests = input.requests;
  const std::vector<bool>& with_lines = input.with_lines;
  const std::vector<ReportRequest> requests_asked = requests;  // as asked, before write-backs
  CaughtError call_error;
  const std::vector<ReportAnswer> answers =
      GetReportRetrying(dev, connection, requests, {}, retry, &call_error);
  BatchNotes notes(dev, connection, warnings_out, escape_warnings);
  // Counts requests, not input lines, and so moves on only past the check for a refused line. For
  // the lines valid, bad, valid it gives 0 to the first and 1 to the third.
  size_t next = 0;
  for (const std::string& reason : refused) {
    if (!reason.empty()) {
      out << FormatBatchError(reason) << '\n';
      continue;
    }
    const size_t at = next++;
    // One error stands for the whole call, so every request gets the same cause, while a refused
    // line above keeps its own reason.
    if (call_error.Number != 0) {  // no figure of the call stands
      out << FormatBatchError(call_error.Description) << '\n';
      continue;
    }
    if (at >= answers.size()) {  // the call could not answer (out of memory)
      out << FormatBatchError("the request could not be evaluated") << '\n';
      continue;
    }
    ReportRequest& request = requests[at];
    const ReportAnswer& answer = answers[at];
    if (warnings_out) {
      for (const std::string& message : answer.warnings) {
        WriteWarning(*warnings_out, message, escape_warnings);
      }
    }
    // FormatBatchResult reads these four from the request, so the answer's values are copied there
    // first.
    request.Sid = answer.Sid;
    request.YY = answer.YY;
    request.M1 = answer.M1;
    request.M2 = answer.M2;
    const std::vector<std::string> said = notes.Of(answer);
    if (!with_lines[at]) {
      out << FormatBatchResult(request, answer.value, answer.warnings, nullptr, said) << '\n';
      continue;
    }
    // The lines are walked after the whole-report call, on the same connection; their warnings
    // are those of the answer, which has them already.
    Json lines = Json::array();
    {
      // The block confines the silenced message box to this walk, so it ends before the next line
      // is answered.
      PlatformHooks quiet = ThreadHooks();
      quiet.message_box = [](const std::string&) {};
      ScopedHooks silenced(std::move(quiet));
      // Walks from the request as it was asked, because the one in `requests` now holds the
      // answer's values.
      ReportRequest walk = requests_asked[at];
      // The copy still has the null connection that parsing left.
      walk.dCN = &connection;
      dev.GetLines(walk, [&lines](const ReportLine& each) {
        lines.push_back(LineJson(each));
        return true;
      });
    }
    out << FormatBatchResult(request, answer.value, answer.warnings, &lines, said) << '\n';
  }
  out << std::flush;
  // Assigned on success too, with Number 0, so an older error does not stay in the caller's
  // variable.
  if (lost != nullptr) *lost = call_error;
  return call_error.Number == 0;
}

namespace {

// The lines of a group request as batch lists them, each book's with its name; the walk's
// warnings are the answer's already.
Json GroupLinesJson(templates::Group& group, const ReportRequest& request,
                    const std::string& books) {
  Json lines = Json::array();
  templates::GroupLines walk(group, request, books);
  // A walk that cannot start gives an empty array, so the answer still has its "lines" key.
  if (!walk.ok()) return lines;
  std::vector<std::string> warnings;
  walk.Walk(
      [&lines](const ReportLine& each) {
        lines.push_back(LineJson(each));
        return true;
      },
      &warnings);
  return lines;
}

// The notes of a group batch's answers: the books without tables for a year of the answer, in
// each answer of it, and once on the warnings' stream, the first time the batch meets it.
class GroupBatchNotes {
 public:
  GroupBatchNotes(templates::Group& group, std::ostream* warnings_out, bool escape)
      : years_(group), warnings_out_(warnings_out), escape_(escape) {}

  std::vector<std::string> Of(const ReportAnswer& answer, const std::string& books) {
    std::vector<std::string> notes = years_.Of(answer, books);
    for (const std::string& note : notes) {
      // Each note is checked on its own, so one already said does not hold back a new one beside
      // it. Notes are copied into the set because all of them are still returned for the answer.
      if (warnings_out_ != nullptr && said_.insert(note).second) {
        WriteWarning(*warnings_out_, note, escape_);
      }
    }
    return notes;
  }

 private:
  templates::GroupYearsWithoutTables years_;
  std::ostream* warnings_out_;
  bool escape_;
  std::set<std::string> said_;
};

// One answer line of a group request, its warnings also written to `warnings_out`.
std::string GroupAnswerLine(templates::Group& group, ReportRequest request,
                            const ReportAnswer& answer, const std::string& books, bool with_lines,
                            GroupBatchNotes& notes, std::ostream* warnings_out,
                            bool escape_warnings) {
  if (warnings_out) {
    for (const std::string& message : answer.warnings) {
      WriteWarning(*warnings_out, message, escape_warnings);
    }
  }
  // Kept before the answer's values overwrite the request, since the walk for the lines needs the
  // arguments as asked. The request is a by-value copy, so the caller's own is untouched.
  const ReportRequest asked = request;
  request.Sid = answer.Sid;
  request.YY = answer.YY;
  request.M1 = answer.M1;
  request.M2 = answer.M2;
  const std::vector<std::string> said = notes.Of(answer, books);
  if (!with_lines) return FormatBatchResult(request, answer.value, answer.warnings, nullptr, said);
  const Json lines = GroupLinesJson(group, asked, books);
  return FormatBatchResult(request, answer.value, answer.warnings, &lines, said);
}

}  // namespace

void RunGroupBatch(templates::Group& group, std::istream& in, std::ostream& out,
                   std::ostream* warnings_out, bool escape_warnings,
                   const templates::GroupReportOptions& options) {
  GroupBatchNotes notes(group, warnings_out, escape_warnings);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string error;
    bool with_lines = false;
    std::string books;
    std::optional<ReportRequest> request = ParseBatchRequest(line, &error, &with_lines, &books);
    if (!request) {
      out << FormatBatchError(error) << '\n' << std::flush;
      continue;
    }
    // The lines are walked inside the snapshots of the report, so that they add up to it.
    std::optional<templates::GroupSnapshot> held;
    // Taken before the report and held to the end of this pass of the loop, which covers the walk
    // in GroupAnswerLine; the next line starts without it.
    if (with_lines) held.emplace(group);
    CaughtError failure;
    const std::vector<ReportAnswer> answers =
        templates::GetGroupReport(group, {*request}, {books}, options, &failure);
    // Checked before answers.front(), which needs an answer to be there.
    if (failure.Number != 0) {
      out << FormatBatchError(failure.Description) << '\n' << std::flush;
      continue;
    }
    out << GroupAnswerLine(group, *request, answers.front(), books, with_lines, notes, warnings_out,
                           escape_warnings)
        << '\n'
        << std::flush;
  }
}

bool RunGroupBatchTogether(templates::Group& group, std::istream& in, std::ostream& out,
                           std::ostream* warnings_out, bool escape_warnings,
                           const templates::GroupReportOptions& options, CaughtError* lost) {
  const BatchInput input = ReadBatchInput(in, true);
  const std::vector<std::string>& refused = input.refused;
  const std::vector<ReportRequest>& requests = input.requests;
  const std::vector<std::string>& books = input.books;
  const std::vector<bool>& with_lines = input.with_lines;
  std::optional<templates::GroupSnapshot> held;
  // A single request with "lines" is enough to hold the snapshot, and it then lasts until the
  // function returns, over the report and every walk after it.
  if (std::find(with_lines.begin(), with_lines.end(), true) != with_lines.end()) {
    held.emplace(group);
  }
  CaughtError call_error;
  // Requests and books are matched by index, which holds because ReadBatchInput adds to both for
  // each valid line.
  const std::vector<ReportAnswer> answers =
      templates::GetGroupReport(group, requests, books, options, &call_error);
  GroupBatchNotes notes(group, warnings_out, escape_warnings);
  size_t next = 0;
  for (const std::string& reason : refused) {
    if (!reason.empty()) {
      out << FormatBatchError(reason) << '\n';
      continue;
    }
    const size_t at = next++;
    if (call_error.Number != 0) {
      out << FormatBatchError(call_error.Description) << '\n';
      continue;
    }
    out << GroupAnswerLine(group, requests[at], answers[at], books[at], with_lines[at], notes,
                           warnings_out, escape_warnings)
        << '\n';
  }
  out << std::flush;
  if (lost != nullptr) *lost = call_error;
  return call_error.Number == 0;
}

}  // namespace tallyweave::tool
