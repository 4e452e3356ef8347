// The lines behind a figure, over HTTP: written to the client as the books' cursor gives them,
// so that a figure of a million lines is never held whole.
#include "serve_lines.h"

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "csv.h"
#include "tallyweave/hooks.h"
#include "tallyweave/report_line.h"

namespace tallyweave::tool {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kChunkBytes = 64 * 1024;

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One line as the JSON form names it.
Json LineJson(const ReportLine& line) {
  Json out;
  if (line.group) out["group"] = true;
  out["voucher"] = line.credence_no;
  out["voucher_id"] = line.credence_id;
  out["date"] = line.credence_date;
  out["summary"] = line.summary;
  out["subject"] = line.subject_id;
  out["subject_name"] = line.subject_name;
  out["debit"] = line.debit;
  out["credit"] = line.credit;
  out["contribution"] = line.amount.ToString();
  for (const auto& [key, text] :
       {std::pair{"project", &line.project}, std::pair{"department", &line.department},
        std::pair{"company", &line.company}, std::pair{"goods", &line.goods},
        std::pair{"currency", &line.currency}}) {
    if (!text->empty()) out[key] = *text;
  }
  out["part"] = line.part;
  if (line.group) {
    out["balance"] = line.balance.ToString();
    out["counts"] = line.counts;
  }
  return out;
}

constexpr const char* kCsvHeader =
    "voucher,date,summary,subject,subject_name,debit,credit,contribution,part\n";

std::string LineCsv(const ReportLine& line) {
  std::string row;
  bool first = true;
  for (const std::string* field :
       {&line.credence_no, &line.credence_date, &line.summary, &line.subject_id, &line.subject_name,
        &line.debit, &line.credit}) {
    if (!first) row.push_back(',');
    first = false;
    row += CsvField(*field);
  }
  row += "," + line.amount.ToString() + "," + CsvField(line.part) + "\n";
  return row;
}

// Text handed to the client in pieces of about kChunkBytes; false once the client is gone.
class ChunkWriter {
 public:
  explicit ChunkWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool Add(std::string_view text) {
    buffer_ += text;
    return buffer_.size() < kChunkBytes || Flush();
  }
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
        PlatformHooks hooks = ThreadHooks();
        hooks.message_box = [&warnings](const std::string& message) {
          warnings.push_back(message);
        };
        const ScopedHooks scoped(std::move(hooks));
        ChunkWriter out(sink);
        out.Add(csv ? kCsvHeader : "{\"lines\":[\n");
        bool first = true;
        bool stopped = false;
        const Money total = dev.GetLines(
            *walked,
            [&](const ReportLine& line) {
              if (csv) return out.Add(LineCsv(line));
              const bool more = out.Add(first ? "" : ",\n") && out.Add(JsonText(LineJson(line)));
              first = false;
              return more;
            },
            &stopped);
        if (!csv) {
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
