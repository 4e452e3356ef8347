// The HTTP server: a pool of workers, each a host with its own books, and the routes over them.
#include "serve.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "batch.h"
#include "serve_lines.h"
#include "serve_page.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "tallyweave/hooks.h"
#include "tallyweave/report_data_type.h"
#include "tallyweave/report_line.h"
#include "template/files.h"
#include "template/fill.h"
#include "template/lines_writers.h"
#include "template/report_retry.h"
#include "template/report_writers.h"
#include "template/request_fields.h"
#include "template/template.h"
#include "template/terminal_text.h"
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
void SendError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(JsonText(Json{{"error", std::string(message)}}) + "\n", kJsonType);
}

// The error text of a status that the HTTP library sets itself (a body over the limit, a header
// too long, a route that is not there).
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
    case 503:
      return "the server is busy; try again";
    default:
      return status >= 500 ? "internal error" : "the request cannot be answered";
  }
}

// ---- workers --------------------------------------------------------------------------------

// One worker thread's host: its own connection, Dev and thread context, opened on its first
// request and kept for the requests after. Belongs to its thread; nothing else touches it.
class Worker {
 public:
  explicit Worker(const FillBooks& books, std::function<void(const std::string&)> warn)
      : books_(books), hooks_(MakeHooks(std::move(warn))) {}

  // The open books, opened (and the thread's context made) when they are not; nullptr with the
  // reason in `*error` when they cannot be opened.
  Connection* Books(std::string* error) {
    if (connection_ && connection_->IsOpen()) return connection_.get();
    CaughtError caught;
    connection_ = Connection::Open(books_.connection_string, &caught);
    if (!connection_) {
      *error = caught.Description;
      return nullptr;
    }
    dev_.Create(Variant(int32_t{books_.year}), Variant(books_.connection_string),
                Variant(books_.connection_string), books_.like, books_.brackets);
    return connection_.get();
  }

  Dev& dev() { return dev_; }

  // A whole-report call on `connection`, asked again after a pause on a fresh connection, as
  // often as `retries` says, when the connection was lost under it (GetReportRetrying). `*lost`
  // is the error that failed the last attempt (Number 0 when it answered): the caller answers
  // 503 with it.
  std::vector<ReportAnswer> Report(Connection& connection,
                                   const std::vector<ReportRequest>& requests, int retries,
                                   CaughtError* lost) {
    return GetReportRetrying(dev_, connection, requests, {}, Retry(retries), lost);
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

  // When the current request began (for the access line), and whether the connection it came on
  // waited in the queue longer than the limit (then its first request gets a 503).
  Clock::time_point started;
  bool waited_too_long = false;
  // The connection came after the server began to stop: it is told so (503).
  bool after_drain = false;

 private:
  // Warnings shown outside a whole-report call (Create's) go to the server's log.
  static PlatformHooks MakeHooks(std::function<void(const std::string&)> warn) {
    PlatformHooks hooks = ThreadHooks();
    hooks.message_box = std::move(warn);
    return hooks;
  }

  const FillBooks& books_;
  ScopedHooks hooks_;  // installed for the worker thread's lifetime
  Dev dev_;
  std::unique_ptr<Connection> connection_;
};

// The worker of the calling thread: set by the pool for each of its threads, null elsewhere. The
// HTTP library calls the routes on the thread that took the connection, without a way to hand
// them anything of the thread's own, so the pool leaves it here.
thread_local Worker* current_worker = nullptr;

// The HTTP library's task queue: a fixed number of threads, each with its Worker, taking the
// accepted connections in order. A connection that waited longer than `max_wait` is answered
// 503 on its first request, without touching the books, so a flood of clients is told to come
// back instead of piling up. shutdown() lets the queued connections be answered, then joins.
class WorkerPool final : public httplib::TaskQueue {
 public:
  WorkerPool(size_t count, const FillBooks& books, std::chrono::milliseconds max_wait,
             std::function<void(const std::string&)> warn)
      : max_wait_(max_wait) {
    threads_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, &books, warn] { Run(books, warn); });
    }
  }
  ~WorkerPool() override { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> fn) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({std::move(fn), Clock::now()});
    }
    ready_.notify_one();
  }

  // From now on a connection queued is answered 503 (see Worker::after_drain).
  void BeginDrain() {
    const std::lock_guard<std::mutex> lock(mutex_);
    drain_started_ = Clock::now();
  }

  // Connections queued or being answered.
  size_t Pending() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size() + busy_;
  }

  void shutdown() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Job {
    std::function<void()> fn;
    Clock::time_point queued;
  };

  void Run(const FillBooks& books, const std::function<void(const std::string&)>& warn) {
    Worker worker(books, warn);
    current_worker = &worker;
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) break;  // stopping, and nothing left to answer
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
        worker.after_drain = drain_started_ && job.queued >= *drain_started_;
      }
      worker.waited_too_long = Clock::now() - job.queued > max_wait_;
      worker.started = Clock::now();
      job.fn();
      const std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
    }
    current_worker = nullptr;
  }

  const std::chrono::milliseconds max_wait_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  size_t busy_ = 0;
  std::optional<Clock::time_point> drain_started_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The server, with its listening socket's backlog raised: the HTTP library listens with a
