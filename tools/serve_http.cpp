// The transport of `tallyweave serve` on Boost.Asio and Boost.Beast: the I/O thread reads
// requests whole under one deadline each and hands them to the worker pool; the answers go back
// through the I/O thread.
//
// Everything on a connection happens on the I/O thread: reading, the deadlines, writing whole
// answers and the pieces of streamed ones, which a worker posts there and waits for. A worker
// never touches a socket, so a slow client costs a worker only while it holds up a streamed
// answer, and then for at most --io-timeout a piece.
#include "serve_http.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tallyweave::tool::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kPieceBytes = 64 * 1024;     // a piece of a streamed answer
constexpr size_t kRequestLineLimit = 8192;    // 414 beyond
constexpr size_t kHeaderLineLimit = 8192;     // each header line; 400 beyond
constexpr uint32_t kHeaderLimit = 64 * 1024;  // the request line and headers together
constexpr auto kLinger = 1s;                  // reading what a client still sends after the end
constexpr auto kDrainLimit = 20s;             // answering what was read before Stop
constexpr auto kStopLimit = 28s;              // then the workers: Run returns by then
constexpr auto kAcceptPause = 100ms;          // after accept fails (out of descriptors)

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded text (a "%" not followed by two hex digits stays as it is).
std::string Decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_blank && c == '+' ? ' ' : c);
  }
  return out;
}

Params ParseQuery(std::string_view query) {
  Params params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    params.emplace(Decode(pair.substr(0, eq), true), eq == std::string_view::npos
                                                         ? std::string()
                                                         : Decode(pair.substr(eq + 1), true));
  }
  return params;
}

}  // namespace

bool Request::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const auto& header) { return SameName(header.first, name); });
}

