// The HTTP server: a pool of workers, each a host with its own books, and the routes over them.
#include "serve.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "batch.h"
#include "serve_http.h"
#include "serve_lines.h"
#include "serve_page.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "tallyweave/hooks.h"
#include "tallyweave/report_data_type.h"
#include "tallyweave/report_line.h"
#include "tallyweave/version.h"
#include "template/book_names.h"
#include "template/check.h"
#include "template/expression.h"
#include "template/files.h"
#include "template/fill.h"
#include "template/group.h"
#include "template/group_report.h"
#include "template/lines_writers.h"
#include "template/report_retry.h"
#include "template/report_writers.h"
#include "template/request_fields.h"
#include "template/template.h"
#include "template/terminal_text.h"
#include "template/trial_balance_writers.h"
#include "template/write.h"

namespace tallyweave::tool {
namespace {

// The template layer's names the routes use.
using namespace tallyweave::templates;

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// ---- answers --------------------------------------------------------------------------------

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

constexpr const char* kJsonType = "application/json; charset=utf-8";

// An error answer: {"error": "..."} with `status`.
void SendError(http::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(JsonText(Json{{"error", std::string(message)}}) + "\n", kJsonType);
}

// The error text of a status that the transport or the admission gives without a text of its
// own (a body over the limit, a header too long, a route that is not there).
std::string StatusError(int status, const ServeOptions& options) {
  switch (status) {
    case 400:
      return "the request cannot be read";
    case 401:
      return "this server needs a token: Authorization: Bearer TOKEN";
    case 404:
      return "no such page or endpoint";
    case 405:
      return "method not allowed";
    case 413:
      return fmt::format("the request body is larger than the limit of {} bytes", options.max_body);
    case 414:
      return "the request line is too long";
    case 421:
      return "this server does not answer for that host";
    case 503:
      return "the server is busy; try again";
    default:
      return status >= 500 ? "internal error" : "the request cannot be answered";
  }
}

// ---- workers --------------------------------------------------------------------------------

// Which file a path names now: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One worker thread's host: its own connection, Dev and thread context, opened on its first
// request and kept for the requests after, as long as the books' file at the path is the one it
// opened. Belongs to its thread; nothing else touches it.
class Worker {
 public:
  explicit Worker(const FillBooks& books, std::function<void(const std::string&)> warn,
                  const std::vector<GroupBook>* group = nullptr, size_t group_jobs = 0,
                  bool reuse_reports = true)
      : books_(books),
        reuse_reports_(reuse_reports),
        group_books_(group),
        group_jobs_(group_jobs),
        file_(SqliteBooksFile(books.connection_string)),
        hooks_(MakeHooks(std::move(warn))) {}

  // The open books, opened (and the thread's context made) when they are not; nullptr with the
  // reason in `*error` when they cannot be opened. Books of a file are opened again when the
  // path names another file than the one open (replaced by a rename, say): one cheap stat before
  // each request, so that every worker answers from the same books; when nothing is at the path
  // any more, the books cannot be opened.
  Connection* Books(std::string* error) {
    if (file_) {
      struct stat info {};
      if (::stat(file_->c_str(), &info) != 0) {
        Drop();
        *error = fmt::format("{}: {}", *file_, std::strerror(errno));
        return nullptr;
      }
      const FileIdentity now{info.st_dev, info.st_ino};
      if (connection_ && now != identity_) Drop();
      identity_ = now;
    }
    if (connection_ && connection_->IsOpen()) return connection_.get();
    CaughtError caught;
    connection_ = Connection::Open(books_.connection_string, &caught);
    if (!connection_) {
      *error = caught.Description;
      return nullptr;
    }
    // A fresh Dev for books opened afresh: what the last one remembered was read from the
    // books it had open.
    dev_ = std::make_unique<Dev>();
    dev_->ReuseReports(reuse_reports_);
    dev_->Create(Variant(int32_t{books_.year}), Variant(books_.connection_string),
                 Variant(books_.connection_string), books_.like, books_.brackets);
    return connection_.get();
  }

  Dev& dev() { return *dev_; }

  // The worker's group of a server of a group's books, made on its first request (its books are
  // opened as they are first read); nullptr, with the reason, when it cannot be made.
  Group* GroupOf(std::string* error) {
    if (!group_) {
      GroupSettings settings;
      settings.year = books_.year;
      settings.like = books_.like;
      settings.brackets = books_.brackets;
      settings.jobs = group_jobs_;
      settings.reuse_reports = reuse_reports_;
      group_ = Group::Make(*group_books_, std::move(settings), error);
    }
    return group_.get();
  }

  // A whole-report call on `connection`, asked again after a pause on a fresh connection, as
  // often as `retries` says, when the connection was lost under it (GetReportRetrying). `*lost`
  // is the error that failed the last attempt (Number 0 when it answered): the caller answers
  // 503 with it.
  std::vector<ReportAnswer> Report(Connection& connection,
                                   const std::vector<ReportRequest>& requests, int retries,
                                   CaughtError* lost) {
    return GetReportRetrying(*dev_, connection, requests, {}, Retry(retries), lost);
  }

  // How this worker asks for a whole report again: on a fresh connection to its books.
  ReportRetry Retry(int retries) const {
    ReportRetry retry;
    retry.retries = retries;
    retry.open = [this](CaughtError* error) {
      return Connection::Open(books_.connection_string, error);
    };
    return retry;
  }

 private:
  // Warnings shown outside a whole-report call (Create's) go to the server's log.
  static PlatformHooks MakeHooks(std::function<void(const std::string&)> warn) {
    PlatformHooks hooks = ThreadHooks();
    hooks.message_box = std::move(warn);
    return hooks;
  }

  // Lets go of the books and of the Dev made for them (and so of the thread's context).
  void Drop() {
    connection_.reset();
    dev_.reset();
  }

