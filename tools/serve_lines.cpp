// The lines behind a figure, over HTTP: written to the client as the books' cursor gives them,
// so that a figure of a million lines is never held whole; a page of them, of which only the page
// is held; or a workbook of them, written to a temporary file and sent from it.
#include "serve_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tallyweave/report_line.h"
#include "template/book_names.h"
#include "template/group_report.h"
#include "template/lines_writers.h"

namespace tallyweave::tool {

using templates::CsvLinesWriter;
using templates::LineJson;
using templates::LinesWriter;
using templates::RunningBalance;
using templates::XlsxLinesWriter;
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kXlsxType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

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

// A text with its ASCII letters in lower case, for finding a filter in it letter case aside.
std::string Folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether the filter (already folded) is found in the line's 摘要, voucher number or company.
bool Matches(const ReportLine& line, const std::string& filter) {
  if (filter.empty()) return true;
  for (const std::string* text : {&line.summary, &line.credence_no, &line.company}) {
    if (Folded(*text).find(filter) != std::string::npos) return true;
  }
  return false;
}

// The codes of a request's subject, its composite code split at its operators: the names the
// answer gives beside them describe the request.
std::vector<std::string> PlainCodes(std::string_view Sid) {
  std::vector<std::string> codes;
  size_t start = 0;
  for (size_t i = 0; i <= Sid.size(); ++i) {
    if (i == Sid.size() || Sid[i] == '+' || Sid[i] == '-') {
      std::string_view code = Sid.substr(start, i - start);
      while (!code.empty() && code.front() == ' ') code.remove_prefix(1);
      while (!code.empty() && code.back() == ' ') code.remove_suffix(1);
      if (!code.empty()) codes.emplace_back(code);
      start = i + 1;
    }
  }
  return codes;
}

// {"1001": "库存现金", ...} for the codes of the request that the year's chart has.
Json SubjectNames(Dev& dev, Connection& connection, const ReportRequest& request) {
  Json names = Json::object();
  const std::optional<std::vector<ChartEntry>> chart = dev.GetChart(connection, request.YY);
  if (!chart) return names;
  for (const std::string& code : PlainCodes(request.Sid)) {
    const auto found = std::lower_bound(
        chart->begin(), chart->end(), code,
        [](const ChartEntry& entry, const std::string& key) { return entry.code < key; });
    if (found != chart->end() && found->code == code) names[code] = found->name;
  }
  return names;
}

// The request as the answer names it: the subject, the year and the months as the walk left
// them (the defaults taken).
Json RequestOf(const ReportRequest& request) {
  return {{"Sid", request.Sid}, {"YY", request.YY}, {"M1", request.M1}, {"M2", request.M2}};
}

// One line of a page as it is kept until the page is written: its JSON text, its place in the
// walk and the size of its amount (for the orders by amount, which go by size whatever the
// sign, as a reader looking for the large lines expects).
struct PageLine {
  std::string json;
  size_t index = 0;
  uint64_t size = 0;
};

// The page's lines from a walk in date order, keeping only what the page can still need: in
// date order the lines of the page itself; newest first the last offset+limit lines; by amount
// the offset+limit first in that order.
class PageCollector {
 public:
  explicit PageCollector(const LinesPage& page) : page_(page), reach_(page.offset + page.limit) {}

  void Add(PageLine line) {
    const size_t index = found_++;
    switch (page_.order) {
      case LinesPage::Order::kDate:
        if (index >= page_.offset && index < reach_) kept_.push_back(std::move(line));
        break;
      case LinesPage::Order::kDateDescending:
        kept_.push_back(std::move(line));
        if (kept_.size() > reach_) kept_.pop_front();
        break;
      case LinesPage::Order::kAmount:
      case LinesPage::Order::kAmountDescending:
        // A heap whose top is the line that would leave first.
        heap_.push_back(std::move(line));
        std::push_heap(heap_.begin(), heap_.end(), Before());
        if (heap_.size() > reach_) {
          std::pop_heap(heap_.begin(), heap_.end(), Before());
          heap_.pop_back();
        }
        break;
    }
  }

  size_t found() const { return found_; }

  // The page's lines in the page's order.
  std::vector<PageLine> Page() {
    std::vector<PageLine> lines;
    switch (page_.order) {
      case LinesPage::Order::kDate:
        lines.assign(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
        return lines;
      case LinesPage::Order::kDateDescending: {
        lines.assign(std::make_move_iterator(kept_.rbegin()),
                     std::make_move_iterator(kept_.rend()));
        break;
      }
      case LinesPage::Order::kAmount:
      case LinesPage::Order::kAmountDescending:
        std::sort(heap_.begin(), heap_.end(), Before());
        lines = std::move(heap_);
        break;
    }
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(page_.offset, lines.size())));
    if (lines.size() > page_.limit) lines.resize(page_.limit);
    return lines;
  }

