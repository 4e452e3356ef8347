// The command when the PostgreSQL server goes away in the middle of a fill: it never exits 0
// with figures missing, and `serve` answers 503 until the server is back; in the middle of the
// lines of a figure, `lines` and `serve` end their output saying it is incomplete. A fill cell by
// cell exits 1, names the lost connection as the cause and names the cells. The server is a private
// one (tests/private_postgres.h), stopped at once in the middle of the fill: cell by cell the
// moment is found by counting the statements in its log (log_statement = all); a whole report,
// which reads in a few statements, is stopped while one of them waits for a lock the test holds.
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
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>

#include "books.h"
#include "books/demo_books.h"
#include "private_postgres.h"
#include "test_support.h"

extern char** environ;

namespace tallyweave::tool {
namespace {

using testing::ReadFile;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The lines of a server log that say a statement runs.
size_t StatementLines(const std::string& text) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(" LOG:  ", at)) != std::string::npos; at += 7) {
    const std::string_view rest = std::string_view(text).substr(at + 7);
    if (rest.starts_with("execute ") || rest.starts_with("statement: ")) ++count;
  }
  return count;
}

// The command run in the background, its output and errors kept in files of `dir`.
class Command {
 public:
  Command(const testing::TempDir& dir, const std::string& arguments,
          const std::string& input = "/dev/null")
      : out_(dir.File("out")), err_(dir.File("err")) {
    const std::string line = "exec " + std::string(TW_TALLYWEAVE_BIN) + " " + arguments + " >'" +
                             out_ + "' 2>'" + err_ + "' <'" + input + "'";
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Command() { Wait(); }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Whether the command has ended (without waiting for it).
  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    Finish(status);
    return true;
  }
  // Waits for the end; the exit status (-1 when it did not exit).
  int Wait() {
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      Finish(status);
    }
    return status_;
  }
  // Asks the command to stop (SIGTERM).
  void Terminate() const {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }

 private:
  void Finish(int status) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }

  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Demo books on a private server that logs every statement.
class LostServerCommandTest : public ::testing::Test {
 protected:
  // About this many voucher lines in the books.
  virtual int64_t Lines() const { return 2000; }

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
    options.lines = Lines();
    GenerateDemoBooks(options, *MakePostgresSink(books_->connection_string()));
    ASSERT_TRUE(server_->Run("ALTER SYSTEM SET log_statement = 'all'"));
    ASSERT_TRUE(server_->Run("SELECT pg_reload_conf()"));
    ASSERT_TRUE(server_->Checkpoint());
  }

  // The books are dropped on the server: it runs again first when a test left it stopped.
  void TearDown() override {
    if (server_ && books_ && !server_->Run("SELECT 1")) {
      EXPECT_TRUE(server_->Restart());
    }
    books_.reset();
  }

  std::string FillArguments(const std::string& more) const {
    return "fill '" + std::string(TW_EXAMPLES_DIR) + "/balance_sheet.csv' --db \"" +
           books_->connection_string() + "\" --year 2024 --months 12 " + more;
  }

  // The log's statement lines written since `from` (a size of the log).
  size_t StatementsSince(size_t from) const {
    const std::string log = ReadFile(server_->log_path());
    return from < log.size() ? StatementLines(log.substr(from)) : 0;
  }
  size_t LogSize() const { return ReadFile(server_->log_path()).size(); }

  // Runs the fill with `more` arguments and stops the server once it has run `statements`
  // statements, unless it ends before; whether the server was stopped.
  bool StopDuring(Command& fill, size_t from, size_t statements) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!fill.Ended() && std::chrono::steady_clock::now() < end) {
      if (StatementsSince(from) >= statements) return server_->Stop();
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Runs `command` while a session of the test's own holds the year's voucher lines locked, and
  // stops the server once one of the command's statements waits for that lock: a whole report
  // reads its figures in a few grouped statements over the lines, so the stop lands inside the
  // report, after its snapshot began, however fast the machine is. Whether the server was
  // stopped that way.
  bool StopInsideTheReport(Command& command) {
    PGconn* session = PQconnectdb(books_->connection_string().c_str());
    const auto run = [session](const char* sql) {
      PGresult* result = PQexec(session, sql);
      const ExecStatusType status = PQresultStatus(result);
      const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
      const std::string value =
          ok && status == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
      PQclear(result);
      return std::make_pair(ok, value);
    };
    bool stopped = false;
    if (PQstatus(session) == CONNECTION_OK && run("BEGIN").first) {
      const auto [found, table] =
          run("SELECT quote_ident(tablename) FROM pg_tables WHERE lower(tablename) = "
              "'d2024credenceitem'");
      if (found && !table.empty() &&
          run(("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").c_str()).first) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!command.Ended() && std::chrono::steady_clock::now() < end) {
          if (run("SELECT count(*) FROM pg_locks WHERE NOT granted").second != "0") {
            stopped = server_->Stop();
            break;
          }
          std::this_thread::sleep_for(1ms);
        }
      }
    }
    PQfinish(session);
    return stopped;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivatePostgres> server_;
  std::unique_ptr<testing::Books> books_;
};