std::string Request::get_header_value(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

bool Request::has_param(std::string_view key) const { return params.count(std::string(key)) > 0; }

std::string Request::get_param_value(std::string_view key) const {
  const auto found = params.find(std::string(key));
  return found == params.end() ? std::string() : found->second;
}

void Response::set_header(std::string name, std::string value) {
  for (auto& header : headers) {
    if (SameName(header.first, name)) {
      header.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::get_header_value(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

void Response::set_content(std::string text, std::string type) {
  body = std::move(text);
  content_type = std::move(type);
  stream = nullptr;
}

void Response::set_stream(std::string type, std::function<void(BodyStream&)> write) {
  body.clear();
  content_type = std::move(type);
  stream = std::move(write);
}

namespace {

class Session;

// One request on its way to its answer. Alive from the moment the request is read whole (or
// refused) until its answer is written: the server counts them to know when a stop has drained.
struct Exchange {
  enum : int { kQueued, kTaken, kExpired };

  Exchange(std::shared_ptr<Server::State> owner, std::shared_ptr<Session> by);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // From now on the server waits for its answer before it ends.
  void Hold();

  std::shared_ptr<Server::State> server;
  std::shared_ptr<Session> session;
  bool held = false;
  Request request;
  bool has_request = false;  // false for a connection refused before it sent one
  bool keep_alive = false;   // whether the client would keep the connection
  Response response;
  std::atomic<int> state{kQueued};
  std::optional<asio::steady_timer> wait;  // --max-wait, on the I/O thread
};

// A piece of a streamed answer on its way to the socket.
struct Piece {
  bool head = false;    // the status line and headers go first
  std::string data;     // a chunk of the body (none when empty)
  bool last = false;    // the body ends here (the terminating chunk)
  bool broken = false;  // the connection is closed after it, without the terminating chunk
  std::promise<bool> written;
};

}  // namespace

// The state the I/O thread, the workers and the sessions share.
struct Server::State : std::enable_shared_from_this<Server::State> {
  State(const Limits& l, Handlers h) : limits(l), handlers(std::move(h)) {}

  Limits limits;
  Handlers handlers;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  asio::steady_timer drain_check{io};
  int port = 0;

  std::atomic<bool> stopping{false};
  Clock::time_point stop_began;
  std::atomic<size_t> exchanges{0};  // alive (see Exchange)

  // The connections, each address's count; taken under `mutex` (a session may end on a worker).
  std::mutex mutex;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;
  std::unordered_map<std::string, size_t> per_address;

  // The worker pool's queue.
  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::condition_variable workers_done;
  std::deque<std::shared_ptr<Exchange>> queue;
  bool queue_closed = false;
  size_t workers_running = 0;
  std::vector<std::thread> workers;

  // The I/O thread's end.
  std::promise<void> io_finished;

  void Accept();
  void BeginStop();
  void CheckDrain();
  void Finish();
  void StartWorkers();
  void WorkerLoop();
  void Answer(std::shared_ptr<Exchange> exchange);
  void Queue(std::shared_ptr<Exchange> exchange);
  std::vector<std::shared_ptr<Session>> AllSessions();

  // Fills an error answer through the handlers.
  void Error(Response& res, int status, std::string_view message = {}) {
    res.stream = nullptr;
    handlers.error(res, status, message);
  }
};

namespace {

// One accepted connection. Lives on the I/O thread: every member function but the destructor is
// called there.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::State> server, tcp::socket socket, std::string address,
          bool counted)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        deadline_(server_->io),
        address_(std::move(address)),
        counted_(counted) {}

  ~Session() {
    const std::lock_guard<std::mutex> lock(server_->mutex);
    server_->sessions.erase(this);
    if (counted_) {
      const auto found = server_->per_address.find(address_);
      if (found != server_->per_address.end() && --found->second == 0) {
        server_->per_address.erase(found);
      }
    }
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads the first request.
  void Start() { ReadRequest(); }

  // Answers `status` at once, before any request, and closes.
  void RefuseAtOnce(int status, const std::string& message) {
    auto exchange = std::make_shared<Exchange>(server_, shared_from_this());
    exchange->response.set_header("Retry-After", "1");
    server_->Error(exchange->response, status, message);
    Log(*exchange, 0ms);
    SendWhole(std::move(exchange), /*close=*/true);
  }

  // The server stops: a connection between requests is closed now.
  void StopIfIdle() {
    if (phase_ == Phase::kIdle) Close();
  }

  // Ends the connection. A read may be pending on the parser: it stays until that read's handler
  // runs (with operation_aborted, once the socket is closed), so it is not freed under it.
  void Close() {
    phase_ = Phase::kClosed;
    exchange_.reset();
    ++generation_;
    deadline_.cancel();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  // Writes `exchange`'s answer whole; then reads the next request or closes.
  void SendWhole(std::shared_ptr<Exchange> exchange, bool close = false) {
    if (phase_ == Phase::kClosed) return;
    exchange->Hold();
    phase_ = Phase::kAnswering;
    const bool keep = !close && KeepAlive(*exchange);
    auto message = std::make_shared<bhttp::response<bhttp::string_body>>(Message(*exchange, keep));
    Arm(server_->limits.io_timeout);
    bhttp::async_write(socket_, *message,
                       [self = shared_from_this(), message, exchange = std::move(exchange), keep](
                           beast::error_code ec, size_t) mutable {
                         exchange.reset();  // answered: it no longer counts
                         self->AfterAnswer(ec, keep);
                       });
  }

  // Writes one piece of a streamed answer; its promise says whether it went out.
  void SendPiece(std::shared_ptr<Exchange> exchange, std::shared_ptr<Piece> piece) {
    if (phase_ == Phase::kClosed) {
      piece->written.set_value(false);
      return;
    }
    phase_ = Phase::kAnswering;
    Arm(server_->limits.io_timeout);
    if (piece->head) {
      stream_keep_ = KeepAlive(*exchange);
      auto head = std::make_shared<bhttp::response<bhttp::empty_body>>(Head(*exchange));
      auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
      bhttp::async_write_header(
          socket_, *serializer,
          [self = shared_from_this(), head, serializer, exchange = std::move(exchange),
           piece = std::move(piece)](beast::error_code ec, size_t) mutable {
            if (ec) return self->PieceFailed(*piece);
            piece->head = false;
            self->SendPiece(std::move(exchange), std::move(piece));
          });
      return;
    }
    if (!piece->data.empty()) {
      const asio::const_buffer data = asio::buffer(piece->data);  // before `piece` moves
      asio::async_write(socket_, bhttp::make_chunk(data),
                        [self = shared_from_this(), exchange = std::move(exchange),
                         piece = std::move(piece)](beast::error_code ec, size_t) mutable {
                          if (ec) return self->PieceFailed(*piece);
                          piece->data.clear();
                          self->SendPiece(std::move(exchange), std::move(piece));
                        });
      return;
    }
    if (piece->last) {
      asio::async_write(socket_, bhttp::make_chunk_last(),
                        [self = shared_from_this(), exchange = std::move(exchange),
                         piece = std::move(piece)](beast::error_code ec, size_t) mutable {
                          if (ec) return self->PieceFailed(*piece);
                          exchange.reset();
                          piece->written.set_value(true);
                          self->AfterAnswer(ec, self->stream_keep_);
                        });
      return;
    }
    Disarm();
    piece->written.set_value(true);
    if (piece->broken) {
      exchange.reset();
      Linger();
    }
  }

 private:
  enum class Phase { kReading, kWaiting, kAnswering, kIdle, kClosed };

  // The deadline of what the connection does now: when it passes, the socket is closed, which
  // ends whatever is pending on it.
  void Arm(Clock::duration after) {
    const uint64_t generation = ++generation_;
    deadline_.expires_after(after);
    deadline_.async_wait([weak = weak_from_this(), generation](beast::error_code ec) {
      const std::shared_ptr<Session> self = weak.lock();
      if (ec || !self || self->generation_ != generation) return;
      self->Close();
    });
  }
  void Disarm() {
    ++generation_;
    deadline_.cancel();
  }

  // Between requests of a kept-alive connection: the next one, or the end when none comes.
  void ReadNext() {
    if (server_->stopping) return Linger();
    if (buffer_.size() > 0) return ReadRequest();  // pipelined: already here
    phase_ = Phase::kIdle;
    Arm(server_->limits.keep_alive);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->phase_ != Phase::kIdle) return self->Close();
      self->ReadRequest();
    });
  }

  // The request line, the headers and the body, all within --io-timeout from here.
  void ReadRequest() {
    phase_ = Phase::kReading;
    Arm(server_->limits.io_timeout);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(server_->limits.max_body);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return RefuseRead(413);  // by its Content-Length
    if (ec == bhttp::error::header_limit) {
      return RefuseRead(parser_->get().target().empty() ? 414 : 400);
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        ec == asio::error::connection_reset) {
      return Close();
    }
    if (ec) return phase_ == Phase::kClosed || !socket_.is_open() ? Close() : RefuseRead(400);
    exchange_ = std::make_shared<Exchange>(server_, shared_from_this());
    exchange_->has_request = true;
    const auto& message = parser_->get();
    Request& req = exchange_->request;
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    req.version = message.version();
    req.remote_address = address_;
    const size_t question = req.target.find('?');
    req.path = Decode(std::string_view(req.target).substr(0, question), false);
    if (question != std::string::npos) {
      req.params = ParseQuery(std::string_view(req.target).substr(question + 1));
    }
    bool long_header = false;
    for (const auto& field : message) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      long_header |= field.name_string().size() + 2 + field.value().size() > kHeaderLineLimit;
    }
    exchange_->keep_alive = message.keep_alive();
    if (req.target.size() + req.method.size() + 10 > kRequestLineLimit) return RefuseRead(414);
    if (long_header) return RefuseRead(400);
    if (parser_->content_length() && *parser_->content_length() > server_->limits.max_body) {
      return RefuseRead(413);
    }
    const bool expects = SameName(req.get_header_value("Expect"), "100-continue");
    if (server_->handlers.admit(req, exchange_->response)) {
      refused_ = true;
      // A client that waits for "100 Continue" sends no body: it gets the refusal at once, and
      // the connection ends.
      if (expects) return SendRefusal(/*close=*/true);
    }
    if (expects && !refused_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code write_ec, size_t) {
                          if (write_ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnBody({});
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return RefuseRead(413);
    if (ec) return Close();
    Disarm();
    ++served_;
    exchange_->request.body = std::move(parser_->get().body());
    parser_.reset();
    if (refused_) return SendRefusal(false);
    std::shared_ptr<Exchange> exchange = std::move(exchange_);
    if (server_->stopping) {
      exchange->response.set_header("Connection", "close");
      server_->Error(exchange->response, 503, "the server is stopping");
      Log(*exchange, 0ms);
      return SendWhole(std::move(exchange), true);
    }
    phase_ = Phase::kWaiting;
    server_->Queue(std::move(exchange));
  }

  // The answer that admit gave, once the body (if any) is read.
  void SendRefusal(bool close) {
    refused_ = false;
    parser_.reset();
    std::shared_ptr<Exchange> exchange = std::move(exchange_);
    Response& res = exchange->response;
    if (res.status >= 400 && res.body.empty()) server_->Error(res, res.status);
    Log(*exchange, 0ms);
    SendWhole(std::move(exchange), close);
  }

  // A request that cannot be read: answered `status`, then the connection ends (what the client
  // sends after it is not a request).
  void RefuseRead(int status) {
    std::shared_ptr<Exchange> exchange = std::move(exchange_);
    if (!exchange) exchange = std::make_shared<Exchange>(server_, shared_from_this());
    exchange->response = Response();
    server_->Error(exchange->response, status);
    parser_.reset();
    refused_ = false;
    Log(*exchange, 0ms);
    SendWhole(std::move(exchange), true);
  }

  void AfterAnswer(beast::error_code ec, bool keep) {
    Disarm();
    if (ec) return Close();
    if (keep) return ReadNext();
    Linger();
  }

  void PieceFailed(Piece& piece) {
    piece.written.set_value(false);
    Close();
  }

  // Ends the connection so that the client reads the whole answer: our side is shut, and what
  // the client still sends is read and dropped for a moment, as closing with unread data would
  // reset the connection and could discard the answer before the client reads it.
  void Linger() {
    phase_ = Phase::kClosed;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(kLinger);
    Drain();
  }
  void Drain() {
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  bool KeepAlive(const Exchange& exchange) const {
    return exchange.keep_alive && !server_->stopping &&
           served_ < server_->limits.keep_alive_requests &&
           !SameName(exchange.response.get_header_value("Connection"), "close");
  }

  template <typename Body>
  void Fill(bhttp::response<Body>& message, const Exchange& exchange, bool keep) const {
    const Response& res = exchange.response;
    message.version(exchange.has_request ? exchange.request.version : 11);
    message.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : server_->handlers.default_headers) message.set(name, value);
    for (const auto& [name, value] : res.headers) {
      if (!SameName(name, "Connection")) message.set(name, value);
    }
    if (!res.content_type.empty()) message.set(bhttp::field::content_type, res.content_type);
    message.keep_alive(keep);
  }

  bhttp::response<bhttp::string_body> Message(Exchange& exchange, bool keep) const {
    bhttp::response<bhttp::string_body> message;
    Fill(message, exchange, keep);
    const bool head = exchange.has_request && exchange.request.method == "HEAD";
    const size_t size = exchange.response.body.size();
    message.body() = std::move(exchange.response.body);
    if (exchange.response.status != 204 && exchange.response.status != 304) {
      message.prepare_payload();
    }
    if (head) {
      message.body().clear();
      message.content_length(size);
    }
    return message;
  }

  bhttp::response<bhttp::empty_body> Head(const Exchange& exchange) const {
    bhttp::response<bhttp::empty_body> message;
    Fill(message, exchange, stream_keep_);
    message.chunked(true);
    return message;
  }

  void Log(const Exchange& exchange, std::chrono::milliseconds worked) const {
    server_->handlers.log(exchange.has_request ? &exchange.request : nullptr,
                          exchange.response.status, worked);
  }

  std::shared_ptr<Server::State> server_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  uint64_t generation_ = 0;
  std::string address_;
  bool counted_;
  Phase phase_ = Phase::kReading;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Exchange> exchange_;  // the request being read
  bool refused_ = false;                // admit answered it: the body is read and dropped
  size_t served_ = 0;
  bool stream_keep_ = false;
  std::array<char, 4096> drain_{};
};

Exchange::Exchange(std::shared_ptr<Server::State> owner, std::shared_ptr<Session> by)
    : server(std::move(owner)), session(std::move(by)) {}

Exchange::~Exchange() {
  if (held) --server->exchanges;
}

void Exchange::Hold() {
  if (!held) ++server->exchanges;
  held = true;
}

// The body of a streamed answer as the worker writes it: pieces handed to the I/O thread, each
// waited for, so that a client that does not read holds the walk, not the memory.
class PieceStream final : public BodyStream {
 public:
  PieceStream(Server::State& server, std::shared_ptr<Exchange> exchange)
      : server_(server), exchange_(std::move(exchange)) {}

  bool Write(std::string_view text) override {
    if (!ok_ || done_) return false;
    buffer_ += text;
    if (buffer_.size() >= kPieceBytes) Send(false, false);
    return ok_;
  }
  bool started() const override { return started_; }
  void Replace(int status, std::string body, std::string content_type, Headers headers) override {
    if (started_ || done_) return;
    buffer_.clear();
    Response& res = exchange_->response;
    res.status = status;
    res.set_content(std::move(body), std::move(content_type));
    for (auto& [name, value] : headers) res.set_header(std::move(name), std::move(value));
    replaced_ = true;
    done_ = true;
  }
  void Break() override {
    if (done_ || !ok_) return;
    Send(false, true);
    done_ = true;
  }

  // After the stream's function: the rest of the body and its end, or the whole answer when
  // nothing went out. Gives the exchange back when it is to be sent whole.
  std::shared_ptr<Exchange> Finish() {
    if (replaced_ || (!started_ && ok_ && !done_)) {
      if (!replaced_) exchange_->response.body = std::move(buffer_);
      exchange_->response.stream = nullptr;
      return std::move(exchange_);
    }
    if (!done_ && ok_) Send(true, false);
    if (!ok_) {
      asio::post(server_.io, [exchange = std::move(exchange_)] { exchange->session->Close(); });
    }
    exchange_.reset();
    return nullptr;
  }

 private:
  void Send(bool last, bool broken) {
    auto piece = std::make_shared<Piece>();
    piece->head = !started_;
    piece->data = std::move(buffer_);
    piece->last = last;
    piece->broken = broken;
    buffer_.clear();
    started_ = true;
    std::future<bool> written = piece->written.get_future();
    if (last || broken) {
      // The last piece: the worker does not wait for it, the I/O thread ends the answer.
      asio::post(server_.io, [exchange = std::move(exchange_), piece]() mutable {
        auto session = exchange->session;
        session->SendPiece(std::move(exchange), std::move(piece));
      });
      done_ = true;
      return;
    }
    asio::post(server_.io, [exchange = exchange_, piece]() mutable {
      auto session = exchange->session;
      session->SendPiece(std::move(exchange), std::move(piece));
    });
    ok_ = written.get();
  }

  Server::State& server_;
  std::shared_ptr<Exchange> exchange_;
  std::string buffer_;
  bool started_ = false;
  bool ok_ = true;
  bool done_ = false;
  bool replaced_ = false;
};

}  // namespace

std::vector<std::shared_ptr<Session>> Server::State::AllSessions() {
  std::vector<std::shared_ptr<Session>> all;
  const std::lock_guard<std::mutex> lock(mutex);
  all.reserve(sessions.size());
  for (const auto& [key, weak] : sessions) {
    if (std::shared_ptr<Session> session = weak.lock()) all.push_back(std::move(session));
  }
  return all;
}

void Server::State::Accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (!self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, or the like: try again in a moment rather than spin.
      self->accept_pause.expires_after(kAcceptPause);
      self->accept_pause.async_wait([self](beast::error_code wait_ec) {
        if (!wait_ec) self->Accept();
      });
      return;
    }
    beast::error_code endpoint_ec;
    asio::ip::address address = socket.remote_endpoint(endpoint_ec).address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    const std::string text = endpoint_ec ? std::string("-") : address.to_string();
    bool over = false;
    {
      const std::lock_guard<std::mutex> lock(self->mutex);
      size_t& count = self->per_address[text];
      over = count >= self->limits.max_connections_per_client;
      if (!over) ++count;
    }
    auto session = std::make_shared<Session>(self, std::move(socket), text, !over);
    {
      const std::lock_guard<std::mutex> lock(self->mutex);
      self->sessions.emplace(session.get(), session);
    }
    if (over) {
      session->RefuseAtOnce(503, "too many connections from " + text + " (the limit is " +
                                     std::to_string(self->limits.max_connections_per_client) + ")");
    } else {
      session->Start();  // while the server stops, its request is answered 503
    }
    self->Accept();
  });
}