 private:
  // Whether `a` comes before `b` in the order by amount (equal sizes in date order).
  struct Compare {
    bool descending = false;
    bool operator()(const PageLine& a, const PageLine& b) const {
      if (a.size != b.size) return descending ? a.size > b.size : a.size < b.size;
      return a.index < b.index;
    }
  };
  Compare Before() const { return {page_.order == LinesPage::Order::kAmountDescending}; }

  const LinesPage page_;
  const size_t reach_;
  size_t found_ = 0;
  std::deque<PageLine> kept_;
  std::vector<PageLine> heap_;
};

// A temporary file that is removed when it goes.
class TemporaryFile {
 public:
  TemporaryFile() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tallyweave-lines-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
      ::close(fd);
      path_ = std::move(pattern);
    }
  }
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sends the file at `path` as the body, a piece at a time; false when it cannot be read or the
// client is gone.
bool SendFile(const std::string& path, http::BodyStream& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 65536> buffer;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!out.Write(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// A whole number of the query, within [0, max].
std::optional<size_t> CountParam(const std::string& text, size_t max) {
  size_t n = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end || n > max) return std::nullopt;
  return n;
}

}  // namespace

std::optional<LinesPage> ParseLinesPage(const http::Params& params, std::string* error) {
  std::optional<LinesPage> page;
  for (const auto& [key, value] : params) {
    if (key != "offset" && key != "limit" && key != "q" && key != "sort") continue;
    if (params.count(key) > 1) {
      *error = fmt::format("\"{}\" is given more than once", key);
      return std::nullopt;
    }
    if (!page) page.emplace();
    if (key == "offset") {
      const std::optional<size_t> n = CountParam(value, SIZE_MAX / 2);
      if (!n) {
        *error = "offset takes a whole number of lines";
        return std::nullopt;
      }
      page->offset = *n;
    } else if (key == "limit") {
      const std::optional<size_t> n = CountParam(value, LinesPage::kMaxLimit);
      if (!n || *n == 0) {
        *error =
            fmt::format("limit takes a whole number of lines from 1 to {}", LinesPage::kMaxLimit);
        return std::nullopt;
      }
      page->limit = *n;
    } else if (key == "q") {
      page->filter = Folded(value);
    } else if (value == "date") {
      page->order = LinesPage::Order::kDate;
    } else if (value == "-date") {
      page->order = LinesPage::Order::kDateDescending;
    } else if (value == "amount") {
      page->order = LinesPage::Order::kAmount;
    } else if (value == "-amount") {
      page->order = LinesPage::Order::kAmountDescending;
    } else {
      *error = "sort is date, -date, amount or -amount";
      return std::nullopt;
    }
  }
  if (page && page->order != LinesPage::Order::kDate &&
      page->offset + page->limit > LinesPage::kMaxSortedReach) {
    *error = fmt::format(
        "a page in that order reaches at most line {} (offset and limit); narrow the lines with "
        "q, or page them by date",
        LinesPage::kMaxSortedReach);
    return std::nullopt;
  }
  return page;
}

