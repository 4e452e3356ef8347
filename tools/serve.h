// `tallyweave serve`: the books' figures over HTTP, and a page of filled reports built into the
// binary.
//
// The server answers the same requests as `batch` and fills the same templates as `fill`, through
// the same code, on a bounded pool of worker threads that are handed only whole requests (the
// transport, serve_http.h, reads them). Each worker is a host of its own: it opens its own
// connection and makes its own Dev and thread context on its first request, as the library's
// objects belong to the thread that made them, and keeps them for the requests after, as long as
// the books' file at the path is the one it opened. Between requests nothing is kept but those
// open books, so several servers can answer for the same books behind a load balancer.
//
// Safe by default: the books and the templates are the server's (a client names a template from
// the list, never a path or a connection string); without a token only a loopback address is
// served; with one, every /api/ request needs it; only a Host that names this server is
// answered; the body, the batch, the time to read a request, the connections of one address and
// the waiting time have limits; the page is served with a content security policy of its own
// origin only.
#ifndef TALLYWEAVE_TOOLS_SERVE_H_
#define TALLYWEAVE_TOOLS_SERVE_H_

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "template/fill.h"
#include "template/group.h"

namespace tallyweave::tool {

struct ServeOptions {
  templates::FillBooks books;  // what every worker opens and gives to Create
  // A group's books instead (books.connection_string is then unused; its year, wildcard and
  // delimiter are every book's): each worker reads them as a group of its own, `group_jobs` of
  // them at once (0: all), and a request's "Books" chooses among them.
  std::vector<templates::GroupBook> group;
  size_t group_jobs = 0;
  std::string host = "127.0.0.1";             // the address listened on
  int port = 8080;                            // 0: a free port, named on the first line
  std::string token;                          // empty: no token asked for (loopback only)
  std::string templates_dir;                  // the templates offered by name
  std::string cors_origin;                    // empty: no cross-origin answers
  size_t workers = 8;                         // requests answered at once
  size_t max_body = size_t{8} << 20;          // bytes of a request body
  size_t max_batch = 10000;                   // requests of one /api/batch call
  std::chrono::milliseconds max_wait{10000};  // in the queue before a 503
  std::chrono::seconds io_timeout{10};        // reading a request, writing an answer
  size_t max_connections_per_client = 16;     // connections of one address at once
  std::vector<std::string> allowed_hosts;     // Host names answered beside the address
  int retries = 1;            // a whole report whose connection was lost, asked again (then 503)
  std::string company;        // the company a report's heading names; empty: the books' own setting
  bool reuse_reports = true;  // a report on unchanged books answered again from memory
};

// HOST:PORT, [IPV6]:PORT or HOST (port 8080) as --listen takes it; nothing when it is not one.
struct ListenAddress {
  std::string host;
  int port = 0;
};
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// Whether `host` names the loopback interface only: localhost, 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);

// Whether two tokens are equal, in a time that does not depend on where they differ.
bool SameToken(std::string_view given, std::string_view expected);

// The templates offered when --templates is not given: the shipped examples.
std::string DefaultTemplatesDir();

// Why serving `options` would be unsafe (a non-loopback address without a token), or empty.
std::string CheckServeSafety(const ServeOptions& options);

// Serves until SIGINT or SIGTERM, then finishes the requests in flight. Writes
// "listening on http://HOST:PORT/" on `out` once it listens, and one access line per request on
// `log`. Returns the exit status: 0 after a signal, 1 when the books cannot be opened or the
// address cannot be bound (with a message on `log`).
int RunServe(const ServeOptions& options, std::ostream& out, std::ostream& log);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_SERVE_H_