void Server::State::Queue(std::shared_ptr<Exchange> exchange) {
  exchange->Hold();
  exchange->wait.emplace(io);
  exchange->wait->expires_after(limits.max_wait);
  exchange->wait->async_wait(
      [self = shared_from_this(), weak = std::weak_ptr<Exchange>(exchange)](beast::error_code ec) {
        std::shared_ptr<Exchange> waiting = weak.lock();
        if (ec || !waiting) return;
        int expected = Exchange::kQueued;
        if (!waiting->state.compare_exchange_strong(expected, Exchange::kExpired)) return;
        // No worker took it in time: the client is told to come back, whatever the workers do.
        waiting->response.set_header("Retry-After", "1");
        self->Error(waiting->response, 503);
        self->handlers.log(&waiting->request, 503, 0ms);
        auto session = waiting->session;
        session->SendWhole(std::move(waiting));
      });
  {
    const std::lock_guard<std::mutex> lock(queue_mutex);
    queue.push_back(std::move(exchange));
  }
  queue_ready.notify_one();
}

void Server::State::StartWorkers() {
  const size_t count = std::max<size_t>(limits.workers, 1);
  workers_running = count;
  workers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    workers.emplace_back([self = shared_from_this()] {
      self->handlers.worker_main([&self] { self->WorkerLoop(); });
      const std::lock_guard<std::mutex> lock(self->queue_mutex);
      --self->workers_running;
      self->workers_done.notify_all();
    });
  }
}

