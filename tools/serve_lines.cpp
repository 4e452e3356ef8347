// The lines behind a figure, over HTTP: written to the client as the books' cursor gives them,
// so that a figure of a million lines is never held whole.
#include "serve_lines.h"

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallyweave/report_line.h"
#include "template/lines_writers.h"

namespace tallyweave::tool {

using templates::CsvLinesWriter;
using templates::LineJson;
using templates::LinesWriter;
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kChunkBytes = 64 * 1024;

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Text handed to the client in pieces of about kChunkBytes; false once the client is gone.
class ChunkWriter {
 public:
  explicit ChunkWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool Add(std::string_view text) {
    buffer_ += text;
    return buffer_.size() < kChunkBytes || Flush();
  }
  bool ok() const { return ok_; }
  bool Flush() {
    if (buffer_.empty()) return ok_;
    ok_ = ok_ && sink_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok_;
  }

 private:
  httplib::DataSink& sink_;
  std::string buffer_;
  bool ok_ = true;
};

}  // namespace

// The walk runs when the answer's body is written, on the worker's thread like the rest of the
// request: the Dev and the connection are the worker's, the request a copy of its own.
void ServeLines(Dev& dev, Connection& connection, const ReportRequest& request, bool csv,
                httplib::Response& res) {
  auto walked = std::make_shared<ReportRequest>(request);
  walked->dCN = &connection;
  res.set_chunked_content_provider(
      csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8",
      [&dev, walked, csv](size_t, httplib::DataSink& sink) {
        std::vector<std::string> warnings;
        ChunkWriter out(sink);
        // CSV as `lines --format csv` writes it; JSON the lines as `lines --format json` writes
        // each, with the figure after them, since it is known only at the end of the walk.
        std::unique_ptr<LinesWriter> csv_writer;
        if (csv) {
          csv_writer = CsvLinesWriter([&out](std::string_view text) { out.Add(text); });
        } else {
          out.Add("{\"lines\":[\n");
        }
        bool first = true;
        bool stopped = false;
        const Money total = dev.GetLines(
            *walked,
            [&](const ReportLine& line) {
              if (csv_writer) {
                csv_writer->Line(line);
                return out.ok();
              }
              const bool more = out.Add(first ? "" : ",\n") && out.Add(JsonText(LineJson(line)));
              first = false;
              return more;
            },
            &warnings, &stopped);
        if (csv_writer) {
          csv_writer->End(total);
        } else {
          Json tail;
          tail["value"] = total.ToString();
          tail["request"] = {
              {"Sid", walked->Sid}, {"YY", walked->YY}, {"M1", walked->M1}, {"M2", walked->M2}};
          tail["warnings"] = warnings;
          const std::string text = JsonText(tail);
          // The tail's members follow the lines in the same object.
          out.Add("\n],");
          out.Add(std::string_view(text).substr(1));
          out.Add("\n");
        }
        if (out.Flush() && !stopped) sink.done();
        return !stopped;
      });
}

}  // namespace tallyweave::tool