// Cell by cell, one after another and on several connections at once: stopped after a tenth of
// its statements, the fill exits 1 naming the lost connection and the failed cells, never 0
// with figures missing; a fill that ended before the stop is the whole report.
TEST_F(LostServerCommandTest, AFillCellByCellFailsWhenTheServerStops) {
  for (const char* jobs : {"--per-cell --jobs 1", "--per-cell"}) {
    SCOPED_TRACE(jobs);
    size_t from = LogSize();
    Command whole(dir_, FillArguments(jobs));
    ASSERT_EQ(whole.Wait(), 0) << whole.err();
    const std::string expected = whole.out();
    const size_t statements = StatementsSince(from);
    ASSERT_GT(statements, 100u);

    from = LogSize();
    Command fill(dir_, FillArguments(jobs));
    const bool stopped = StopDuring(fill, from, statements / 10);
    const int status = fill.Wait();
    const std::string err = fill.err();
    if (!stopped) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(fill.out(), expected);
    } else if (status == 0) {
      // The log is read behind the server: on a slow machine the stop can come after the fill's
      // last statement. A fill that exits 0 must then be the whole report.
      EXPECT_EQ(fill.out(), expected) << err;
      ASSERT_TRUE(server_->Restart()) << "the server did not start again";
    } else {
      EXPECT_EQ(status, 1) << err;
      EXPECT_THAT(err, HasSubstr("tallyweave: the connection to the books was lost: "));
      EXPECT_THAT(err,
                  HasSubstr(" failed: " + std::string(TW_EXAMPLES_DIR) + "/balance_sheet.csv:"));
      ASSERT_TRUE(server_->Restart()) << "the server did not start again";
    }
  }
}

// The whole report (the default): stopped inside the report and started again at once, the fill
// asks for the report again on a fresh connection after its pause, within ten tries of a second,
// and prints the whole balanced report, equal to the fill before. A fill that ended before the stop
// is that report too.
TEST_F(LostServerCommandTest, AWholeReportIsAskedForAgainWhenTheServerComesBack) {
  for (const char* jobs : {"--jobs 1", ""}) {
    SCOPED_TRACE(jobs);
    Command whole(dir_, FillArguments(jobs));
    ASSERT_EQ(whole.Wait(), 0) << whole.err();
    const std::string expected = whole.out();
    ASSERT_THAT(expected, HasSubstr("\n资产总计,22,"));

    Command fill(dir_, FillArguments(std::string(jobs) + " --retries 10"));
    const bool stopped = StopInsideTheReport(fill);
    EXPECT_TRUE(stopped) << "the fill ended before the server was stopped";
    if (stopped) {
      ASSERT_TRUE(server_->Restart()) << "the server did not start again";
    }
    EXPECT_EQ(fill.Wait(), 0) << fill.err();
    EXPECT_EQ(fill.out(), expected);
    if (stopped) {
      EXPECT_THAT(fill.err(), HasSubstr("tallyweave: the connection to the books was lost during "
                                        "the report, so none of its figures stands: "));
      EXPECT_THAT(fill.err(),
                  HasSubstr("; asking for the whole report again in 1000 ms (1 of 10)"));
    }
  }
}