void Server::State::WorkerLoop() {
  for (;;) {
    std::shared_ptr<Exchange> exchange;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      queue_ready.wait(lock, [this] { return queue_closed || !queue.empty(); });
      if (queue.empty()) return;
      exchange = std::move(queue.front());
      queue.pop_front();
    }
    int expected = Exchange::kQueued;
    if (!exchange->state.compare_exchange_strong(expected, Exchange::kTaken)) {
      asio::post(io, [dropped = std::move(exchange)] {});  // ends on the I/O thread
      continue;
    }
    asio::post(io, [taken = exchange] { taken->wait->cancel(); });
    Answer(std::move(exchange));
  }
}

void Server::State::Answer(std::shared_ptr<Exchange> exchange) {
  const Clock::time_point began = Clock::now();
  Response& res = exchange->response;
  try {
    handlers.handle(exchange->request, res);
  } catch (...) {
    Error(res, 500);
  }
  const auto worked = [began] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  };
  if (res.stream && exchange->request.method != "HEAD") {
    std::function<void(BodyStream&)> write = std::move(res.stream);
    PieceStream stream(*this, exchange);
    try {
      write(stream);
    } catch (...) {
      if (stream.started()) {
        stream.Break();
      } else {
        Response failed;
        Error(failed, 500);
        stream.Replace(failed.status, std::move(failed.body), failed.content_type, {});
      }
    }
    handlers.log(&exchange->request, res.status, worked());
    std::shared_ptr<Exchange> whole = stream.Finish();
    // The last reference may be this one: the exchange ends on the I/O thread.
    asio::post(io, [done = std::move(exchange)] {});
    if (!whole) return;
    exchange = std::move(whole);
  } else {
    res.stream = nullptr;
    if (res.status >= 400 && res.body.empty()) Error(res, res.status);
    handlers.log(&exchange->request, res.status, worked());
  }
  asio::post(io, [exchange = std::move(exchange)]() mutable {
    auto session = exchange->session;
    session->SendWhole(std::move(exchange));
  });
}

