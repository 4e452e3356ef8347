// `tallyweave serve`: the HTTP server (serve.h).
#include <iostream>

#include <fmt/format.h>

#include "command.h"
#include "serve.h"
#include "template/files.h"

namespace tallyweave::tool {
namespace {

// Turns the command line into a ServeOptions and hands it to RunServe. Add binds some flags
// straight to options_, and others to members that Run has to parse, compare or convert before
// they can be copied there. Run needs the parse to be over, settles the token, lists a group's
// books, checks the finished options and then serves until RunServe returns. Contradictory or
// unusable arguments throw UsageError, while an unreadable token file or a group that cannot be
// made returns kFailed.
class ServeCommand final : public Subcommand {
 public:
  void Add(CLI::App& parent) override {
    // CLI11 keeps references to the bound members and writes to them during the parse, so this
    // object must outlive the parse and stay where it is.
    CLI::App* app = parent.add_subcommand(
        "serve",
        "Serve the figures over HTTP (POST /api/batch, GET /api/value, /api/lines, "
        "/api/templates, /api/fill, /api/trial-balance, /api/books, /api/health) and a page of "
        "filled reports and the trial balance at /. Without a "
        "token only a loopback address is served; plain HTTP, so anything else belongs behind "
        "a TLS-terminating proxy. SIGINT or SIGTERM finishes the requests in flight and exits 0");
    books_.Add(app);
    app->add_option("--group-jobs", options_.group_jobs,
                    "With a group's books: how many of them one request reads at once (0: all)")
        ->capture_default_str()
        ->check(CLI::Range(0, 64));
    app->add_option("--listen", listen_, "HOST:PORT to listen on ([IPV6]:PORT; port 0: a free one)")
        ->capture_default_str();
    app->add_option("--token", token_,
                    "Every /api/ request must carry Authorization: Bearer TOKEN (visible to other "
                    "users in the process list: prefer --token-file)");
    app->add_option("--token-file", token_file_, "Read the token from the first line of FILE");
    app->add_option("--templates", options_.templates_dir,
                    "The folder of templates (CSV, xlsx, xlsm) offered by name (default: the "
                    "shipped examples)");
    app->add_option("--cors", options_.cors_origin,
                    "Allow this origin (https://host:port) to call the API from its pages");
    app->add_option("--workers", options_.workers,
                    "Requests answered at once, each worker with a connection of its own")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
    // The shift is done in size_t because 1 << 32 does not fit an int; the upper bound is
    // 4294967296 bytes, 4 GiB.
    app->add_option("--max-body", options_.max_body, "Largest request body in bytes (413 beyond)")
        ->capture_default_str()
        ->check(CLI::Range(size_t{1}, size_t{1} << 32));
    app->add_option("--max-batch", options_.max_batch, "Most requests in one POST /api/batch")
        ->capture_default_str()
        ->check(CLI::Range(size_t{1}, size_t{1} << 24));
    app->add_option("--max-wait", max_wait_ms_,
                    "Milliseconds a connection may wait for a worker before it is answered 503")
        ->capture_default_str();
    app->add_option("--io-timeout", io_timeout_s_,
                    "Seconds to read a whole request (line, headers and body), or to write an "
                    "answer or a piece of a streamed one, before the connection is closed")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    app->add_option("--max-connections-per-client", options_.max_connections_per_client,
                    "Connections one client address may hold at once (503 beyond)")
        ->capture_default_str()
        ->check(CLI::Range(size_t{1}, size_t{1} << 16));
    app->add_option("--allow-host", options_.allowed_hosts,
                    "A Host name to answer besides the address listened on and localhost (the name "
                    "a proxy or the clients use); repeatable. Other names are refused (421), so a "
                    "page whose name was rebound to this address cannot read the books");
    app->add_option("--company", options_.company,
                    "The company (编制单位) a report's heading names on the page (default: the "
                    "books' setting 公司名称 or 单位名称, when they have one)");
    AddRetries(app, &options_.retries, "the request is answered 503 naming the cause");
    // The handler ignores the count it is given, so repeating the flag changes nothing.
    app->add_flag_function(
        "--no-cache", [this](int64_t) { options_.reuse_reports = false; },
        "Read the books afresh for every report (by default a worker answers a report again "
        "from its last evaluation of the same requests where the books are proven unchanged)");
    // CLI11 runs this only when the subcommand was given on the command line.
    app->callback([this] { chosen = true; });
  }

  int Run() override {
    const std::optional<ListenAddress> address = ParseListenAddress(listen_);
    if (!address) throw UsageError{fmt::format("--listen takes HOST:PORT, not \"{}\"", listen_)};
    // This must come before the file is read: the file's token is stored in token_ too and would
    // then look like a second source.
    if (!token_.empty() && !token_file_.empty()) {
      throw UsageError{"--token and --token-file name the same thing; give one"};
    }
    if (!token_file_.empty()) {
      std::string content;
      if (!templates::ReadWholeFile(token_file_, &content)) {
        Complain(fmt::format("cannot read the token file {}", token_file_));
        return kFailed;
      }
      // Without a line end find_first_of gives npos and the whole content is kept; "abc\r\nnote"
      // gives "abc". Spaces are not trimmed.
      token_ = content.substr(0, content.find_first_of("\r\n"));
      // Also catches a file whose first line is blank. An empty token would otherwise mean that no
      // token is asked for.
      if (token_.empty()) throw UsageError{fmt::format("the token file {} is empty", token_file_)};
    }
    options_.books = books_.Fill();
    if (books_.IsGroup()) {
      // This group lives only to the end of the block and serves to list its books; the workers
      // make groups of their own from the list. The loop appends, so a second Run on the same
      // object would list every book twice.
      const std::unique_ptr<templates::Group> group = books_.MakeGroup(0, false);
      if (!group) return kFailed;
      for (size_t i = 0; i < group->size(); ++i) options_.group.push_back(group->book(i));
    }
    options_.host = address->host;
    options_.port = address->port;
    options_.token = token_;
    if (options_.templates_dir.empty()) options_.templates_dir = DefaultTemplatesDir();
    options_.max_wait = std::chrono::milliseconds(max_wait_ms_);
    options_.io_timeout = std::chrono::seconds(io_timeout_s_);
    const std::string unsafe = CheckServeSafety(options_);
    if (!unsafe.empty()) throw UsageError{unsafe};
    return RunServe(options_, std::cout, std::cerr);
  }

 private:
  BooksOptions books_;
  std::string listen_ = "127.0.0.1:8080";
  std::string token_;
  std::string token_file_;
  ServeOptions options_;
  // Run overwrites max_wait and io_timeout with these two, so changing the defaults in
  // ServeOptions alone has no effect on this command.
  size_t max_wait_ms_ = 10000;
  size_t io_timeout_s_ = 10;
};

}  // namespace

std::unique_ptr<Subcommand> MakeServeCommand() { return std::make_unique<ServeCommand>(); }

}  // namespace tallyweave::tool
