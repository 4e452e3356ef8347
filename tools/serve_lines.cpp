// The lines behind a figure, over HTTP: written to the client as the books' cursor gives them,
// so that a figure of a million lines is never held whole.
#include "serve_lines.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallyweave/report_line.h"
#include "template/group_report.h"
#include "template/lines_writers.h"

namespace tallyweave::tool {

using templates::CsvLinesWriter;
using templates::LineJson;
using templates::LinesWriter;
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonType = "application/json; charset=utf-8";

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON's members after the lines, in the same object: `key` ("value" or "error") with its value,
// then the request and the warnings.
void WriteJsonTail(http::BodyStream& out, const char* key, const std::string& value, Json request,
                   const std::vector<std::string>& warnings) {
  Json tail;
  tail[key] = value;
  tail["request"] = std::move(request);
  tail["warnings"] = warnings;
  const std::string text = JsonText(tail);
  out.Write("\n],");
  out.Write(std::string_view(text).substr(1));
  out.Write("\n");
}

// The first line of a text.
std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find_first_of("\r\n"));
}

}  // namespace

// The walk runs on the worker's thread once the handler has returned, before the worker takes
// anything else: the Dev and the connection are the worker's, the request a copy of its own.
//
// A walk that showed a warning did not give the figure's lines: the figure failed before the
// first line, or the walk broke off (the connection to the books was lost, a statement failed).
// The answer then says so at its end: CSV with a last row "incomplete" and the reason in the
// 摘要 column, JSON with "error" instead of "value". When nothing has been sent yet, that answer
// is sent whole (503 with Retry-After when the connection was lost, as for a report); once the
// lines have begun to go out, the connection is closed after it without the end of the chunked
// body, so that a client sees a transfer that broke off. A figure whose only warnings came
// before its first line (its request was wrong: a month out of range, an empty period) has its
// lines all the same, and its answer ends whole, saying why the figure failed.
void ServeLines(Dev& dev, Connection& connection, const ReportRequest& request, bool csv,
                http::Response& res, std::function<void(const std::string&)> log) {
  auto walked = std::make_shared<ReportRequest>(request);
  walked->dCN = &connection;
  res.set_stream(
      csv ? "text/csv; charset=utf-8" : kJsonType,
      [&dev, &connection, walked, csv, log = std::move(log)](http::BodyStream& out) {
        std::vector<std::string> warnings;
        // CSV as `lines --format csv` writes it; JSON the lines as `lines --format json` writes
        // each, with the figure after them, since it is known only at the end of the walk.
        std::unique_ptr<LinesWriter> csv_writer;
        if (csv) {
          csv_writer = CsvLinesWriter([&out](std::string_view text) { out.Write(text); });
        } else {
          out.Write("{\"lines\":[\n");
        }
        bool first = true;
        bool stopped = false;
        // The warnings shown before the first line: those of the request itself (a month out of
        // range, an empty period), which do not cut the lines after them.
        std::optional<size_t> before_lines;
        const uint64_t failures = connection.connection_failures();
        const Money total = dev.GetLines(
            *walked,
            [&](const ReportLine& line) {
              if (!before_lines) before_lines = warnings.size();
              if (csv_writer) {
                csv_writer->Line(line);
                return true;
              }
              const bool more =
                  out.Write(first ? "" : ",\n") && out.Write(JsonText(LineJson(line)));
              first = false;
              return more;
            },
            &warnings, &stopped);
        if (stopped) return;  // the client is gone
        const auto json_tail = [&](const char* key, const std::string& value) {
          WriteJsonTail(
              out, key, value,
              {{"Sid", walked->Sid}, {"YY", walked->YY}, {"M1", walked->M1}, {"M2", walked->M2}},
              warnings);
        };
        const bool lost = connection.connection_failures() != failures;
        if (warnings.empty() && !lost) {
          if (csv_writer) {
            csv_writer->End(total);
          } else {
            json_tail("value", total.ToString());
          }
          return;
        }
        const std::string reason =
            FirstLine(lost ? connection.connection_failure_cause().Description : warnings.front());
        log("the lines are incomplete: " + reason);
        if (lost && !out.started()) {
          return out.Replace(503, JsonText(Json{{"error", reason}}) + "\n", kJsonType,
                             {{"Retry-After", "1"}});
        }
        if (csv_writer) {
          csv_writer->Incomplete(reason);
        } else {
          json_tail("error", "the lines are incomplete: " + reason);
        }
        // The answer says why at its end; only a walk that broke off after lines had gone out
        // breaks the transfer, so that its client cannot take it for a whole one.
        const bool broke_off = lost || !before_lines || warnings.size() > *before_lines;
        if (out.started() && broke_off) out.Break();
      });
}

// The group's walk runs on the worker's thread as the one book's does, each book's lines on the
// book's own thread while the worker waits; the group is the worker's. A book that cannot be read
// before anything is sent is answered 503; a walk that shows a warning ends as above.
void ServeGroupLines(templates::Group& group, const ReportRequest& request,
                     const std::string& books, bool csv, http::Response& res,
                     std::function<void(const std::string&)> log) {
  res.set_stream(csv ? "text/csv; charset=utf-8" : kJsonType,
                 [&group, request, books, csv, log = std::move(log)](http::BodyStream& out) {
                   templates::GroupLines lines(group, request, books);
                   if (!lines.ok()) {
                     log("the lines cannot be read: " + lines.error());
                     return out.Replace(503, JsonText(Json{{"error", lines.error()}}) + "\n",
                                        kJsonType, {{"Retry-After", "1"}});
                   }
                   std::unique_ptr<LinesWriter> csv_writer;
                   if (csv) {
                     csv_writer =
                         CsvLinesWriter([&out](std::string_view text) { out.Write(text); }, true);
                   } else {
                     out.Write("{\"lines\":[\n");
                   }
                   bool first = true;
                   bool stopped = false;
                   std::vector<std::string> warnings;
                   const Money total = lines.Walk(
                       [&](const ReportLine& line) {
                         if (csv_writer) {
                           csv_writer->Line(line);
                           return true;
                         }
                         const bool more =
                             out.Write(first ? "" : ",\n") && out.Write(JsonText(LineJson(line)));
                         first = false;
                         return more;
                       },
                       &warnings, &stopped);
                   if (stopped) return;  // the client is gone
                   const ReportRequest& walked = lines.request();
                   const auto json_tail = [&](const char* key, const std::string& value) {
                     WriteJsonTail(out, key, value,
                                   {{"Sid", walked.Sid},
                                    {"YY", walked.YY},
                                    {"M1", walked.M1},
                                    {"M2", walked.M2},
                                    {"Books", books}},
                                   warnings);
                   };
                   if (warnings.empty()) {
                     if (csv_writer) {
                       csv_writer->End(total);
                     } else {
                       json_tail("value", total.ToString());
                     }
                     return;
                   }
                   const std::string reason = FirstLine(warnings.front());
                   log("the lines are incomplete: " + reason);
                   if (csv_writer) {
                     csv_writer->Incomplete(reason);
                   } else {
                     json_tail("error", "the lines are incomplete: " + reason);
                   }
                   if (out.started()) out.Break();
                 });
}

}  // namespace tallyweave::tool