void Server::State::BeginStop() {
  if (stopping.exchange(true)) return;  // stopping already
  stop_began = Clock::now();
  for (const auto& session : AllSessions()) session->StopIfIdle();
  CheckDrain();
}

void Server::State::CheckDrain() {
  if (exchanges.load() == 0) return Finish();
  if (Clock::now() - stop_began > kDrainLimit) {
    // Whatever is left is cut off: the queued requests are not answered, the connections end,
    // and a worker's stream fails at its next piece.
    {
      const std::lock_guard<std::mutex> lock(queue_mutex);
      for (const auto& queued : queue) {
        int expected = Exchange::kQueued;
        queued->state.compare_exchange_strong(expected, Exchange::kExpired);
      }
    }
    for (const auto& session : AllSessions()) session->Close();
    return Finish();
  }
  drain_check.expires_after(20ms);
  drain_check.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->CheckDrain();
  });
}

void Server::State::Finish() {
  beast::error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  drain_check.cancel();
  {
    const std::lock_guard<std::mutex> lock(queue_mutex);
    for (const auto& queued : queue) {
      if (queued->wait) queued->wait->cancel();
    }
  }
  for (const auto& session : AllSessions()) session->Close();
  try {
    io_finished.set_value();
  } catch (const std::future_error&) {
  }
}