namespace {

// Where a figure's lines come from: one book's Dev and connection, or the books of a group. Each
// member is called on the worker's thread while the answer is streamed.
struct LinesSource {
  bool books = false;  // each line carries its book's name
  // Before the walk: an empty text, or why the lines cannot be read at all (answered 503).
  std::function<std::string()> open = [] { return std::string(); };
  std::function<Money(const ReportLineVisitor&, std::vector<std::string>*, bool*)> walk;
  // After the walk: the cause of a connection lost during it, or an empty text.
  std::function<std::string()> lost = [] { return std::string(); };
  // After the walk: the request as the answer names it, and the names of its subjects.
  std::function<Json()> request;
  std::function<Json()> subjects = [] { return Json::object(); };
};

// The walk runs on the worker's thread once the handler has returned, before the worker takes
// anything else: the Dev and the connection are the worker's, the request a copy of its own.
//
// A walk that showed a warning did not give the figure's lines: the figure failed before the
// first line, or the walk broke off (the connection to the books was lost, a statement failed).
// The answer then says so at its end: CSV and xlsx with a last row "incomplete" and the reason in
// the 摘要 column, JSON with "error" instead of "value". When nothing has been sent yet, that
// answer is sent whole (503 with Retry-After when the connection was lost, as for a report); once
// the lines have begun to go out, the connection is closed after it without the end of the
// chunked body, so that a client sees a transfer that broke off. A figure whose only warnings
// came before its first line (its request was wrong: a month out of range, an empty period) has
// its lines all the same, and its answer ends whole, saying why the figure failed. A page and a
// workbook are sent only once the walk is done, so they are always sent whole.
void StreamLines(std::shared_ptr<LinesSource> source, LinesForm form,
                 const std::optional<LinesPage>& page, http::Response& res,
                 std::function<void(const std::string&)> log) {
  const char* type = form == LinesForm::kCsv    ? "text/csv; charset=utf-8"
                     : form == LinesForm::kXlsx ? kXlsxType
                                                : kJsonType;
  if (form == LinesForm::kXlsx) {
    res.set_header("Content-Disposition",
                   "attachment; filename=\"lines.xlsx\"; filename*=UTF-8''lines.xlsx");
  }
  res.set_stream(type, [source = std::move(source), form, page,
                        log = std::move(log)](http::BodyStream& out) {
    if (const std::string refused = source->open(); !refused.empty()) {
      log("the lines cannot be read: " + refused);
      return out.Replace(503, JsonText(Json{{"error", refused}}) + "\n", kJsonType,
                         {{"Retry-After", "1"}});
    }
    std::vector<std::string> warnings;
    // CSV as `lines --format csv` writes it; xlsx as `lines --format xlsx`, into a temporary
    // file; JSON the lines as `lines --format json` writes each, with the figure after them,
    // since it is known only at the end of the walk.
    std::unique_ptr<LinesWriter> writer;
    TemporaryFile workbook_file;
    XlsxLinesWriter* workbook = nullptr;
    if (form == LinesForm::kCsv) {
      writer = CsvLinesWriter([&out](std::string_view text) { out.Write(text); }, source->books);
    } else if (form == LinesForm::kXlsx) {
      std::string failure = workbook_file.path().empty() ? "no temporary file" : "";
      if (failure.empty()) {
        auto xlsx =
            std::make_unique<XlsxLinesWriter>(workbook_file.path(), &failure, source->books);
        workbook = xlsx.get();
        writer = std::move(xlsx);
      }
      if (!failure.empty()) {
        log("the lines' workbook cannot be written: " + failure);
        return out.Replace(500, JsonText(Json{{"error", "the workbook cannot be written"}}) + "\n",
                           kJsonType);
      }
    } else if (!page) {
      out.Write("{\"lines\":[\n");
    }
    PageCollector collected(page.value_or(LinesPage()));
    RunningBalance balance;
    size_t count = 0;
    bool first = true;
    bool stopped = false;
    // The warnings shown before the first line: those of the request itself (a month out of
    // range, an empty period), which do not cut the lines after them.
    std::optional<size_t> before_lines;
    const Money total = source->walk(
        [&](const ReportLine& line) {
          if (!before_lines) before_lines = warnings.size();
          ++count;
          if (writer) {
            writer->Line(line);
            return true;
          }
          if (page) {
            if (!Matches(line, page->filter)) return true;
            balance.Add(line);
            const bool dated = page->order == LinesPage::Order::kDate ||
                               page->order == LinesPage::Order::kDateDescending;
            const size_t index = collected.found();
            // Only a line the page may show is written out as JSON.
            const bool wanted = page->order != LinesPage::Order::kDate ||
                                (index >= page->offset && index < page->offset + page->limit);
            PageLine kept;
            kept.index = index;
            const int64_t amount = line.amount.units();
            kept.size =
                amount < 0 ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
            if (wanted) {
              Json json = LineJson(line);
              if (dated && balance.ok()) json["running_balance"] = balance.Text();
              kept.json = JsonText(json);
            }
            collected.Add(std::move(kept));
            return true;
          }
          const bool more = out.Write(first ? "" : ",\n") && out.Write(JsonText(LineJson(line)));
          first = false;
          return more;
        },
        &warnings, &stopped);
    if (stopped) return;  // the client is gone
    const std::string lost_cause = source->lost();
    const bool lost = !lost_cause.empty();
    const std::string reason =
        warnings.empty() && !lost ? std::string() : FirstLine(lost ? lost_cause : warnings.front());
    if (!reason.empty()) log("the lines are incomplete: " + reason);
    if (lost && !out.started()) {
      return out.Replace(503, JsonText(Json{{"error", reason}}) + "\n", kJsonType,
                         {{"Retry-After", "1"}});
    }
    if (page) {
      // {"lines": [the page], "offset", "limit", "found", "count", "value" (or "error"),
      // "request", "subjects", "warnings"}
      std::string text = "{\"lines\":[";
      bool first_line = true;
      for (PageLine& line : collected.Page()) {
        text += first_line ? "\n" : ",\n";
        text += line.json;
        first_line = false;
      }
      Json tail;
      tail["offset"] = page->offset;
      tail["limit"] = page->limit;
      tail["found"] = collected.found();
      tail["count"] = count;
      if (reason.empty()) {
        tail["value"] = total.ToString();
      } else {
        tail["error"] = "the lines are incomplete: " + reason;
      }
      tail["request"] = source->request();
      tail["subjects"] = source->subjects();
      tail["warnings"] = warnings;
      const std::string rest = JsonText(tail);
      text += "\n],";
      text += std::string_view(rest).substr(1);
      text += "\n";
      out.Write(text);
      return;
    }
    if (writer) {
      if (reason.empty()) {
        writer->End(total);
      } else {
        writer->Incomplete(reason);
      }
      if (workbook != nullptr) {
        const std::string failure = workbook->Close();
        if (!failure.empty() || !SendFile(workbook_file.path(), out)) {
          log("the lines' workbook cannot be sent: " + failure);
          if (!out.started()) {
            return out.Replace(
                500, JsonText(Json{{"error", "the workbook cannot be written"}}) + "\n", kJsonType);
          }
          return out.Break();
        }
        return;
      }
    } else if (reason.empty()) {
      WriteJsonTail(out, "value", total.ToString(), source->request(), warnings);
    } else {
      WriteJsonTail(out, "error", "the lines are incomplete: " + reason, source->request(),
                    warnings);
    }
    // Only a walk that broke off after lines had gone out breaks the transfer, so that its client
    // cannot take it for a whole one.
    const bool broke_off = lost || !before_lines || warnings.size() > *before_lines;
    if (!reason.empty() && out.started() && broke_off) out.Break();
  });
}

}  // namespace