  const FillBooks& books_;
  bool reuse_reports_;                         // the Dev answers again from memory
  const std::vector<GroupBook>* group_books_;  // a group's books, or null
  size_t group_jobs_;
  std::unique_ptr<Group> group_;
  const std::optional<std::string> file_;  // SQLite books: their file
  FileIdentity identity_;                  // the file open, when connection_ is
  ScopedHooks hooks_;                      // installed for the worker thread's lifetime
  std::unique_ptr<Dev> dev_;
  std::unique_ptr<Connection> connection_;
};

// The worker of the calling thread: set for each worker thread, null elsewhere. The transport
// calls the routes on a worker thread without a way to hand them anything of the thread's own,
// so the thread leaves it here.
thread_local Worker* current_worker = nullptr;

// ---- requests -------------------------------------------------------------------------------

// A whole number, the entire text; nothing for anything else.
std::optional<int64_t> WholeNumberText(std::string_view text) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

// The query of /api/value or /api/lines as a request: each parameter taken as a batch key of
// the same name, a number or true/false where its field takes one, so that the batch reader
// checks it with the batch's own messages. `extra` names parameters that are not request keys.
std::optional<ReportRequest> RequestFromQuery(const http::Params& params,
                                              std::initializer_list<std::string_view> extra,
                                              std::string* error, std::string* books = nullptr) {
  Json object = Json::object();
  for (const auto& [key, value] : params) {
    if (std::find(extra.begin(), extra.end(), key) != extra.end()) continue;
    if (object.contains(key)) {
      *error = fmt::format("\"{}\" is given more than once", key);
      return std::nullopt;
    }
    const RequestField* field = FindRequestField(key);
    Json& slot = object[key];
    slot = value;
    if (field == nullptr) continue;  // the batch reader names it
    if (field->kind == FieldKind::kInt16 || field->kind == FieldKind::kType) {
      if (const std::optional<int64_t> n = WholeNumberText(value)) slot = *n;
    } else if (field->kind == FieldKind::kBool && (value == "true" || value == "false")) {
      slot = value == "true";
    }
  }
  return ParseBatchRequest(JsonText(object), error, nullptr, books);
}

// A request as a batch line names it, with only what differs from the defaults beside Sid, rdt
// and the months: what the page asks /api/lines and /api/batch with for a cell.
Json RequestJson(ReportRequest request, const std::string& books = "") {
  Json out;
  out["Sid"] = request.Sid;
  const std::string_view name = ReportDataTypeName(request.rdt);
  if (name.empty()) {
    out["rdt"] = static_cast<int32_t>(request.rdt);
  } else {
    out["rdt"] = std::string(name);
  }
  out["M1"] = request.M1;
  out["M2"] = request.M2;
  if (!books.empty()) out["Books"] = books;
  if (request.YY != 0) out["YY"] = request.YY;
  for (const char* key :
       {"Project", "Department", "Goods", "Company", "ForeignCur", "Dx1", "Dx2"}) {
    const std::string& text = *FindRequestField(key)->text(request);
    if (!text.empty()) out[key] = text;
  }
  for (const char* key : {"isQuantity", "isIgnoreACL", "isFCur2RMB"}) {
    if (*FindRequestField(key)->flag(request)) out[key] = true;
  }
  return out;
}

// "3" or "1-3", as fill's --months takes it: the fill's defaults.
std::optional<FillDefaults> ParseMonthsParam(const std::string& text) {
  MonthRangeFault fault = MonthRangeFault::kNone;
  const std::optional<std::pair<int16_t, int16_t>> months = ParseMonthRange(text, &fault);
  if (!months) return std::nullopt;
  return FillDefaults::Months(months->first, months->second);
}

// One answer of a whole-report call as `batch` writes it, with its notes (a year without tables)
// and its lines when given.
std::string AnswerText(const ReportAnswer& answer, const std::vector<std::string>& notes,
                       const Json* lines = nullptr) {
  ReportRequest after;
  after.Sid = answer.Sid;
  after.YY = answer.YY;
  after.M1 = answer.M1;
  after.M2 = answer.M2;
  return FormatBatchResult(after, answer.value, answer.warnings, lines, notes);
}

// The same with the notes of one book's `years`.
std::string AnswerText(const ReportAnswer& answer, YearsWithoutTables& years) {
  std::vector<std::string> notes;
  if (std::optional<std::string> note = years.Of(answer)) notes.push_back(std::move(*note));
  return AnswerText(answer, notes);
}

// ---- templates ------------------------------------------------------------------------------

// A template filled: the template, what the fill found, and the grid that the csv, json and page
// forms show (a workbook's first worksheet).
struct FilledReport {
  std::unique_ptr<Template> tmpl;
  FilledTemplate filled;
  std::optional<FilledGrid> grid;
  std::string failed;              // the failed cells' names ("3 figures failed: ..."), or empty
  FillMonths months;               // the months of the formulas that name none
  std::vector<std::string> notes;  // a year without tables, once each
};

// filename="report.xlsx" and the UTF-8 name beside it, as a download is named.
std::string AttachmentName(const std::string& name) {
  std::string encoded;
  for (const unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  const std::string extension = std::filesystem::path(name).extension().string();
  return fmt::format("attachment; filename=\"report{}\"; filename*=UTF-8''{}", extension, encoded);
}

// A text without the blanks around it (ASCII and the ideographic blank).
std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kIdeographicSpace = "\u3000";
  for (bool changed = true; changed;) {
    changed = false;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
      text.remove_prefix(1);
      changed = true;
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
      text.remove_suffix(1);
      changed = true;
    }
    if (text.starts_with(kIdeographicSpace)) {
      text.remove_prefix(kIdeographicSpace.size());
      changed = true;
    }
    if (text.ends_with(kIdeographicSpace)) {
      text.remove_suffix(kIdeographicSpace.size());
      changed = true;
    }
  }
  return text;
}

// A report's title, and the cell it came from.
struct ReportTitle {
  std::string text;
  std::optional<std::pair<size_t, size_t>> cell;
};

// The template's own title: the one text of a row of its own above the report's first row of
// several cells ("资产负债表" above the header), leaving out the unit and the company
// ("单位：元", "编制单位：..."), which the page's heading says itself. Without one, a workbook's
// sheet name, else the file's name without its extension.
ReportTitle TitleOf(const Template& tmpl, const FilledGrid& grid, const std::string& name) {
  for (size_t r = 0; r < grid.rows(); ++r) {
    size_t texts = 0;
    std::optional<size_t> first;
    for (size_t c = 0; c < grid.columns(r); ++c) {
      if (Trimmed(grid.cell(r, c).text).empty() && !grid.FigureAt(r, c)) continue;
      ++texts;
      if (!first) first = c;
    }
    if (texts >= 2) break;
    if (texts == 0 || grid.FigureAt(r, *first)) continue;
    const std::string_view text = Trimmed(grid.cell(r, *first).text);
    if (text.starts_with("单位") || text.starts_with("编制单位")) continue;
    return {std::string(text), std::pair{r, *first}};
  }
  if (tmpl.kind() == Template::Kind::kWorkbook) {
    const std::vector<std::string> sheets = tmpl.GridSheets();
    if (!sheets.empty() && !sheets.front().empty()) return {sheets.front(), std::nullopt};
  }
  return {std::filesystem::path(name).stem().string(), std::nullopt};
}

// A workbook's layout as the page draws it: the formats by index, each with only what differs
// from the default ("bold", "italic", "underline", "size" in points, "color" and "fill" as
// #RRGGBB, "align", "valign", "indent", "wrap", "format": the number format's code, "borders":
// "trbl" for the sides that have one); "cells": each grid cell's format index, row by row;
// "widths" (characters, 0 the default), "default_width", "heights" (points), the hidden rows and
// columns, and "merges" as [first row, first column, last row, last column].
Json LayoutJson(const GridLayout& layout) {
  Json looks = Json::array();
  for (const CellLook& look : layout.sheet.looks) {
    Json out = Json::object();
    if (look.bold) out["bold"] = true;
    if (look.italic) out["italic"] = true;
    if (look.underline) out["underline"] = true;
    if (look.font_size > 0) out["size"] = look.font_size;
    if (!look.color.empty()) out["color"] = look.color;
    if (!look.fill.empty()) out["fill"] = look.fill;
    if (!look.horizontal.empty()) out["align"] = look.horizontal;
    if (!look.vertical.empty()) out["valign"] = look.vertical;
    if (look.indent > 0) out["indent"] = look.indent;
    if (look.wrap) out["wrap"] = true;
    if (!look.number_format.empty()) out["format"] = look.number_format;
    std::string sides;
    for (size_t i = 0; i < look.borders.size(); ++i) {
      if (look.borders[i]) sides.push_back("trbl"[i]);
    }
    if (!sides.empty()) out["borders"] = sides;
    looks.push_back(std::move(out));
  }
  const auto indices = [](const std::vector<bool>& flags) {
    Json out = Json::array();
    for (size_t i = 0; i < flags.size(); ++i) {
      if (flags[i]) out.push_back(i);
    }
    return out;
  };
  Json merges = Json::array();
  for (const auto& [first, last] : layout.sheet.merges) {
    merges.push_back({first.row, first.column, last.row, last.column});
  }
  Json out;
  out["looks"] = std::move(looks);
  out["cells"] = layout.cell_looks;
  out["widths"] = layout.sheet.column_widths;
  out["default_width"] = layout.sheet.default_column_width;
  out["heights"] = layout.sheet.row_heights;
  out["hidden_rows"] = indices(layout.sheet.hidden_rows);
  out["hidden_columns"] = indices(layout.sheet.hidden_columns);
  out["merges"] = std::move(merges);
  return out;
}

// ---- the server -----------------------------------------------------------------------------

class Routes {
 public:
  Routes(const ServeOptions& options, std::ostream& log) : options_(options), log_(log) {
    Route("GET", "/", [](const http::Request&, http::Response& res) {
      res.set_content(std::string(kPageHtml), "text/html; charset=utf-8");
    });
    Route("GET", "/app.js", [](const http::Request&, http::Response& res) {
      res.set_content(std::string(kPageScript), "text/javascript; charset=utf-8");
    });
    Route("GET", "/app.css", [](const http::Request&, http::Response& res) {
      res.set_content(std::string(kPageStyle), "text/css; charset=utf-8");
    });
    Route("GET", "/api/health", [this](const http::Request&, http::Response& res) {
      if (Grouped()) return GroupHealth(res);
      OnWorker(res, [&](Worker&, Connection& connection) {
        // The books are read, not only open: a snapshot begun and ended (one round trip on
        // PostgreSQL, a read transaction on SQLite), so that a database server gone away is 503.
        if (const SnapshotScope snapshot(connection); !snapshot.ok()) {
          return SendLost(res, snapshot.error());
        }
        res.set_content(JsonText(Json{{"status", "ok"},
                                      {"driver", std::string(connection.driver_name())},
                                      {"version", std::string(Version())}}) +
                            "\n",
                        kJsonType);
      });
    });
    // What the books say of themselves, for the page's headings: the company and the year.
    Route("GET", "/api/books", [this](const http::Request&, http::Response& res) {
      if (Grouped()) {
        // A group's heading names --company (the group's own name) and its books.
        Json names = Json::array();
        for (const templates::GroupBook& book : options_.group) names.push_back(book.name);
        return res.set_content(JsonText(Json{{"company", options_.company},
                                             {"YY", options_.books.year},
                                             {"books", std::move(names)}}) +
                                   "\n",
                               kJsonType);
      }
      OnWorker(res, [&](Worker& worker, Connection& connection) {
        res.set_content(JsonText(Json{{"company", CompanyName(worker, connection)},
                                      {"YY", options_.books.year}}) +
                            "\n",
                        kJsonType);
      });
    });
    Route("GET", "/api/templates", [this](const http::Request&, http::Response& res) {
      res.set_content(JsonText(Json{{"templates", ListTemplates(options_.templates_dir)}}) + "\n",
                      kJsonType);
    });
    Route("GET", "/api/value",
          [this](const http::Request& req, http::Response& res) { Value(req, res); });
    Route("POST", "/api/batch",
          [this](const http::Request& req, http::Response& res) { Batch(req, res); });
    Route("GET", "/api/fill",
          [this](const http::Request& req, http::Response& res) { Fill(req, res); });
    Route("GET", "/api/trial-balance",
          [this](const http::Request& req, http::Response& res) { TrialBalanceRoute(req, res); });
    Route("GET", "/api/lines", [this](const http::Request& req, http::Response& res) {
      std::string error;
      std::string books;
      std::optional<ReportRequest> request =
          RequestFromQuery(req.params, {"format", "offset", "limit", "q", "sort"}, &error,
                           Grouped() ? &books : nullptr);
      if (!request) return SendError(res, 400, error);
      const std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
      if (format != "json" && format != "csv" && format != "xlsx") {
        return SendError(res, 400, "format is json, csv or xlsx");
      }
      const std::optional<LinesPage> page = ParseLinesPage(req.params, &error);
      if (!error.empty()) return SendError(res, 400, error);
      if (page && format != "json") {
        return SendError(res, 400,
                         "offset, limit, q and sort page the JSON form; the csv and xlsx forms "
                         "hold every line");
      }
      const LinesForm form = format == "csv"    ? LinesForm::kCsv
                             : format == "xlsx" ? LinesForm::kXlsx
                                                : LinesForm::kJson;
      if (Grouped()) {
        return OnGroup(res, [&](Group& group) {
          const std::string refused = RefusedBooks(group, books);
          if (!refused.empty()) return SendError(res, 400, refused);
          ServeGroupLines(group, *request, books, form, page, res,
                          [this](const std::string& line) { Log(EscapeControls(line)); });
        });
      }
      OnWorker(res, [&](Worker& worker, Connection& connection) {
        ServeLines(worker.dev(), connection, *request, form, page, res,
                   [this](const std::string& line) { Log(EscapeControls(line)); });
      });
    });
  }