Server::Server(const Limits& limits, Handlers handlers)
    : state_(std::make_shared<State>(limits, std::move(handlers))) {}

Server::~Server() = default;

bool Server::Listen(const std::string& host, int port, std::string* error) {
  beast::error_code ec;
  tcp::resolver resolver(state_->io);
  const auto results = resolver.resolve(
      host, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    *error = ec ? ec.message() : "no such address";
    return false;
  }
  for (const auto& entry : results) {
    tcp::acceptor& acceptor = state_->acceptor;
    beast::error_code attempt;
    acceptor.open(entry.endpoint().protocol(), attempt);
    // SO_REUSEADDR only: it lets a restarted server bind while old connections linger, and, on
    // Linux, never lets two sockets listen on the same address (no SO_REUSEPORT).
    if (!attempt) acceptor.set_option(asio::socket_base::reuse_address(true), attempt);
    if (!attempt) acceptor.bind(entry.endpoint(), attempt);
    if (!attempt) acceptor.listen(asio::socket_base::max_listen_connections, attempt);
    if (!attempt) {
      state_->port = acceptor.local_endpoint().port();
      return true;
    }
    beast::error_code ignored;
    acceptor.close(ignored);
    ec = attempt;
  }
  *error = ec == asio::error::address_in_use ? std::string("address already in use") : ec.message();
  return false;
}