// A server that does not come back: with no retry the whole report fails at once, and with one
// the fresh connection cannot be opened either. Either way the command exits 1 naming the cause
// and writes no report; batch --together answers every request with the error.
TEST_F(LostServerCommandTest, AWholeReportFailsWhenTheServerStaysAway) {
  struct Case {
    const char* retries;
    const char* cause;
  };
  const Case cases[] = {
      {"--retries 0",
       "the connection to the books was lost during the report, so none of its "
       "figures stands: "},
      {"", "the connection to the books was lost, and it could not be opened again: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    Command fill(dir_, FillArguments(c.retries));
    if (!StopInsideTheReport(fill)) {
      ADD_FAILURE() << "the fill ended before the server was stopped";
      continue;
    }
    EXPECT_EQ(fill.Wait(), 1) << fill.err();
    // The cause alone: the figures' own warnings of the lost report are not shown.
    EXPECT_THAT(fill.err(), HasSubstr(std::string("tallyweave: ") + c.cause));
    EXPECT_THAT(fill.err(), Not(HasSubstr("warning: ")));
    // The server's own notice of its shutdown is no output of the command's.
    EXPECT_THAT(fill.err(), Not(HasSubstr("terminating connection")));
    EXPECT_EQ(fill.out(), "");
    ASSERT_TRUE(server_->Restart()) << "the server did not start again";
  }

  std::string lines;
  size_t count = 0;
  for (int m1 = 1; m1 <= 12; ++m1) {
    for (int m2 = m1; m2 <= 12; ++m2) {
      for (const char* sid : {"1001", "1002+1012", "1122-1231", "2202", "6001", "6601"}) {
        ++count;
        lines += "{\"Sid\": \"" + std::string(sid) +
                 "\", \"rdt\": \"本期\", \"M1\": " + std::to_string(m1) +
                 ", \"M2\": " + std::to_string(m2) + "}\n";
      }
    }
  }
  std::ofstream(dir_.File("requests.jsonl")) << lines;
  const std::string batch =
      "batch --together --retries 0 --db \"" + books_->connection_string() + "\" --year 2024";
  Command all(dir_, batch, dir_.File("requests.jsonl"));
  ASSERT_EQ(all.Wait(), 0) << all.err();
  Command cut(dir_, batch, dir_.File("requests.jsonl"));
  ASSERT_TRUE(StopInsideTheReport(cut)) << "the batch ended first";
  EXPECT_EQ(cut.Wait(), 1) << cut.err();
  const std::string out = cut.out();
  EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), count);
  EXPECT_EQ(out.find("\"value\""), std::string::npos) << out.substr(0, 300);
  EXPECT_THAT(out,
              HasSubstr("{\"error\":\"the connection to the books was lost during the report"));
  EXPECT_THAT(cut.err(), HasSubstr("tallyweave: the connection to the books was lost"));
}

// A group whose one PostgreSQL book goes away inside its report: the whole report fails naming
// that book, with nothing printed, when it is not asked again; asked again once the server is
// back, it is the whole report, equal to the one before. The other book is SQLite.
TEST_F(LostServerCommandTest, AGroupsReportFailsNamingTheBookThatWentAwayAndHealsWhenItIsBack) {
  const std::string parent = dir_.File("parent.db");
  DemoOptions options;
  options.lines = 500;
  GenerateDemoBooks(options, *MakeSqliteSink(parent, false));
  const std::string fill =
      "fill '" + std::string(TW_EXAMPLES_DIR) + "/balance_sheet.csv' --books '总公司=" + parent +
      "' --books \"华东子公司=" + books_->connection_string() + "\" --year 2024 --months 12 ";
  Command whole(dir_, fill);
  ASSERT_EQ(whole.Wait(), 0) << whole.err();
  const std::string expected = whole.out();
  ASSERT_THAT(expected, HasSubstr("\n资产总计,22,"));

  Command lost(dir_, fill + "--retries 0");
  ASSERT_TRUE(StopInsideTheReport(lost)) << "the fill ended before the server was stopped";
  EXPECT_EQ(lost.Wait(), 1) << lost.err();
  EXPECT_THAT(lost.err(), HasSubstr("tallyweave: 华东子公司: the connection to the books was lost "
                                    "during the report, so none of its figures stands: "));
  EXPECT_EQ(lost.out(), "");
  ASSERT_TRUE(server_->Restart()) << "the server did not start again";

  Command healed(dir_, fill + "--retries 10");
  ASSERT_TRUE(StopInsideTheReport(healed)) << "the fill ended before the server was stopped";
  ASSERT_TRUE(server_->Restart()) << "the server did not start again";
  EXPECT_EQ(healed.Wait(), 0) << healed.err();
  EXPECT_EQ(healed.out(), expected);
  EXPECT_THAT(healed.err(),
              HasSubstr("tallyweave: 华东子公司: the connection to the books was lost"));
}