void ServeLines(Dev& dev, Connection& connection, const ReportRequest& request, LinesForm form,
                const std::optional<LinesPage>& page, http::Response& res,
                std::function<void(const std::string&)> log) {
  auto source = std::make_shared<LinesSource>();
  auto walked = std::make_shared<ReportRequest>(request);
  walked->dCN = &connection;
  auto failures = std::make_shared<uint64_t>(0);
  source->walk = [&dev, &connection, walked, failures](const ReportLineVisitor& visitor,
                                                       std::vector<std::string>* warnings,
                                                       bool* stopped) {
    *failures = connection.connection_failures();
    return dev.GetLines(*walked, visitor, warnings, stopped);
  };
  source->lost = [&connection, failures] {
    return connection.connection_failures() != *failures
               ? connection.connection_failure_cause().Description
               : std::string();
  };
  source->request = [walked] { return RequestOf(*walked); };
  source->subjects = [&dev, &connection, walked] { return SubjectNames(dev, connection, *walked); };
  StreamLines(std::move(source), form, page, res, std::move(log));
}

// The group's walk runs on the worker's thread as the one book's does: the books walk on their
// own threads at once, and their lines, merged by date, are written on the worker's; the group is
// the worker's. A book that cannot be read
// before anything is sent is answered 503; a walk that shows a warning ends as above.
void ServeGroupLines(templates::Group& group, const ReportRequest& request,
                     const std::string& books, LinesForm form, const std::optional<LinesPage>& page,
                     http::Response& res, std::function<void(const std::string&)> log) {
  auto source = std::make_shared<LinesSource>();
  auto lines = std::make_shared<std::unique_ptr<templates::GroupLines>>();
  source->books = true;
  source->open = [&group, request, books, lines] {
    *lines = std::make_unique<templates::GroupLines>(group, request, books);
    return (*lines)->ok() ? std::string() : (*lines)->error();
  };
  source->walk = [lines](const ReportLineVisitor& visitor, std::vector<std::string>* warnings,
                         bool* stopped) { return (*lines)->Walk(visitor, warnings, stopped); };
  source->request = [lines, books] {
    Json named = RequestOf((*lines)->request());
    named["Books"] = books;
    return named;
  };
  // The subjects are named as the first book of the request names them (every book when it
  // names none).
  source->subjects = [&group, lines, books] {
    size_t first = 0;
    std::string error;
    if (const auto terms = templates::ParseBooks(books, &error)) {
      first = group.Find(terms->front().name).value_or(0);
    }
    Json names = Json::object();
    group.Run(
        first,
        [&](Dev& dev, Connection& connection) {
          names = SubjectNames(dev, connection, (*lines)->request());
        },
        &error);
    return names;
  };
  StreamLines(std::move(source), form, page, res, std::move(log));
}

}  // namespace tallyweave::tool