int Server::port() const { return state_->port; }

bool Server::Run() {
  State& state = *state_;
  state.StartWorkers();
  auto guard = asio::make_work_guard(state.io);
  std::promise<void> io_ended;
  std::future<void> io_end = io_ended.get_future();
  std::thread io_thread([&state, &io_ended] {
    state.io.run();
    io_ended.set_value();
  });
  asio::post(state.io, [&state] { state.Accept(); });
  state.io_finished.get_future().wait();
  // No request comes any more: the workers end once the queue is empty (or skipped), while the
  // I/O thread still runs to carry out what they post.
  {
    const std::lock_guard<std::mutex> lock(state.queue_mutex);
    state.queue_closed = true;
  }
  state.queue_ready.notify_all();
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(state.queue_mutex);
    const Clock::time_point began =
        state.stop_began == Clock::time_point() ? Clock::now() : state.stop_began;
    ended = state.workers_done.wait_until(lock, began + kStopLimit,
                                          [&state] { return state.workers_running == 0; });
  }
  if (!ended) {
    // A worker still evaluates a request, which nothing can interrupt: the caller ends the
    // process without it.
    for (std::thread& worker : state.workers) worker.detach();
    state.io.stop();
    io_thread.join();
    return false;
  }
  for (std::thread& worker : state.workers) worker.join();
  {
    const std::lock_guard<std::mutex> lock(state.queue_mutex);
    state.queue.clear();
  }
  // What is still pending on the I/O thread ends with its connections; then it returns.
  guard.reset();
  asio::post(state.io, [&state] { state.Finish(); });
  if (io_end.wait_for(5s) != std::future_status::ready) state.io.stop();
  io_thread.join();
  return true;
}

void Server::Stop() {
  // Weakly: a stop posted after Run has returned is never carried out, and must not keep the
  // state alive.
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_)] {
    if (const std::shared_ptr<State> state = weak.lock()) state->BeginStop();
  });
}

}  // namespace tallyweave::tool::http