// `serve` answers a whole report whose books went away 503, naming the cause, after asking once
// more on a fresh connection, and its health check 503 too; once the server is back, the same
// worker answers the report again, its connection opened again by the library.
TEST_F(LostServerCommandTest, ServeAnswers503WhileTheServerIsAwayAndHealsWhenItIsBack) {
  Command serve(dir_, "serve --db \"" + books_->connection_string() +
                          "\" --year 2024 --listen 127.0.0.1:0 --workers 1");
  int port = 0;
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       port == 0 && std::chrono::steady_clock::now() < end && !serve.Ended();) {
    const std::string out = serve.out();
    const size_t at = out.find("listening on http://127.0.0.1:");
    if (at != std::string::npos && out.find('/', at + 30) != std::string::npos) {
      port = std::atoi(out.c_str() + at + 30);
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(port, 0) << serve.err();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  const std::string body = R"([{"Sid": "1001", "rdt": "期末", "M1": 1, "M2": 12}])";
  const auto ask = [&] { return client.Post("/api/batch", body, "application/json"); };

  // The health check reads the books: 503 while their server is away, as the reports are.
  const auto health = [&] {
    const httplib::Result answer = client.Get("/api/health");
    return answer ? answer->status : 0;
  };
  const httplib::Result before = ask();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200) << before->body;
  EXPECT_EQ(health(), 200);

  ASSERT_TRUE(server_->Stop());
  EXPECT_EQ(health(), 503);
  const httplib::Result away = ask();
  ASSERT_TRUE(away);
  EXPECT_EQ(away->status, 503);
  EXPECT_THAT(away->body, HasSubstr("the connection to the books was lost"));
  EXPECT_EQ(away->get_header_value("Retry-After"), "1");

  ASSERT_TRUE(server_->Restart());
  httplib::Result back = ask();
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       back && back->status == 503 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    back = ask();
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200) << back->body;
  EXPECT_EQ(back->body, before->body);
  EXPECT_EQ(health(), 200);
  serve.Terminate();
  EXPECT_EQ(serve.Wait(), 0) << serve.err();
}

// What `fd` gives until `bytes` more have come, or up to its end.
std::string ReadFrom(int fd, size_t bytes) {
  std::string got;
  char buffer[65536];
  while (got.size() < bytes) {
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, bytes - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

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
  std::string Read(size_t bytes = std::string::npos) { return ReadFrom(out_, bytes); }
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
  std::string Read(size_t bytes = std::string::npos) { return ReadFrom(fd_, bytes); }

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

// The lines of a figure when the server goes away in the middle of the walk, on books of 10^5
// lines (the figure walked has about 12,000): the server is stopped while the command or `serve`
// waits for a reader that stopped reading once the output began, so the walk holds its cursor
// open in the middle. Neither `lines` nor `serve` ends its output as if it were whole.
class LostServerLinesTest : public LostServerCommandTest {
 protected:
  int64_t Lines() const override { return 100000; }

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
};

// `lines`: the output ends with the reason, as CSV's last row or JSON's "error", and the command
// exits 1 with the warning on standard error.
TEST_F(LostServerLinesTest, TheCommandSaysItsLinesAreIncomplete) {
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    PipedCommand lines({"lines", "--db", books_->connection_string(), "--year", "2024", "--subject",
                        "1122", "--type", "借方", "--months", "1-12", "--format", format},
                       dir_.File("err"));
    std::string out = lines.Read(4096);
    ASSERT_EQ(out.size(), 4096u);
    out += StopWhileBlocked([&] { return lines.Read(); });
    EXPECT_EQ(lines.Wait(), 1);
    const std::string err = ReadFile(dir_.File("err"));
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
TEST_F(LostServerLinesTest, TheServerBreaksOffTheTransfer) {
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
    EXPECT_THAT(ReadFile(dir_.File("serve.err")), HasSubstr("are incomplete: "));
  }
}

}  // namespace
}  // namespace tallyweave::tool
