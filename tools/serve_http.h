// The HTTP transport of `tallyweave serve`: one thread of I/O that accepts connections and reads
// each request whole, and a pool of worker threads that are handed only whole requests.
//
// What a client can hold and for how long is bounded here, whatever it does:
// - reading a request (request line, headers and body) takes at most `io_timeout` as a whole, so
//   a client that sends a byte now and then is cut off; the connection is closed;
// - a connection that has not sent a whole request holds no worker, only its place in the I/O
//   thread (a socket and a buffer);
// - a whole request that cannot get a worker within `max_wait` is answered 503 then, by the I/O
//   thread, whatever the workers are doing;
// - each address may hold `max_connections_per_client` connections at once; more are answered 503
//   and closed;
// - writing a whole answer takes at most `io_timeout`; a streamed answer must be taken by the
//   client a piece (64 KiB) at a time within `io_timeout` each;
// - Stop() lets the requests already read be answered, answers those read after it 503, and ends
//   Run() within 30 s.
//
// Thread-safety: Listen and Run are called from one thread; Stop from any thread (a signal
// thread). The handlers are called as their comments say; Request and Response belong to the
// call they are given to.
#ifndef TALLYWEAVE_TOOLS_SERVE_HTTP_H_
#define TALLYWEAVE_TOOLS_SERVE_HTTP_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyweave::tool::http {

using Params = std::multimap<std::string, std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as it was read: the path percent-decoded, the query as parameters.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded, without the query
  Params params;       // the query's, decoded ("+" as a blank)
  Headers headers;     // as sent, in order
  std::string body;
  std::string remote_address;  // the client's IP address, as text
  unsigned version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1

  bool has_header(std::string_view name) const;
  // The first value of header `name` (letter case aside), or empty.
  std::string get_header_value(std::string_view name) const;
  bool has_param(std::string_view key) const;
  // The first value of parameter `key`, or empty.
  std::string get_param_value(std::string_view key) const;
};

// The body of an answer written while it is made, on the worker thread that makes it (see
// Response::set_stream). The text is sent in pieces of about 64 KiB; the status line and headers
// go out with the first piece, so an answer that ends before the first piece is full is sent
// whole, and Replace can still change it.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Adds text to the body; false once the client is gone or did not take a piece in time.
  virtual bool Write(std::string_view text) = 0;
  // Whether the status line has gone out.
  virtual bool started() const = 0;
  // While nothing has gone out: the answer becomes `status` with `body` of `content_type` and
  // `headers`, sent whole, and whatever was written is dropped.
  virtual void Replace(int status, std::string body, std::string content_type,
                       Headers headers = {}) = 0;
  // Ends the body as incomplete: what was written goes out, then the connection is closed without
  // the end of the chunked body, so a client sees a transfer that broke off.
  virtual void Break() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type;
  // Written after the handler returns, on its worker thread; empty for a whole body.
  std::function<void(BodyStream&)> stream;

  // Sets header `name`, replacing one of the same name.
  void set_header(std::string name, std::string value);
  std::string get_header_value(std::string_view name) const;
  void set_content(std::string text, std::string type);
  void set_stream(std::string type, std::function<void(BodyStream&)> write);
};

struct Limits {
  size_t workers = 8;
  size_t max_body = size_t{8} << 20;
  std::chrono::milliseconds max_wait{10000};
  std::chrono::seconds io_timeout{10};
  size_t max_connections_per_client = 16;
  std::chrono::seconds keep_alive{2};  // idle between the requests of a kept-alive connection
  size_t keep_alive_requests = 100;    // requests of one connection
};

struct Handlers {
  // On the I/O thread, once a request's headers are read (its body not yet): true when `res` is
  // the whole answer (a refusal, which needs no worker and no body); else `res` keeps the
  // headers set here for the worker's answer.
  std::function<bool(const Request& req, Response& res)> admit;
  // On a worker thread, with the body read: the answer.
  std::function<void(const Request& req, Response& res)> handle;
  // Fills `res` as the error `status`, with `message` or, when empty, the status's own text.
  std::function<void(Response& res, int status, std::string_view message)> error;
  // After each answer: the request (null for a connection refused before one), its status, and
  // how long a worker took with it (0 when none did).
  std::function<void(const Request* req, int status, std::chrono::milliseconds worked)> log;
  // Runs on each worker thread: sets up what its requests need, calls `work`, which returns when
  // the server stops, and tears it down.
  std::function<void(const std::function<void()>& work)> worker_main;
  // Sent with every answer.
  Headers default_headers;
};

class Server {
 public:
  Server(const Limits& limits, Handlers handlers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host`:`port` (0: a free port) and listens; false with the reason in `*error` (the
  // address already in use among them: no other socket may share it).
  bool Listen(const std::string& host, int port, std::string* error);
  // The port listened on.
  int port() const;
  // Serves until Stop() has drained; then returns true. False when a worker was still evaluating
  // a request 28 s after Stop (nothing can interrupt an evaluation): the caller ends the process
  // at once, without destroying the server.
  bool Run();
  // Begins to stop (from any thread; once stopping, a second call does nothing).
  void Stop();

  struct State;  // the transport's own

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tallyweave::tool::http

#endif  // TALLYWEAVE_TOOLS_SERVE_HTTP_H_
