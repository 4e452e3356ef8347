// The lines of a figure when the PostgreSQL server goes away in the middle of the walk: neither
// `lines` nor `serve` ends its output as if it were whole. The server is a private one
// (tests/private_postgres.h), stopped while the command or the server waits for its reader: the
// test stops reading once the output has begun, so the walk holds its cursor open in the middle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "books.h"
#include "demo_books.h"
#include "private_postgres.h"
#include "test_support.h"

extern char** environ;

namespace tallyweave::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The command with its standard output on a pipe that the test reads when it wants (the command
// blocks once the pipe is full) and its errors in a file. Ended (SIGKILL, by its id) if still
// running when it goes.
class PipedCommand {
 public:
  PipedCommand(const std::vector<std::string>& arguments, const std::string& err) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    std::string program = TW_TALLYWEAVE_BIN;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~PipedCommand() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }
  PipedCommand(const PipedCommand&) = delete;
  PipedCommand& operator=(const PipedCommand&) = delete;

  // What the command writes until it has written `bytes` more, or up to the end.
  std::string Read(size_t bytes = std::string::npos) {
    std::string got;
    char buffer[65536];
    while (got.size() < bytes) {
      const ssize_t n = read(out_, buffer, std::min(sizeof buffer, bytes - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // The line the command writes first.
  std::string FirstLine() {
    std::string line;
    char c = 0;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void Terminate() const {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  // The exit status (-1 when it did not exit).
  int Wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
};

// A loopback connection that receives into a small buffer, so that a server writing to it waits
// as soon as the test stops reading.
class SlowReader {
 public:
  explicit SlowReader(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    const int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SlowReader() { close(fd_); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  bool Send(const std::string& text) {
    return connected_ && write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  std::string Read(size_t bytes = std::string::npos) {
    std::string got;
    char buffer[65536];
    while (got.size() < bytes) {
      const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, bytes - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The body of a chunked answer, and whether it ended with the terminating chunk.
std::pair<std::string, bool> Dechunk(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return {"", false};
  at += 4;
  std::string body;
  while (at < answer.size()) {
    const size_t line_end = answer.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const size_t size = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
    if (size == 0) return {body, true};
    body += answer.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return {body, false};
}

// Books of 10^5 lines on a private server: the figure walked has about 12,000.
class BrokenLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TALLYWEAVE_WITH_POSTGRES
    GTEST_SKIP() << "built without the PostgreSQL driver";
#endif
    if (std::getenv("TALLYWEAVE_TEST_PG") == nullptr) {
      GTEST_SKIP() << "needs PostgreSQL: run under scripts/with-test-postgres";
    }
    server_ = std::make_unique<testing::PrivatePostgres>();
    ASSERT_TRUE(server_->ok()) << "the private PostgreSQL cluster could not be started";
    books_ = server_->MakeBooks({});
    ASSERT_NE(books_, nullptr);
    DemoOptions options;
    options.lines = 100000;
    GenerateDemoBooks(options, *MakePostgresSink(books_->connection_string()));
    ASSERT_TRUE(server_->Checkpoint());
  }

  void TearDown() override {
    if (server_ && books_ && !server_->Run("SELECT 1")) {
      EXPECT_TRUE(server_->Restart());
    }
    books_.reset();
  }

  // Waits for the writer to block on its reader, stops the server, and starts it again once the
  // reader has read to the end (`read_rest`).
  template <typename ReadRest>
  std::string StopWhileBlocked(ReadRest&& read_rest) {
    std::this_thread::sleep_for(500ms);  // the writer fills what the pipe or socket holds
    EXPECT_TRUE(server_->Stop());
    std::string rest = read_rest();
    EXPECT_TRUE(server_->Restart());
    return rest;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivatePostgres> server_;
  std::unique_ptr<testing::Books> books_;
};

// `lines`: the output ends with the reason, as CSV's last row or JSON's "error", and the command
// exits 1 with the warning on standard error.
TEST_F(BrokenLinesTest, TheCommandSaysItsLinesAreIncomplete) {
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    PipedCommand lines({"lines", "--db", books_->connection_string(), "--year", "2024", "--subject",
                        "1122", "--type", "借方", "--months", "1-12", "--format", format},
                       dir_.File("err"));
    std::string out = lines.Read(4096);
    ASSERT_EQ(out.size(), 4096u);
    out += StopWhileBlocked([&] { return lines.Read(); });
    EXPECT_EQ(lines.Wait(), 1);
    const std::string err = testing::ReadFile(dir_.File("err"));
    EXPECT_THAT(err, HasSubstr("warning: "));
    EXPECT_THAT(err, HasSubstr("tallyweave: the figure failed"));
    ASSERT_FALSE(out.empty());
    const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    if (std::string(format) == "csv") {
      EXPECT_THAT(last, StartsWith("incomplete,,,")) << last;
    } else {
      EXPECT_THAT(last, HasSubstr("], \"error\": \"the lines are incomplete: ")) << last;
    }
  }
}

// `serve`: /api/lines (CSV and JSON) and a batch with lines end with the reason and without the
// end of the chunked body, so that no client takes them for whole.
TEST_F(BrokenLinesTest, TheServerBreaksOffTheTransfer) {
  // The lines of 1122 eight times over: more than the socket's buffers hold (up to 4 MiB here).
  std::string sid = "1122";
  for (int i = 0; i < 7; ++i) sid += "%2B1122";
  const std::string lines = "/api/lines?Sid=" + sid + "&rdt=%E5%80%9F%E6%96%B9&M1=1&M2=12";
  std::string batch = "[";
  for (int i = 0; i < 8; ++i) {
    batch += std::string(i ? "," : "") +
             R"({"Sid": "1122", "rdt": "借方", "M1": 1, "M2": 12, "lines": true})";
  }
  batch += "]";
  const struct {
    std::string request;
    std::string last;  // how the body ends
  } cases[] = {
      {"GET " + lines + "&format=csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "incomplete,,,"},
      {"GET " + lines + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "\"error\":\"the lines are incomplete: "},
      {"POST /api/batch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: " +
           std::to_string(batch.size()) + "\r\n\r\n" + batch,
       "\"error\":\"the lines are incomplete: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    PipedCommand serve({"serve", "--db", books_->connection_string(), "--year", "2024", "--listen",
                        "127.0.0.1:0", "--workers", "1"},
                       dir_.File("serve.err"));
    const std::string first = serve.FirstLine();
    ASSERT_THAT(first, StartsWith("listening on http://127.0.0.1:"));
    SlowReader client(std::atoi(first.c_str() + 30));
    ASSERT_TRUE(client.Send(c.request));
    std::string answer = client.Read(4096);
    ASSERT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    answer += StopWhileBlocked([&] { return client.Read(); });
    const auto [body, ended] = Dechunk(answer);
    EXPECT_FALSE(ended);
    EXPECT_THAT(body, HasSubstr(c.last));
    EXPECT_THAT(body.substr(body.rfind('\n', body.size() - 2) + 1), HasSubstr(c.last));
    // No total after the lines passes for the figure (JSON).
    if (const size_t tail = body.rfind("],"); tail != std::string::npos) {
      EXPECT_THAT(body.substr(tail), Not(HasSubstr("\"value\"")));
    }
    serve.Terminate();
    EXPECT_EQ(serve.Wait(), 0);
    EXPECT_THAT(testing::ReadFile(dir_.File("serve.err")), HasSubstr("are incomplete: "));
  }
}

}  // namespace
}  // namespace tallyweave::tool