// backlog of five, which drops connections when many clients come at once.
class Server final : public httplib::Server {
 public:
  void RaiseBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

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
std::optional<ReportRequest> RequestFromQuery(const httplib::Params& params,
                                              std::initializer_list<std::string_view> extra,
                                              std::string* error) {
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
  return ParseBatchRequest(JsonText(object), error);
}

// A request as a batch line names it, with only what differs from the defaults beside Sid, rdt
// and the months: what the page asks /api/lines and /api/batch with for a cell.
Json RequestJson(ReportRequest request) {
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

// One answer of a whole-report call as `batch` writes it.
std::string AnswerText(const ReportAnswer& answer, const Json* lines = nullptr) {
  ReportRequest after;
  after.Sid = answer.Sid;
  after.YY = answer.YY;
  after.M1 = answer.M1;
  after.M2 = answer.M2;
  return FormatBatchResult(after, answer.value, answer.warnings, lines);
}

// ---- templates ------------------------------------------------------------------------------

// A template filled: the template, what the fill found, and the grid that the csv, json and page
// forms show (a workbook's first worksheet).
struct FilledReport {
  std::unique_ptr<Template> tmpl;
  FilledTemplate filled;
  std::optional<FilledGrid> grid;
  std::string failed;  // the failed cells' names ("3 figures failed: ..."), or empty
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

// ---- the server -----------------------------------------------------------------------------

class Routes {
 public:
  Routes(const ServeOptions& options, std::ostream& log) : options_(options), log_(log) {}

  // Writes one line on the server's log, whole, whatever thread writes.
  void Log(const std::string& line) {
    const std::lock_guard<std::mutex> lock(log_mutex_);
    log_ << line << '\n' << std::flush;
  }

  void Install(httplib::Server& server) {
    server.set_default_headers({{"Content-Security-Policy", "default-src 'self'"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"}});
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Admit(req, res); });
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request&, httplib::Response& res) {
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          SendError(res, res.status, StatusError(res.status, options_));
          return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
          std::string what = "unknown exception";
          try {
            if (ep) std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          Log(EscapeControls(fmt::format("error in {} {}: {}", req.method, req.path, what)));
          SendError(res, 500, "internal error");
        });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      const Worker* worker = current_worker;
      const auto elapsed = worker ? Clock::now() - worker->started : Clock::duration();
      // The path only: the query may hold filters from the books, never worth a log line.
      Log(EscapeControls(fmt::format(
          "{} {} {} {}ms", req.method.empty() ? "-" : req.method, req.path.empty() ? "-" : req.path,
          res.status, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())));
    });

    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kPageHtml), "text/html; charset=utf-8");
    });
    server.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kPageScript), "text/javascript; charset=utf-8");
    });
    server.Get("/app.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kPageStyle), "text/css; charset=utf-8");
    });
    server.Get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
      OnWorker(res, [&](Worker&, Connection& connection) {
        res.set_content(
            JsonText(Json{{"status", "ok"}, {"driver", std::string(connection.driver_name())}}) +
                "\n",
            kJsonType);
      });
    });
    server.Get("/api/templates", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(JsonText(Json{{"templates", ListTemplates(options_.templates_dir)}}) + "\n",
                      kJsonType);
    });
    server.Get("/api/value",
               [this](const httplib::Request& req, httplib::Response& res) { Value(req, res); });
    server.Post("/api/batch",
                [this](const httplib::Request& req, httplib::Response& res) { Batch(req, res); });
    server.Get("/api/fill",
               [this](const httplib::Request& req, httplib::Response& res) { Fill(req, res); });
    server.Get("/api/lines", [this](const httplib::Request& req, httplib::Response& res) {
      std::string error;
      std::optional<ReportRequest> request = RequestFromQuery(req.params, {"format"}, &error);
      if (!request) return SendError(res, 400, error);
      const std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
      if (format != "json" && format != "csv") {
        return SendError(res, 400, "format is json or csv");
      }
      OnWorker(res, [&](Worker& worker, Connection& connection) {
        ServeLines(worker.dev(), connection, *request, format == "csv", res);
      });
    });
    if (!options_.cors_origin.empty()) {
      server.Options(R"(/api/.*)",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    }
  }

 private:
  // Before any route: the waiting limit, the token, and the cross-origin headers.
  httplib::Server::HandlerResponse Admit(const httplib::Request& req, httplib::Response& res) {
    Worker* worker = current_worker;
    if (worker != nullptr) {
      worker->started = Clock::now();
      if (worker->after_drain) {
        res.set_header("Connection", "close");
        SendError(res, 503, "the server is stopping");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (draining_.load()) res.set_header("Connection", "close");
      if (worker->waited_too_long) {
        worker->waited_too_long = false;  // later requests on the connection did not wait
        res.set_header("Retry-After", "1");
        SendError(res, 503, StatusError(503, options_));
        return httplib::Server::HandlerResponse::Handled;
      }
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
    if (api && !options_.token.empty() && req.method != "OPTIONS") {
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
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // The answer to a whole report that failed because the connection to the books was lost, also
  // when asked again: 503, naming the cause, with a hint to come back in a second.
  void SendLost(httplib::Response& res, const CaughtError& lost) {
    Log(EscapeControls(lost.Description));
    res.set_header("Retry-After", "1");
    SendError(res, 503, lost.Description);
  }

  // Runs `answer` with the calling worker's open books; 500 when they cannot be opened.
  template <typename Answer>
  void OnWorker(httplib::Response& res, Answer&& answer) {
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

  void Value(const httplib::Request& req, httplib::Response& res) {
    std::string error;
    std::optional<ReportRequest> request = RequestFromQuery(req.params, {}, &error);
    if (!request) return SendError(res, 400, error);
    OnWorker(res, [&](Worker& worker, Connection& connection) {
      CaughtError lost;
      const std::vector<ReportAnswer> answers =
          worker.Report(connection, {*request}, options_.retries, &lost);
      if (lost.Number != 0) return SendLost(res, lost);
      res.set_content(AnswerText(answers.front()) + "\n", kJsonType);
    });
  }

  // A JSON array of batch lines, answered as one whole-report call from one snapshot. A body
  // that is not such an array, or any request in it that is not a valid one, is refused whole
  // (400, naming the request), since a report is asked for at once.
  void Batch(const httplib::Request& req, httplib::Response& res) {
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
    requests.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
      std::string error;
      bool lines = false;
      std::optional<ReportRequest> request = ParseBatchRequest(JsonText(body[i]), &error, &lines);
      if (!request) return SendError(res, 400, fmt::format("request {}: {}", i + 1, error));
      requests.push_back(std::move(*request));
      with_lines.push_back(lines);
    }
    OnWorker(res, [&](Worker& worker, Connection& connection) {
      // The lines asked for are walked after the whole-report call, inside the same snapshot,
      // so they add up to the figures answered; their warnings are the answers' already.
      const SnapshotScope snapshot(connection);
      CaughtError lost;
      const std::vector<ReportAnswer> answers =
          worker.Report(connection, requests, options_.retries, &lost);
      if (lost.Number != 0) return SendLost(res, lost);
      std::string text = "[";
      for (size_t i = 0; i < answers.size(); ++i) {
        if (i) text += ",\n";
        if (!with_lines[i]) {
          text += AnswerText(answers[i]);
          continue;
        }
        Json lines = Json::array();
        {
          PlatformHooks quiet = ThreadHooks();
          quiet.message_box = [](const std::string&) {};
          const ScopedHooks silenced(std::move(quiet));
          ReportRequest walk = requests[i];
          walk.dCN = &connection;
          worker.dev().GetLines(walk, [&lines](const ReportLine& line) {
            lines.push_back(LineJson(line));
            return true;
          });
        }
        text += AnswerText(answers[i], &lines);
      }
      text += "]\n";
      res.set_content(std::move(text), kJsonType);
    });
  }

  // Reads and fills the template `name` (from the list only) for `months`; false with the
  // error already answered.
  bool FillTemplate(const std::string& name, const FillDefaults& months, Worker& worker,
                    Connection& connection, httplib::Response& res, FilledReport* out) {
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
    out->filled = templates::FillTemplate(*out->tmpl, worker.dev(), connection, fill);
    if (out->filled.outcome == FilledTemplate::Outcome::kConnectionLost) {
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

  void Fill(const httplib::Request& req, httplib::Response& res) {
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
    OnWorker(res, [&](Worker& worker, Connection& connection) {
      FilledReport report;
      if (!FillTemplate(name, months, worker, connection, res, &report)) return;
      const FilledGrid& grid = *report.grid;
      res.set_header("X-Tallyweave-Failed-Figures",
                     std::to_string(report.filled.FailedCells().size()));
      if (detail) return res.set_content(DetailJson(name, report) + "\n", kJsonType);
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
        res.set_header("Content-Disposition", AttachmentName(stem + ".csv"));
        return res.set_content(FormatCsvReport(grid), "text/csv; charset=utf-8");
      }
      res.set_content(FormatJsonReport(grid), kJsonType);
    });
  }

  // The page's form of a filled report: rows of cells, each a text or, for a figure,
  // {"value": "<four decimals>"} with "request" (the batch line of a cell that is one figure
  // call, for its lines and its months) and "failed"; then the failed cells and the warnings.
  static std::string DetailJson(const std::string& name, const FilledReport& report) {
    const FilledGrid& grid = *report.grid;
    // A CSV cell is a formula cell of the template; a workbook's printed cells are not traced.
    const bool traced = report.tmpl->kind() == Template::Kind::kCsv;
    const TemplateFormulas& formulas = report.tmpl->formulas();
    Json rows = Json::array();
    for (size_t r = 0; r < grid.rows(); ++r) {
      Json row = Json::array();
      for (size_t c = 0; c < grid.columns(r); ++c) {
        const FilledCell cell = grid.cell(r, c);
        const std::optional<size_t> figure = grid.FigureAt(r, c);
        if (!cell.figure || !figure) {
          row.push_back(std::string(cell.text));
          continue;
        }
        Json out;
        out["value"] = cell.figure->ToString();
        if (traced) {
          if (const std::optional<size_t> request = formulas.request(*figure)) {
            out["request"] = RequestJson(report.filled.requests[*request]);
          }
          if (report.filled.values[*figure].failed) out["failed"] = true;
        }
        row.push_back(std::move(out));
      }
      rows.push_back(std::move(row));
    }
    Json out;
    out["template"] = name;
    out["rows"] = std::move(rows);
    out["failed"] = report.failed;
    out["warnings"] = report.filled.Warnings();
    return JsonText(out);
  }

  const ServeOptions& options_;
  std::ostream& log_;
  std::mutex log_mutex_;

 public:
  // Set when the server begins to stop.
  std::atomic<bool> draining_{false};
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
  // How long a stop waits for the requests in flight and the connections already taken.
  constexpr auto kDrainLimit = std::chrono::seconds(30);
  {
    CaughtError error;
    if (!Connection::Open(options.books.connection_string, &error)) {
      log << "tallyweave: cannot open the books: " << EscapeControls(error.Description) << '\n';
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
  Server server;
  routes.Install(server);
  server.set_payload_max_length(options.max_body);
  server.set_read_timeout(options.io_timeout);
  server.set_write_timeout(options.io_timeout);
  server.set_keep_alive_timeout(2);
  server.set_keep_alive_max_count(100);
  // The HTTP library owns the task queue it asks for and deletes it after its shutdown, which
  // comes after server.stop(): until then `pool` is valid.
  std::atomic<WorkerPool*> pool{nullptr};
  server.new_task_queue = [&options, &routes, &pool]() -> httplib::TaskQueue* {
    auto made =
        std::make_unique<WorkerPool>(std::max<size_t>(options.workers, 1), options.books,
                                     options.max_wait, [&routes](const std::string& message) {
                                       routes.Log(EscapeControls("warning: " + message));
                                     });
    pool = made.get();
    return made.release();
  };

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
  } else if (!server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    log << fmt::format("tallyweave: cannot listen on {}:{}\n", EscapeControls(options.host),
                       options.port);
    return 1;
  }
  server.RaiseBacklog();
  const std::string shown_host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  out << fmt::format("listening on http://{}:{}/\n", shown_host, port) << std::flush;

  std::atomic<bool> done{false};
  std::thread signal_thread([&] {
    const timespec wait{0, 200'000'000};
    while (!done.load()) {
      if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) {
        // The connections taken before the signal are answered; those after it are told that
        // the server is stopping; kept-alive ones are closed after their next answer. After
        // kDrainLimit whatever is left is cut off.
        routes.draining_ = true;
        WorkerPool* workers = pool.load();
        if (workers != nullptr) {
          workers->BeginDrain();
          const auto give_up = Clock::now() + kDrainLimit;
          while (workers->Pending() > 0 && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }
        server.stop();
        return;
      }
    }
  });
  const bool served = server.listen_after_bind();
  done = true;
  signal_thread.join();
  return served ? 0 : 1;
}

}  // namespace tallyweave::tool