  // Writes one line on the server's log, whole, whatever thread writes.
  void Log(const std::string& line) {
    const std::lock_guard<std::mutex> lock(log_mutex_);
    log_ << line << '\n' << std::flush;
  }

  // What the transport calls: the admission, the routes, the error answers, the access log and
  // the workers' hosts.
  http::Handlers Handlers() {
    http::Handlers handlers;
    handlers.default_headers = {{"Content-Security-Policy", "default-src 'self'"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"}};
    handlers.admit = [this](const http::Request& req, http::Response& res) {
      return Admit(req, res);
    };
    handlers.handle = [this](const http::Request& req, http::Response& res) { Handle(req, res); };
    handlers.error = [this](http::Response& res, int status, std::string_view message) {
      res.status = status;
      SendError(res, status, message.empty() ? StatusError(status, options_) : message);
    };
    handlers.log = [this](const http::Request* req, int status, std::chrono::milliseconds worked) {
      // The path only: the query may hold filters from the books, never worth a log line.
      const std::string method = req == nullptr || req->method.empty() ? "-" : req->method;
      const std::string path = req == nullptr || req->path.empty() ? "-" : req->path;
      Log(EscapeControls(fmt::format("{} {} {} {}ms", method, path, status, worked.count())));
    };
    handlers.worker_main = [this](const std::function<void()>& work) {
      Worker worker(
          options_.books,
          [this](const std::string& message) { Log(EscapeControls("warning: " + message)); },
          &options_.group, options_.group_jobs, options_.reuse_reports);
      current_worker = &worker;
      work();
      current_worker = nullptr;
    };
    return handlers;
  }

 private:
  using Handler = std::function<void(const http::Request&, http::Response&)>;
  struct RouteEntry {
    std::string method;
    std::string path;
    Handler handler;
  };

  void Route(std::string method, std::string path, Handler handler) {
    routes_.push_back({std::move(method), std::move(path), std::move(handler)});
  }

  // The route of a request (HEAD is answered as GET); `*path_known` tells whether the path has
  // a route for another method.
  const RouteEntry* FindRoute(const http::Request& req, bool* path_known) const {
    const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
    *path_known = false;
    for (const RouteEntry& route : routes_) {
      if (route.path != req.path) continue;
      *path_known = true;
      if (route.method == method) return &route;
    }
    return nullptr;
  }

  // The host part of a Host header, in lower case, without brackets, port and a final dot.
  static std::string HostName(std::string_view header) {
    std::string_view name = header;
    if (name.starts_with('[')) {
      name = name.substr(1, name.find(']') == std::string_view::npos ? std::string_view::npos
                                                                     : name.find(']') - 1);
    } else if (const size_t colon = name.rfind(':');
               colon != std::string_view::npos && name.find(':') == colon) {
      name = name.substr(0, colon);
    }
    if (name.ends_with('.')) name.remove_suffix(1);
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
  }

  // Whether a request names this server in its Host: the address listened on, localhost, a name
  // of --allow-host, or (on a wildcard address) any address literal. A page whose name was
  // rebound to this address sends its own name, and is refused.
  bool HostAllowed(const http::Request& req) const {
    if (!req.has_header("Host")) return req.version < 11;  // HTTP/1.0 need not send one
    const std::string name = HostName(req.get_header_value("Host"));
    if (name == "localhost" || name == HostName(options_.host)) return true;
    for (const std::string& allowed : options_.allowed_hosts) {
      if (name == HostName(allowed)) return true;
    }
    const std::string listened = HostName(options_.host);
    if (listened == "0.0.0.0" || listened == "::") {
      in_addr v4{};
      in6_addr v6{};
      return inet_pton(AF_INET, name.c_str(), &v4) == 1 ||
             inet_pton(AF_INET6, name.c_str(), &v6) == 1;
    }
    return false;
  }

  // On the I/O thread, before any route and before the body is read: the Host, the cross-origin
  // headers, the token, the route and the body's type. True when `res` is the refusal.
  bool Admit(const http::Request& req, http::Response& res) {
    if (!HostAllowed(req)) {
      const std::string given = req.get_header_value("Host");
      SendError(res, given.empty() ? 400 : 421,
                given.empty() ? std::string("the request has no Host header")
                              : fmt::format("this server does not answer for the host \"{}\" "
                                            "(--allow-host NAME lets a name through)",
                                            Echo(given)));
      return true;
    }
    const bool api = req.path.starts_with("/api/");
    if (api) res.set_header("Cache-Control", "no-store");
    if (!options_.cors_origin.empty() && req.get_header_value("Origin") == options_.cors_origin) {
      res.set_header("Access-Control-Allow-Origin", options_.cors_origin);
      res.set_header("Vary", "Origin");
      if (req.method == "OPTIONS") {
        res.set_header("Access-Control-Allow-Methods", "GET, POST");
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        res.set_header("Access-Control-Max-Age", "600");
      }
    }
    // A preflight carries no credentials; it only tells the browser what it may send.
    if (api && !options_.cors_origin.empty() && req.method == "OPTIONS") {
      res.status = 204;
      return true;
    }
    if (api && !options_.token.empty()) {
      const std::string header = req.get_header_value("Authorization");
      constexpr std::string_view kScheme = "Bearer ";
      const bool bearer =
          header.size() > kScheme.size() &&
          std::equal(kScheme.begin(), kScheme.end(), header.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          });
      if (!bearer || !SameToken(std::string_view(header).substr(kScheme.size()), options_.token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        SendError(res, 401, StatusError(401, options_));
        return true;
      }
    }
    bool path_known = false;
    if (FindRoute(req, &path_known) == nullptr) {
      SendError(res, path_known ? 405 : 404, StatusError(path_known ? 405 : 404, options_));
      return true;
    }
    // Only a JSON body: a cross-site form or a text/plain post, which a browser sends without
    // asking first, cannot reach the batch.
    if (req.method == "POST" && req.path == "/api/batch") {
      const std::string type = req.get_header_value("Content-Type");
      std::string media = type.substr(0, type.find(';'));
      media.erase(0, media.find_first_not_of(" \t"));
      media.erase(media.find_last_not_of(" \t") + 1);
      std::transform(media.begin(), media.end(), media.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (media != "application/json") {
        SendError(res, 415,
                  type.empty() ? std::string("the body of POST /api/batch is JSON: send it with "
                                             "Content-Type: application/json")
                               : fmt::format("the body of POST /api/batch is JSON: send it with "
                                             "Content-Type: application/json, not {}",
                                             Echo(type)));
        return true;
      }
    }
    return false;
  }

  // On a worker thread: the route's answer; an exception is logged and answered 500.
  void Handle(const http::Request& req, http::Response& res) {
    bool path_known = false;
    const RouteEntry* route = FindRoute(req, &path_known);
    if (route == nullptr) return SendError(res, 404, StatusError(404, options_));
    try {
      route->handler(req, res);
    } catch (const std::exception& e) {
      Log(EscapeControls(fmt::format("error in {} {}: {}", req.method, req.path, e.what())));
      SendError(res, 500, "internal error");
    }
  }

  // The answer to a whole report that failed because the connection to the books was lost, also
  // when asked again: 503, naming the cause, with a hint to come back in a second.
  void SendLost(http::Response& res, const CaughtError& lost) {
    Log(EscapeControls(lost.Description));
    res.set_header("Retry-After", "1");
    SendError(res, 503, lost.Description);
  }

  // Runs `answer` with the calling worker's open books; 503 when they cannot be opened.
  template <typename Answer>
  void OnWorker(http::Response& res, Answer&& answer) {
    Worker* worker = current_worker;
    if (worker == nullptr) return SendError(res, 500, "internal error");
    std::string error;
    Connection* connection = worker->Books(&error);
    if (connection == nullptr) {
      Log(EscapeControls("cannot open the books: " + error));
      return SendError(res, 503, "the books cannot be opened");
    }
    answer(*worker, *connection);
  }

  // Whether the server reads a group's books.
  bool Grouped() const { return !options_.group.empty(); }

  // Runs `answer` with the calling worker's group; 503 when it cannot be made.
  template <typename Answer>
  void OnGroup(http::Response& res, Answer&& answer) {
    Worker* worker = current_worker;
    if (worker == nullptr) return SendError(res, 500, "internal error");
    std::string error;
    Group* group = worker->GroupOf(&error);
    if (group == nullptr) {
      Log(EscapeControls("cannot read the group's books: " + error));
      return SendError(res, 503, "the books cannot be opened");
    }
    answer(*group);
  }

  // A group report that failed as a whole: 503 naming the book and the cause (a book that
  // cannot be opened, or whose connection was lost also when asked again).
  void SendGroupFailed(http::Response& res, const CaughtError& failure) {
    Log(EscapeControls(failure.Description));
    res.set_header("Retry-After", "1");
    SendError(res, 503, failure.Description);
  }

  GroupReportOptions GroupOptions() const {
    GroupReportOptions options;
    options.retries = options_.retries;
    return options;
  }

  // Each book's driver; 503 naming a book that cannot be opened or read (a snapshot begun and
  // ended on it, as for one book).
  void GroupHealth(http::Response& res) {
    OnGroup(res, [&](Group& group) {
      std::vector<size_t> all(group.size());
      for (size_t i = 0; i < all.size(); ++i) all[i] = i;
      std::vector<std::string> drivers(group.size());
      std::vector<std::string> unread(group.size());
      const std::vector<std::string> unopened =
          group.RunEach(all, [&](size_t book, Dev&, Connection& connection) {
            drivers[book] = std::string(connection.driver_name());
            if (const SnapshotScope snapshot(connection); !snapshot.ok()) {
              unread[book] = snapshot.error().Description;
            }
          });
      Json books = Json::array();
      for (size_t i = 0; i < all.size(); ++i) {
        if (!unopened[i].empty()) {
          return SendGroupFailed(res,
                                 CaughtError(error_number::kCannotOpen, "tallyweave", unopened[i]));
        }
        if (!unread[i].empty()) {
          return SendGroupFailed(res, CaughtError(error_number::kConnectionLost, "tallyweave",
                                                  group.book(i).name + ": " + unread[i]));
        }
        books.push_back({{"name", group.book(i).name}, {"driver", drivers[i]}});
      }
      res.set_content(
          JsonText(Json{
              {"status", "ok"}, {"books", std::move(books)}, {"version", std::string(Version())}}) +
              "\n",
          kJsonType);
    });
  }

  void Value(const http::Request& req, http::Response& res) {
    std::string error;
    std::string books;
    std::optional<ReportRequest> request =
        RequestFromQuery(req.params, {}, &error, Grouped() ? &books : nullptr);
    if (!request) return SendError(res, 400, error);
    if (Grouped()) {
      return OnGroup(res, [&](Group& group) {
        CaughtError failure;
        const std::vector<ReportAnswer> answers =
            GetGroupReport(group, {*request}, {books}, GroupOptions(), &failure);
        if (failure.Number != 0) return SendGroupFailed(res, failure);
        res.set_content(
            AnswerText(answers.front(), GroupYearsWithoutTables(group).Of(answers.front(), books)) +
                "\n",
            kJsonType);
      });
    }
    OnWorker(res, [&](Worker& worker, Connection& connection) {
      CaughtError lost;
      const std::vector<ReportAnswer> answers =
          worker.Report(connection, {*request}, options_.retries, &lost);
      if (lost.Number != 0) return SendLost(res, lost);
      YearsWithoutTables years(worker.dev(), connection);
      res.set_content(AnswerText(answers.front(), years) + "\n", kJsonType);
    });
  }

  // A JSON array of batch lines, answered as one whole-report call from one snapshot. A body
  // that is not such an array, or any request in it that is not a valid one, is refused whole
  // (400, naming the request), since a report is asked for at once.
  void Batch(const http::Request& req, http::Response& res) {
    bool too_deep = false;
    const Json::parser_callback_t depth_check = [&too_deep](int depth, Json::parse_event_t event,
                                                            Json&) {
      if ((event == Json::parse_event_t::object_start ||
           event == Json::parse_event_t::array_start) &&
          depth > kMaxJsonDepth) {
        too_deep = true;
        return false;
      }
      return true;
    };
    Json body;
    try {
      body = Json::parse(req.body, depth_check);
    } catch (const Json::exception& e) {
      return SendError(res, 400, fmt::format("the body is not valid JSON: {}", e.what()));
    }
    if (too_deep) {
      return SendError(res, 400,
                       fmt::format("a value is nested more than {} levels deep", kMaxJsonDepth));
    }
    if (!body.is_array()) return SendError(res, 400, "the body is a JSON array of requests");
    if (body.size() > options_.max_batch) {
      return SendError(res, 413,
                       fmt::format("{} requests in one batch; the limit is {}", body.size(),
                                   options_.max_batch));
    }
    std::vector<ReportRequest> requests;
    std::vector<bool> with_lines;
    std::vector<std::string> books;
    requests.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
      std::string error;
      bool lines = false;
      std::string named;
      std::optional<ReportRequest> request =
          ParseBatchRequest(JsonText(body[i]), &error, &lines, Grouped() ? &named : nullptr);
      if (!request) return SendError(res, 400, fmt::format("request {}: {}", i + 1, error));
      requests.push_back(std::move(*request));
      with_lines.push_back(lines);
      books.push_back(std::move(named));
    }
    body = Json();
    if (Grouped()) {
      return OnGroup(res, [&](Group& group) {
        res.set_stream(kJsonType, [this, &group, requests = std::move(requests),
                                   with_lines = std::move(with_lines),
                                   books = std::move(books)](http::BodyStream& out) {
          WriteGroupBatch(group, requests, books, with_lines, out);
        });
      });
    }
    OnWorker(res, [&](Worker& worker, Connection& connection) {
      // Written as it is made: the answers in order, the lines of each as the cursor reads them,
      // so that the memory of a request does not grow with the lines it asks for.
      res.set_stream(kJsonType, [this, &worker, &connection, requests = std::move(requests),
                                 with_lines = std::move(with_lines)](http::BodyStream& out) {
        WriteBatch(worker, connection, requests, with_lines, out);
      });
    });
  }

  // The batch's answer on `out`: the whole-report call first, then each answer, with its lines
  // walked after the call inside the same snapshot, so they add up to the figures answered (their
  // warnings are the answers' already). A walk that breaks off where the report did not (the
  // connection was lost in the middle) ends the answer with "error" and a broken transfer.
  void WriteBatch(Worker& worker, Connection& connection,
                  const std::vector<ReportRequest>& requests, const std::vector<bool>& with_lines,
                  http::BodyStream& out) {
    const SnapshotScope snapshot(connection);
    CaughtError lost;
    const std::vector<ReportAnswer> answers =
        worker.Report(connection, requests, options_.retries, &lost);
    if (lost.Number != 0) {
      http::Response refused;
      SendLost(refused, lost);
      return out.Replace(refused.status, std::move(refused.body), refused.content_type,
                         refused.headers);
    }
    if (!out.Write("[")) return;
    YearsWithoutTables years(worker.dev(), connection);
    for (size_t i = 0; i < answers.size(); ++i) {
      if (i > 0 && !out.Write(",\n")) return;
      const std::string text = AnswerText(answers[i], years);
      if (!with_lines[i]) {
        if (!out.Write(text)) return;
        continue;
      }
      // The answer as AnswerText writes it with its lines: "value", then "lines", then the rest.
      std::string head = JsonText(Json{{"value", answers[i].value.ToString()}});
      head.pop_back();
      if (!text.starts_with(head) || !out.Write(head + ",\"lines\":[")) return;
      PlatformHooks quiet = ThreadHooks();
      quiet.message_box = [](const std::string&) {};
      const ScopedHooks silenced(std::move(quiet));
      ReportRequest walk = requests[i];
      walk.dCN = &connection;
      std::vector<std::string> warnings;
      bool first = true;
      bool stopped = false;
      const uint64_t failures = connection.connection_failures();
      worker.dev().GetLines(
          walk,
          [&](const ReportLine& line) {
            const bool more = out.Write(first ? "" : ",") && out.Write(JsonText(LineJson(line)));
            first = false;
            return more;
          },
          &warnings, &stopped);
      if (stopped) return;  // the client is gone
      if (connection.connection_failures() != failures ||
          (answers[i].warnings.empty() && !warnings.empty())) {
        const std::string reason = connection.connection_failures() != failures
                                       ? connection.connection_failure_cause().Description
                                       : warnings.front();
        Log(EscapeControls("the lines of request " + std::to_string(i + 1) +
                           " are incomplete: " + reason));
        out.Write("],\"error\":" + JsonText(Json("the lines are incomplete: " + reason)) + "}]\n");
        return out.Break();
      }
      if (!out.Write("]" + text.substr(head.size()))) return;
    }
    out.Write("]\n");
  }

  // The batch's answer on a group's books: the report over the books first, then each answer,
  // with its lines walked after it inside the same snapshot of each book (held for the whole
  // batch), so they add up to the figures answered.
  void WriteGroupBatch(Group& group, const std::vector<ReportRequest>& requests,
                       const std::vector<std::string>& books, const std::vector<bool>& with_lines,
                       http::BodyStream& out) {
    const bool walks = std::find(with_lines.begin(), with_lines.end(), true) != with_lines.end();
    std::optional<GroupSnapshot> snapshot;
    if (walks) snapshot.emplace(group);
    CaughtError failure;
    const std::vector<ReportAnswer> answers =
        GetGroupReport(group, requests, books, GroupOptions(), &failure);
    if (failure.Number != 0) {
      http::Response refused;
      SendGroupFailed(refused, failure);
      return out.Replace(refused.status, std::move(refused.body), refused.content_type,
                         refused.headers);
    }
    if (!out.Write("[")) return;
    GroupYearsWithoutTables years(group);
    for (size_t i = 0; i < answers.size(); ++i) {
      if (i > 0 && !out.Write(",\n")) return;
      const std::vector<std::string> notes = years.Of(answers[i], books[i]);
      if (!with_lines[i]) {
        if (!out.Write(AnswerText(answers[i], notes))) return;
        continue;
      }
      Json lines = Json::array();
      GroupLines walk(group, requests[i], books[i]);
      std::vector<std::string> warnings;
      if (walk.ok()) {
        walk.Walk(
            [&lines](const ReportLine& line) {
              lines.push_back(LineJson(line));
              return true;
            },
            &warnings);
      }
      if (!walk.ok() || (answers[i].warnings.empty() && !warnings.empty())) {
        const std::string reason = walk.ok() ? warnings.front() : walk.error();
        Log(EscapeControls("the lines of request " + std::to_string(i + 1) +
                           " are incomplete: " + reason));
        out.Write(JsonText(Json{{"error", "the lines are incomplete: " + reason}}) + "]\n");
        return out.Break();
      }
      if (!out.Write(AnswerText(answers[i], notes, &lines))) return;
    }
    out.Write("]\n");
  }

  // Reads and fills the template `name` (from the list only) for `months`; false with the
  // error already answered.
  bool FillTemplate(const std::string& name, const FillDefaults& months, Worker& worker,
                    Connection* connection, Group* group, http::Response& res, FilledReport* out) {
    const std::vector<std::string> names = ListTemplates(options_.templates_dir);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      SendError(res, 404, "no template of that name; GET /api/templates lists them");
      return false;
    }
    const std::string path = (std::filesystem::path(options_.templates_dir) / name).string();
    std::vector<std::string> errors;
    // Messages name the template as the client knows it, by its name.
    out->tmpl = Template::Open(path, &errors, name);
    if (!out->tmpl) {
      Log(EscapeControls(fmt::format("{}", fmt::join(errors, "\n"))));
      SendError(res, 500,
                fmt::format("the template {} cannot be read (see the server's log)", name));
      return false;
    }
    // The figures as fill asks for them: one whole-report call, one snapshot. The check against
    // the books is the command's (it reads every code of the year's lines).
    FillOptions fill;
    fill.defaults = months;
    fill.check = false;
    fill.retry = worker.Retry(options_.retries);
    out->filled = group != nullptr
                      ? templates::FillTemplate(*out->tmpl, *group, fill)
                      : templates::FillTemplate(*out->tmpl, worker.dev(), *connection, fill);
    if (out->filled.outcome == FilledTemplate::Outcome::kConnectionLost ||
        out->filled.outcome == FilledTemplate::Outcome::kBooksUnopened) {
      CaughtError lost;
      lost.Description = out->filled.message;
      SendLost(res, lost);
      return false;
    }
    errors = out->filled.errors;
    out->failed = DescribeFailed(*out->tmpl, out->filled);
    if (errors.empty()) {
      std::string error;
      out->grid = out->tmpl->Grid(0, out->filled, &error);
      if (!out->grid) errors.push_back(error.empty() ? name + " has no worksheet" : error);
    }
    if (!errors.empty()) {
      SendError(res, 500, fmt::format("{}", fmt::join(errors, "\n")));
      return false;
    }
    return true;
  }

  void Fill(const http::Request& req, http::Response& res) {
    for (const auto& [key, value] : req.params) {
      if (key != "template" && key != "months" && key != "format" && key != "detail") {
        return SendError(res, 400, fmt::format("unknown parameter \"{}\"", key));
      }
    }
    if (!req.has_param("template")) return SendError(res, 400, "template=NAME is required");
    const std::string name = req.get_param_value("template");
    FillDefaults months;
    if (req.has_param("months")) {
      const std::optional<FillDefaults> parsed = ParseMonthsParam(req.get_param_value("months"));
      if (!parsed) return SendError(res, 400, "months takes M or M1-M2");
      months = *parsed;
    }
    const std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
    if (format != "json" && format != "csv" && format != "xlsx") {
      return SendError(res, 400, "format is json, csv or xlsx");
    }
    const bool detail = req.has_param("detail") && req.get_param_value("detail") == "true";
    const auto answer = [&](Worker& worker, Connection* connection, Group* group) {
      FilledReport report;
      if (!FillTemplate(name, months, worker, connection, group, res, &report)) return;
      const FilledGrid& grid = *report.grid;
      res.set_header("X-Tallyweave-Failed-Figures",
                     std::to_string(report.filled.FailedCells().size()));
      res.set_header("X-Tallyweave-Failed-Checks",
                     std::to_string(report.filled.FailedChecks().size()));
      // What the report used and what the books lack, said once for the report in every form.
      report.months = UsedMonths(*report.tmpl, report.filled);
      if (report.months.M1 && report.months.M2) {
        res.set_header("X-Tallyweave-Months",
                       fmt::format("{}-{}", *report.months.M1, *report.months.M2));
      }
      report.notes =
          group != nullptr
              ? GroupYearsWithoutTables(*group).Of(report.filled.answers, report.filled.books)
              : YearsWithoutTables(worker.dev(), *connection).Of(report.filled.answers);
      if (!report.notes.empty()) {
        res.set_header("X-Tallyweave-Notes", fmt::format("{}", fmt::join(report.notes, "; ")));
      }
      if (detail) {
        return res.set_content(DetailJson(name, report, worker, connection, months) + "\n",
                               kJsonType);
      }
      const std::string stem = std::filesystem::path(name).stem().string();
      if (format == "xlsx") {
        // A workbook template is filled in place and keeps its kind; a CSV one becomes a sheet.
        const bool workbook = report.tmpl->kind() == Template::Kind::kWorkbook;
        const std::string extension =
            workbook ? std::filesystem::path(name).extension().string() : ".xlsx";
        std::string bytes;
        const std::string error =
            WriteFilledBytes(*report.tmpl, report.filled, OutputFormat::kXlsx, 0, &bytes);
        if (!error.empty()) {
          Log(EscapeControls(error));
          return SendError(res, 500, "the workbook cannot be written");
        }
        res.set_header("Content-Disposition", AttachmentName(stem + extension));
        return res.set_content(
            std::move(bytes),
            workbook && HasExtension(name, {".xlsm"})
                ? "application/vnd.ms-excel.sheet.macroEnabled.12"
                : "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
      }
      if (format == "csv") {
        std::string bytes;
        const std::string error =
            WriteFilledBytes(*report.tmpl, report.filled, OutputFormat::kCsv, 0, &bytes);
        if (!error.empty()) return SendError(res, 500, error);
        res.set_header("Content-Disposition", AttachmentName(stem + ".csv"));
        return res.set_content(std::move(bytes), "text/csv; charset=utf-8");
      }
      res.set_content(FormatJsonReport(grid), kJsonType);
    };
    if (Grouped()) {
      return OnGroup(res, [&](Group& group) { answer(*current_worker, nullptr, &group); });
    }
    OnWorker(res,
             [&](Worker& worker, Connection& connection) { answer(worker, &connection, nullptr); });
  }

  // The trial balance of the query's options: months, columns (none, month, quarter), depth,
  // nonzero, YY and the filters named as batch lines name them; as JSON (the trial-balance
  // writer's form), CSV (signed=true for one column per balance) or xlsx.
  void TrialBalanceRoute(const http::Request& req, http::Response& res) {
    TrialBalanceOptions options;
    std::string format = "json";
    bool signed_balances = false;
    std::string books;  // a group's: the books it adds up
    for (const auto& [key, value] : req.params) {
      if (req.params.count(key) > 1) {
        return SendError(res, 400, fmt::format("\"{}\" is given more than once", key));
      }
      const auto flag = [&](bool* out) {
        if (value != "true" && value != "false") return false;
        *out = value == "true";
        return true;
      };
      bool ok = true;
      if (key == "format") {
        format = value;
        ok = format == "json" || format == "csv" || format == "xlsx";
      } else if (key == "months") {
        MonthRangeFault fault = MonthRangeFault::kNone;
        const std::optional<std::pair<int16_t, int16_t>> months = ParseMonthRange(value, &fault);
        ok = months.has_value();
        if (ok) std::tie(options.M1, options.M2) = *months;
      } else if (key == "columns") {
        ok = value == "none" || value == "month" || value == "quarter";
        options.columns = value == "month"     ? PeriodColumns::kMonth
                          : value == "quarter" ? PeriodColumns::kQuarter
                                               : PeriodColumns::kNone;
      } else if (key == "depth") {
        const std::optional<int64_t> depth = WholeNumberText(value);
        ok = depth && *depth >= 0 && *depth <= INT32_MAX;
        if (ok) options.depth = static_cast<int>(*depth);
      } else if (key == "YY") {
        const std::optional<int64_t> year = WholeNumberText(value);
        ok = year && *year >= INT16_MIN && *year <= INT16_MAX;
        if (ok) options.YY = static_cast<int16_t>(*year);
      } else if (key == "nonzero") {
        ok = flag(&options.nonzero);
      } else if (key == "signed") {
        ok = flag(&signed_balances);
      } else if (key == "isQuantity") {
        ok = flag(&options.isQuantity);
      } else if (key == "isFCur2RMB") {
        ok = flag(&options.isFCur2RMB);
      } else if (key == "Books" && Grouped()) {
        books = value;
      } else if (key == "Project" || key == "Department" || key == "Goods" || key == "Company" ||
                 key == "ForeignCur") {
        std::string& text = key == "Project"      ? options.Project
                            : key == "Department" ? options.Department
                            : key == "Goods"      ? options.Goods
                            : key == "Company"    ? options.Company
                                                  : options.ForeignCur;
        text = value;
      } else {
        return SendError(res, 400, fmt::format("unknown parameter \"{}\"", Echo(key)));
      }
      if (!ok) {
        return SendError(res, 400,
                         fmt::format("{} does not take \"{}\" (months: M or M1-M2; columns: "
                                     "none, month or quarter; depth: 0 or more; format: json, "
                                     "csv or xlsx; flags: true or false)",
                                     key, Echo(value)));
      }
    }
    const OutputFormat form = format == "csv"    ? OutputFormat::kCsv
                              : format == "xlsx" ? OutputFormat::kXlsx
                                                 : OutputFormat::kJson;
    const auto answer = [&](const std::optional<TrialBalance>& tb, const CaughtError& error) {
      if (!tb) {
        if (error.Number == error_number::kConnectionLost ||
            error.Number == error_number::kCannotOpen) {
          return SendLost(res, error);
        }
        // Options that name no trial balance are the client's; a year without a chart is not
        // there; anything else is the books'.
        const int status = error.Number == error_number::kInvalidArgument ? 400
                           : error.Number == error_number::kNoSuchObject  ? 404
                                                                          : 500;
        if (status == 500) Log(EscapeControls(error.Description));
        return SendError(res, status, error.Description);
      }
      std::string bytes;
      const std::string failure = WriteTrialBalanceBytes(*tb, form, signed_balances, &bytes);
      if (!failure.empty()) {
        Log(EscapeControls(failure));
        return SendError(res, 500, failure);
      }
      res.set_header("X-Tallyweave-Ties", tb->ties() ? "true" : "false");
      if (form == OutputFormat::kJson) return res.set_content(std::move(bytes), kJsonType);
      const std::string name =
          form == OutputFormat::kCsv ? "trial_balance.csv" : "trial_balance.xlsx";
      res.set_header("Content-Disposition", AttachmentName(name));
      res.set_content(std::move(bytes),
                      form == OutputFormat::kCsv
                          ? "text/csv; charset=utf-8"
                          : "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    };
    if (Grouped()) {
      return OnGroup(res, [&](Group& group) {
        CaughtError error;
        const std::optional<TrialBalance> tb = GetGroupTrialBalance(group, options, books, &error);
        answer(tb, error);
      });
    }
    OnWorker(res, [&](Worker& worker, Connection& connection) {
      CaughtError error;
      const std::optional<TrialBalance> tb =
          worker.dev().GetTrialBalance(connection, options, &error);
      answer(tb, error);
    });
  }

  // The page's form of a filled report (see LayoutJson and ReportTitle for its parts): the
  // title, the company and the period that the heading names; rows of cells, each a text or, for
  // a figure, {"value": "<four decimals>"} with "request" (the batch line of a cell that is one
  // figure call, for its lines and its months), "computed" (a cell of arithmetic over other
  // cells) and "failed"; a workbook's layout; then the failed cells and the warnings.
  std::string DetailJson(const std::string& name, const FilledReport& report, Worker& worker,
                         Connection* connection, const FillDefaults& months) {
    const FilledGrid& grid = *report.grid;
    const Template& tmpl = *report.tmpl;
    const bool workbook = tmpl.kind() == Template::Kind::kWorkbook;
    // Each formula cell of the grid's sheet by its position: a cell of one figure call has the
    // request it makes.
    std::optional<uint32_t> sheet = 0;
    if (workbook) {
      const std::vector<std::string> names = tmpl.GridSheets();
      sheet = names.empty() ? std::nullopt : tmpl.sheets().FindSheet(names.front());
    }
    std::map<std::pair<size_t, size_t>, size_t> formula_at;
    for (size_t i = 0; sheet && i < tmpl.formulas().size(); ++i) {
      const CellId cell = tmpl.sheets().FormulaCell(i);
      if (cell.sheet == *sheet) formula_at[{cell.at.row, cell.at.column}] = i;
    }
    Json rows = Json::array();
    for (size_t r = 0; r < grid.rows(); ++r) {
      Json row = Json::array();
      for (size_t c = 0; c < grid.columns(r); ++c) {
        const FilledCell cell = grid.cell(r, c);
        if (!cell.figure || !grid.FigureAt(r, c)) {
          row.push_back(std::string(cell.text));
          continue;
        }
        Json out;
        out["value"] = cell.figure->ToString();
        const auto formula = formula_at.find({r, c});
        std::optional<size_t> request;
        if (formula != formula_at.end()) request = tmpl.formulas().request(formula->second);
        if (request) {
          out["request"] = AskedRequest(report.filled, *request);
        } else {
          out["computed"] = true;
          const Expression* expression =
              formula != formula_at.end()
                  ? tmpl.formulas().expression(formula->second)
                  : tmpl.sheets()
                        .Cell({*sheet, {static_cast<uint32_t>(r), static_cast<uint32_t>(c)}})
                        .formula;
          if (expression != nullptr) {
            out["formula"] = std::string(cell.text);
            ComputedFrom(tmpl, *sheet, *expression, report.filled, out);
            if (Grouped()) {
              if (std::optional<Json> sum =
                      BooksSumRequest(tmpl, *sheet, *expression, report.filled, grid, formula_at)) {
                out["lines_request"] = std::move(*sum);
              }
            }
          }
        }
        if (formula != formula_at.end() && report.filled.values[formula->second].failed) {
          out["failed"] = true;
        }
        row.push_back(std::move(out));
      }
      rows.push_back(std::move(row));
    }
    Json out;
    out["template"] = name;
    const ReportTitle title = TitleOf(tmpl, grid, name);
    out["title"] = title.text;
    out["title_cell"] = title.cell ? Json::array({title.cell->first, title.cell->second}) : Json();
    out["company"] = connection != nullptr ? CompanyName(worker, *connection) : options_.company;
    // The year and months the report used (those given, or the defaults that the cells which
    // name none took, the current month), so that the page can say which.
    int16_t year = static_cast<int16_t>(options_.books.year);
    for (size_t i = 0; i < report.filled.requests.size() && i < report.filled.answers.size(); ++i) {
      if (report.filled.requests[i].YY == 0) {
        year = report.filled.answers[i].YY;
        break;
      }
    }
    out["YY"] = year;
    out["M1"] = report.months.M1 ? Json(*report.months.M1) : Json();
    out["M2"] = report.months.M2 ? Json(*report.months.M2) : Json();
    out["months_defaulted"] = months.given == 0;
    out["rows"] = std::move(rows);
    if (workbook) {
      std::string error;
      const std::optional<GridLayout> layout = tmpl.Layout(0, &error);
      if (layout) {
        out["layout"] = LayoutJson(*layout);
      } else {
        Log(EscapeControls(error));  // the report is shown all the same, in the plain layout
      }
    }
    out["failed"] = report.failed;
    out["warnings"] = report.filled.Warnings();
    out["notes"] = report.notes;
    // The check formulas and their results, in the template's order.
    Json checks = Json::array();
    const std::vector<CheckFormula>& formulas_checks = tmpl.formulas().checks();
    for (size_t i = 0; i < formulas_checks.size() && i < report.filled.checks.size(); ++i) {
      const CheckFormula& check = formulas_checks[i];
      const CheckOutcome& outcome = report.filled.checks[i];
      Json entry;
      entry["cell"] = report.tmpl->CellLabel(check.cell);
      entry["text"] = check.description;
      entry["ok"] = outcome.holds;
      entry["message"] = outcome.message;
      entry["statement"] = check.Statement();
      entry["shown"] = CheckCellText(outcome);
      if (outcome.computed) {
        entry["left"] = outcome.left.ToString();
        entry["right"] = outcome.right.ToString();
        if (const std::optional<Money> difference = outcome.left.TrySubtract(outcome.right)) {
          entry["difference"] = difference->ToString();
        }
      }
      checks.push_back(std::move(entry));
    }
    out["checks"] = std::move(checks);
    return JsonText(out);
  }

  // The batch request of request `index` of a fill, with the months its figure was computed
  // for (the defaults taken).
  static Json AskedRequest(const FilledTemplate& filled, size_t index) {
    ReportRequest asked = filled.requests[index];
    if (index < filled.answers.size()) {
      asked.M1 = filled.answers[index].M1;
      asked.M2 = filled.answers[index].M2;
    }
    return RequestJson(asked, index < filled.books.size() ? filled.books[index] : "");
  }

  // What a computed cell is made of, for the page to open each part ("formula" beside them is its
  // text): "parts", its figure calls
  // (each request once, with its figure), and "cells", the cells of its sheet it refers to, as
  // [first row, first column, last row, last column].
  static void ComputedFrom(const Template& tmpl, uint32_t sheet, const Expression& expression,
                           const FilledTemplate& filled, Json& out) {
    Json parts = Json::array();
    std::vector<uint32_t> seen;
    for (const uint32_t handle : expression.FigureHandles()) {
      if (handle >= filled.requests.size() ||
          std::find(seen.begin(), seen.end(), handle) != seen.end()) {
        continue;
      }
      seen.push_back(handle);
      Json part;
      part["request"] = AskedRequest(filled, handle);
      if (handle < filled.answers.size()) {
        part["value"] = filled.answers[handle].value.ToString();
        if (filled.answers[handle].failed) part["failed"] = true;
      }
      parts.push_back(std::move(part));
    }
    Json cells = Json::array();
    for (const Expression::Reference& reference : expression.references()) {
      if (reference.sheet && tmpl.sheets().FindSheet(*reference.sheet) != sheet) continue;
      cells.push_back(
          {reference.first.row, reference.first.column, reference.last.row, reference.last.column});
    }
    if (!parts.empty()) out["parts"] = std::move(parts);
    if (!cells.empty()) out["cells"] = std::move(cells);
  }

  // The one request whose lines are a computed cell's lines when the cell only adds figures that
  // differ in nothing but their books (a 合计 column over a group's company columns,
  // "=SUM(C5:E5)"): their request with its Books the sum of theirs
  // ("总公司+华东子公司+华南子公司"), so that its lines are each book's, named, and add up to the
  // cell. Nothing for any other cell: one that subtracts, scales or adds a number or a computed
  // cell, adds figures of other subjects, types, months or filters, or names a book twice.
  std::optional<Json> BooksSumRequest(
      const Template& tmpl, uint32_t sheet, const Expression& expression,
      const FilledTemplate& filled, const FilledGrid& grid,
      const std::map<std::pair<size_t, size_t>, size_t>& formula_at) {
    if (!expression.IsPlainSum()) return std::nullopt;
    std::vector<Json> requests;
    for (const uint32_t handle : expression.FigureHandles()) {
      if (handle >= filled.requests.size()) return std::nullopt;
      requests.push_back(AskedRequest(filled, handle));
    }
    for (const Expression::Reference& reference : expression.references()) {
      if (reference.sheet && tmpl.sheets().FindSheet(*reference.sheet) != sheet) {
        return std::nullopt;
      }
      // Only the grid's cells can hold figures: a range past it adds nothing more.
      const size_t last_row = std::min<size_t>(reference.last.row, grid.rows() - 1);
      for (size_t r = reference.first.row; grid.rows() > 0 && r <= last_row; ++r) {
        const size_t last_column = std::min<size_t>(reference.last.column, grid.max_columns() - 1);
        for (size_t c = reference.first.column; c <= last_column; ++c) {
          const auto formula = formula_at.find({r, c});
          if (formula != formula_at.end()) {
            const std::optional<size_t> request = tmpl.formulas().request(formula->second);
            if (!request) return std::nullopt;
            requests.push_back(AskedRequest(filled, *request));
          } else if (c < grid.columns(r) &&
                     (grid.cell(r, c).figure || !grid.cell(r, c).text.empty())) {
            return std::nullopt;
          }
        }
      }
    }
    if (requests.size() < 2) return std::nullopt;
    Json base = requests.front();
    base.erase("Books");
    std::vector<BookTerm> terms;
    std::set<std::string> named;
    for (Json& request : requests) {
      if (!request.contains("Books") || !request["Books"].is_string()) return std::nullopt;
      std::string error;
      const std::optional<std::vector<BookTerm>> books =
          ParseBooks(request["Books"].get<std::string>(), &error);
      request.erase("Books");
      if (!books || request != base) return std::nullopt;
      for (const BookTerm& term : *books) {
        if (!named.insert(term.name).second) return std::nullopt;
        terms.push_back(term);
      }
    }
    const auto place = [this](const BookTerm& term) {
      size_t i = 0;
      while (i < options_.group.size() && options_.group[i].name != term.name) ++i;
      return i;
    };
    // The books added first (the first term of a Books text is always added), each side in the
    // group's order.
    std::stable_sort(terms.begin(), terms.end(), [&](const BookTerm& a, const BookTerm& b) {
      return std::make_pair(a.subtract, place(a)) < std::make_pair(b.subtract, place(b));
    });
    base["Books"] = BooksText(terms);
    return base;
  }

  // The name of the company whose books these are: --company, or the books' own setting of it.
  std::string CompanyName(Worker& worker, Connection& connection) {
    if (!options_.company.empty()) return options_.company;
    for (const char* setting : {"公司名称", "单位名称"}) {
      const std::optional<std::string> value = worker.dev().GetBooksSetting(connection, setting);
      if (value && !value->empty()) return *value;
    }
    return {};
  }

  const ServeOptions& options_;
  std::ostream& log_;
  std::mutex log_mutex_;
  std::vector<RouteEntry> routes_;
};

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress address;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') != colon) {
      return std::nullopt;  // an IPv6 address goes in brackets
    }
    address.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
  }
  if (address.host.empty()) return std::nullopt;
  address.port = 8080;
  if (!port_text.empty() || text.ends_with(':')) {
    const std::optional<int64_t> port = WholeNumberText(port_text);
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    address.port = static_cast<int>(*port);
  }
  return address;
}

std::string DefaultTemplatesDir() { return TALLYWEAVE_EXAMPLES_DIR; }

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

bool SameToken(std::string_view given, std::string_view expected) {
  // Every byte of the longer one is looked at, whatever the first difference.
  const size_t n = std::max(given.size(), expected.size());
  unsigned char differ = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    differ |= static_cast<unsigned char>(a ^ b);
  }
  return differ == 0 && !expected.empty();
}

std::string CheckServeSafety(const ServeOptions& options) {
  if (options.token.empty() && !IsLoopbackHost(options.host)) {
    return fmt::format(
        "--listen {}: without --token or --token-file only a loopback address (127.0.0.1, ::1, "
        "localhost) is served, since anyone who can reach the address could read the books",
        options.host);
  }
  return {};
}

int RunServe(const ServeOptions& options, std::ostream& out, std::ostream& log) {
  if (options.group.empty()) {
    CaughtError error;
    if (!Connection::Open(options.books.connection_string, &error)) {
      log << "tallyweave: cannot open the books: " << EscapeControls(error.Description) << '\n';
      return 1;
    }
  }
  for (const GroupBook& book : options.group) {
    CaughtError error;
    if (!Connection::Open(book.connection_string, &error)) {
      log << "tallyweave: cannot open the books of " << EscapeControls(book.name) << ": "
          << EscapeControls(error.Description) << '\n';
      return 1;
    }
  }
  // SIGINT and SIGTERM are taken by one thread of ours, which stops the server; every thread
  // started after this keeps them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Routes routes(options, log);
  http::Limits limits;
  limits.workers = std::max<size_t>(options.workers, 1);
  limits.max_body = options.max_body;
  limits.max_wait = options.max_wait;
  limits.io_timeout = options.io_timeout;
  limits.max_connections_per_client = std::max<size_t>(options.max_connections_per_client, 1);
  http::Server server(limits, routes.Handlers());
  std::string error;
  if (!server.Listen(options.host, options.port, &error)) {
    log << fmt::format("tallyweave: cannot listen on {}:{}: {}\n", EscapeControls(options.host),
                       options.port, error);
    return 1;
  }
  const std::string shown_host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  out << fmt::format("listening on http://{}:{}/\n", shown_host, server.port()) << std::flush;

  std::atomic<bool> done{false};
  std::thread signal_thread([&] {
    const timespec wait{0, 200'000'000};
    while (!done.load()) {
      // The requests read before the signal are answered; those after it are told that the
      // server is stopping; kept-alive connections are closed.
      if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) server.Stop();
    }
  });
  const bool ended = server.Run();
  done = true;
  signal_thread.join();
  if (!ended) {
    // A request's evaluation cannot be interrupted; the process ends without waiting for it.
    routes.Log("tallyweave: stopped with a request still being evaluated");
    out << std::flush;
    std::_Exit(0);
  }
  return 0;
}

}  // namespace tallyweave::tool
