// The PostgreSQL driver on a cluster: several hosts and target_session_attrs in every form of
// connection string, the library's read-only sessions on a hot standby (TALLYWEAVE_TEST_PG_STANDBY,
// set by scripts/with-test-postgres --standby), and sessions of the library's own that are lost
// and opened again, with a bounded number of attempts, while a host's connection stays the host's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "books.h"
#include "data/connection.h"
#include "tallyweave/caught_error.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "test_support.h"

#ifdef TALLYWEAVE_WITH_POSTGRES
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "data/postgres_driver.h"
#include "data/postgres_handle.h"
#endif

namespace tallyweave::testing {
namespace {

#ifdef TALLYWEAVE_WITH_POSTGRES

using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kCannotOpen = error_number::kCannotOpen;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The value of a keyword of a libpq connection string.
std::string ConninfoValue(const std::string& conninfo, const std::string& keyword) {
  data::PgConninfoHandle options(PQconninfoParse(conninfo.c_str(), nullptr));
  for (const PQconninfoOption* o = options.get(); o && o->keyword; ++o) {
    if (keyword == o->keyword && o->val) return o->val;
  }
  return "";
}

// The first field of the first row of a statement on a driver connection.
Variant One(data::Connection& connection, const std::string& sql) {
  data::Recordset rs;
  rs.Open(sql, connection);
  return rs.Eof() ? Variant() : rs.Fields(0);
}

// A loopback port on which nothing listens.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// ---- Several hosts, a primary and its standby ----

// The test server and its standby as hosts of a connection string: where they are, and who logs
// in. Both have the same user, password and database.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TALLYWEAVE_TEST_PG").empty() || TestStandby().empty()) {
      GTEST_SKIP() << "needs a test server with a standby: run under "
                      "scripts/with-test-postgres --standby";
    }
    const std::string primary = Env("TALLYWEAVE_TEST_PG");
    primary_port_ = ConninfoValue(primary, "port");
    standby_port_ = ConninfoValue(TestStandby(), "port");
    user_ = ConninfoValue(primary, "user");
    password_ = ConninfoValue(primary, "password");
    database_ = ConninfoValue(primary, "dbname");
  }

  enum class Form { kUri, kKeywords, kProvider };

  // A connection string naming the hosts 127.0.0.1 at each of `ports`, in order, with
  // target_session_attrs `attrs` (none when empty), written in `form`.
  std::string Hosts(Form form, const std::vector<std::string>& ports,
                    const std::string& attrs) const {
    std::string hosts, port_list, uri_hosts;
    for (const std::string& port : ports) {
      const std::string comma = hosts.empty() ? "" : ",";
      hosts += comma + "127.0.0.1";
      port_list += comma + port;
      uri_hosts += comma + "127.0.0.1:" + port;
    }
    switch (form) {
      case Form::kUri:
        return "postgresql://" + user_ + ":" + password_ + "@" + uri_hosts + "/" + database_ +
               (attrs.empty() ? "" : "?target_session_attrs=" + attrs);
      case Form::kKeywords:
        return "host=" + hosts + " port=" + port_list + " user=" + user_ +
               " password=" + password_ + " dbname=" + database_ +
               (attrs.empty() ? "" : " target_session_attrs=" + attrs);
      case Form::kProvider:
        return "Provider=PostgreSQL;Host=" + hosts + ";Port=" + port_list + ";User ID=" + user_ +
               ";Password=" + password_ + ";Database=" + database_ +
               (attrs.empty() ? "" : ";Target Session Attrs=" + attrs);
    }
    return "";
  }

  static constexpr Form kForms[] = {Form::kUri, Form::kKeywords, Form::kProvider};
  static const char* FormName(Form form) {
    return form == Form::kUri ? "URI" : form == Form::kKeywords ? "keywords" : "provider";
  }

  std::string primary_port_, standby_port_, user_, password_, database_;
};

// Which server a connection of the library's own reaches: the first host that answers and is
// what target_session_attrs asks for. The library's sessions are read-only everywhere, so
// "read-only" holds on the primary too and takes the first host, as "any" does.
TEST_F(ClusterTest, TargetSessionAttrsChooseTheServerInEveryForm) {
  const std::string down = std::to_string(ClosedPort());
  struct Case {
    std::vector<std::string> ports;
    const char* attrs;
    bool standby;  // whether the standby is reached
  };
  const Case cases[] = {
      {{primary_port_, standby_port_}, "", false},
      {{standby_port_, primary_port_}, "any", true},
      {{standby_port_, primary_port_}, "primary", false},
      {{primary_port_, standby_port_}, "standby", true},
      {{primary_port_, standby_port_}, "prefer-standby", true},
      {{primary_port_}, "prefer-standby", false},
      {{primary_port_, standby_port_}, "read-only", false},
      // A first host that is down is passed over.
      {{down, primary_port_}, "", false},
      {{down, standby_port_, primary_port_}, "any", true},
      {{down, primary_port_, standby_port_}, "standby", true},
  };
  for (const Case& c : cases) {
    for (const Form form : kForms) {
      SCOPED_TRACE(std::string(FormName(form)) + " " + c.attrs + " " + c.ports.front());
      CaughtError error;
      const std::unique_ptr<Connection> connection =
          Connection::Open(Hosts(form, c.ports, c.attrs), &error);
      ASSERT_NE(connection, nullptr) << error.Description;
      data::Connection& driver = data::ConnectionAccess::Driver(*connection);
      EXPECT_EQ(One(driver, "select pg_is_in_recovery()"), Variant(c.standby));
      EXPECT_EQ(One(driver, "select inet_server_port()::text"),
                Variant(c.standby ? standby_port_ : primary_port_));
    }
  }
}

// No server can be read-write to the library's read-only sessions: the string is refused before
// any connecting, with a message that points to "primary", whether it says so itself or through
// PGTARGETSESSIONATTRS.
TEST_F(ClusterTest, ReadWriteIsRefusedInFavourOfPrimary) {
  for (const Form form : kForms) {
    SCOPED_TRACE(FormName(form));
    CaughtError error;
    EXPECT_EQ(Connection::Open(Hosts(form, {primary_port_, standby_port_}, "read-write"), &error),
              nullptr);
    EXPECT_EQ(error.Number, kCannotOpen);
    EXPECT_NE(error.Description.find("target_session_attrs=primary"), std::string::npos)
        << error.Description;
    EXPECT_EQ(error.Description.find(password_), std::string::npos) << error.Description;
  }
  setenv("PGTARGETSESSIONATTRS", "read-write", 1);
  CaughtError error;
  const bool opened =
      Connection::Open(Hosts(Form::kKeywords, {primary_port_}, ""), &error) != nullptr;
  unsetenv("PGTARGETSESSIONATTRS");
  EXPECT_FALSE(opened);
  EXPECT_NE(error.Description.find("target_session_attrs=primary"), std::string::npos)
      << error.Description;
}

// The library's sessions on a hot standby: the books written on the primary are read there once
// replayed, a repeated statement (prepared from its second run) gives the same rows, a missing
// year table is still "no such object", and nothing can be written.
TEST_F(ClusterTest, TheLibrarysSessionsWorkOnAHotStandby) {
  const std::unique_ptr<Books> books = MakePostgresBooks({});
  books->Run(
      "CREATE TABLE D2007CredenceItem (subject_id TEXT, lender_money NUMERIC(18,4));"
      "INSERT INTO D2007CredenceItem VALUES ('1001', 1.5), ('1002', 2.25);");
  const std::string standby = OnStandby(*books);
  ASSERT_FALSE(standby.empty());
  const std::unique_ptr<data::Connection> connection = data::Open(standby);
  EXPECT_EQ(One(*connection, "select pg_is_in_recovery()"), Variant(true));
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(One(*connection, "select sum(lender_money) from D2007CredenceItem").text(), "3.7500");
  }
  EXPECT_EQ(One(*connection, "select count(*) from pg_prepared_statements"), Variant(int64_t{1}));
  EXPECT_EQ(ErrorOf([&] { connection->Execute("select * from D2006CredenceItem"); }).Number,
            error_number::kNoSuchObject);
  const CaughtError write =
      ErrorOf([&] { connection->Execute("insert into D2007CredenceItem values ('9', 1)"); });
  EXPECT_EQ(write.Number, error_number::kStatementError);
  EXPECT_NE(write.Description.find("SQLSTATE 25006"), std::string::npos) << write.Description;
}

// On a standby the state token is the position up to which it has received the primary's WAL,
// where it has replayed all of it (its snapshots do not list the transactions in progress): none
// on a session's first snapshot, which tells that it is a standby; then the same while nothing is
// received, and another once a commit on the primary is replayed.
TEST_F(ClusterTest, AStandbysStateTokenMovesWithItsReplay) {
  const std::unique_ptr<Books> books = MakePostgresBooks({});
  books->Run("CREATE TABLE D2007CredenceItem (subject_id TEXT, lender_money NUMERIC(18,4))");
  const std::string standby = OnStandby(*books);
  ASSERT_FALSE(standby.empty());
  const std::unique_ptr<data::Connection> connection = data::Open(standby);
  const auto token = [&] {
    connection->BeginSnapshot();
    const std::optional<std::string> read = connection->StateToken();
    connection->EndSnapshot();
    return read;
  };
  EXPECT_EQ(token(), std::nullopt);
  // Taken until one is there: a standby that has not replayed all it received gives none (other
  // tests' commits on the primary are replayed too).
  const auto some_token = [&] {
    std::optional<std::string> read = token();
    for (int attempt = 0; attempt < 500 && !read; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      read = token();
    }
    return read;
  };
  const std::optional<std::string> first = some_token();
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find(" received "), std::string::npos) << *first;
  books->Run("INSERT INTO D2007CredenceItem VALUES ('1001', 1.5)");
  ASSERT_TRUE(WaitForStandbyReplay());
  const std::optional<std::string> second = some_token();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);
}

// ---- Sessions lost and opened again ----

// A TCP forwarder on the loopback between the library and the test server, which the test can
// cut as a failing network or a failover would (every link closed, and every new connection
// closed at once) and mend again. It counts the connections made to it: the attempts to connect.
class Forwarder {
 public:
  explicit Forwarder(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Forwarder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }

  // Closes every link and, until Mend, every new connection at once; returns when it is done.
  void Cut() {
    std::unique_lock<std::mutex> lock(mutex_);
    cut_ = true;
    closing_ = true;
    done_.wait(lock, [this] { return !closing_; });
  }
  void Mend() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = false;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }

  // Copies what is waiting on `from` to `to`; false when `from` has ended or either failed.
  static bool Pump(int from, int to) {
    char buffer[65536];
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t m = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  void Loop() {
    std::vector<std::pair<int, int>> links;  // (the library's end, the server's end)
    const auto close_link = [](const std::pair<int, int>& link) {
      ::close(link.first);
      ::close(link.second);
    };
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
          for (const auto& link : links) close_link(link);
          links.clear();
          closing_ = false;
          done_.notify_all();
        }
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [client, server] : links) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (size_t i = links.size(); i-- > 0;) {
        const auto [client, server] = links[i];
        const bool ok = (fds[1 + 2 * i].revents == 0 || Pump(client, server)) &&
                        (fds[2 + 2 * i].revents == 0 || Pump(server, client));
        if (!ok) {
          close_link(links[i]);
          links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[0].revents & POLLIN) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        ++connections_;
        bool cut = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          cut = cut_;
        }
        const int server = cut ? -1 : ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in target = Loopback(target_port_);
        if (server < 0 ||
            ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
          if (server >= 0) ::close(server);
          ::close(client);
          continue;
        }
        links.emplace_back(client, server);
      }
    }
    for (const auto& link : links) close_link(link);
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  bool cut_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// Books of two lines on the test server, reached through a forwarder.
class PostgresHealingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TALLYWEAVE_TEST_PG").empty()) {
      GTEST_SKIP() << "TALLYWEAVE_TEST_PG is not set (run under scripts/with-test-postgres)";
    }
    books_ = MakePostgresBooks({});
    books_->Run("CREATE TABLE lines (a INTEGER); INSERT INTO lines VALUES (1), (2);");
    forwarder_ =
        std::make_unique<Forwarder>(std::stoi(ConninfoValue(books_->connection_string(), "port")));
    ASSERT_NE(forwarder_->port(), 0);
  }

  // The books' connection string with the forwarder in place of the server.
  std::string ThroughForwarder() const {
    return books_->connection_string() +
           " host=127.0.0.1 port=" + std::to_string(forwarder_->port());
  }

  static Variant Count(data::Connection& connection) {
    return One(connection, "select count(*) from lines");
  }

  std::unique_ptr<Books> books_;
  std::unique_ptr<Forwarder> forwarder_;
};

// The network fails under a connection of the library's own: every statement fails at once with
// 0x80004005 while connecting is tried again only after a delay that doubles from 100 ms, never
// once per statement; once the network is back, the next attempt opens a new session, as
// read-only as the first, on which the statements run again.
TEST_F(PostgresHealingTest, ALostSessionIsOpenedAgainAfterADelayThatGrows) {
  const std::unique_ptr<data::Connection> connection = data::Open(ThroughForwarder());
  EXPECT_EQ(Count(*connection), Variant(int64_t{2}));
  EXPECT_EQ(Count(*connection), Variant(int64_t{2}));  // prepared from here on
  const int before = forwarder_->connections();

  forwarder_->Cut();
  int statements = 0;
  for (const auto end = steady_clock::now() + 1s; steady_clock::now() < end; ++statements) {
    EXPECT_EQ(ErrorOf([&] { Count(*connection); }).Number, kCannotOpen);
  }
  const int attempts = forwarder_->connections() - before;
  EXPECT_GE(statements, 100);
  // Each of them counts as a failure of the connection, not of its statement.
  EXPECT_EQ(connection->connection_failures(), static_cast<uint64_t>(statements));
  EXPECT_EQ(connection->connection_failure_cause().Number, kCannotOpen);
  // At once, and after 100, 200 and 400 ms: no more fit into the second.
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 4);

  forwarder_->Mend();
  std::optional<Variant> healed;
  for (const auto end = steady_clock::now() + 10s; !healed && steady_clock::now() < end;) {
    try {
      healed = Count(*connection);
    } catch (const CaughtError& error) {
      EXPECT_EQ(error.Number, kCannotOpen);
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(healed.has_value()) << "the connection was not opened again";
  EXPECT_EQ(*healed, Variant(int64_t{2}));
  const uint64_t failures = connection->connection_failures();
  // Statements that came before the delay was over did not try to connect.
  EXPECT_EQ(forwarder_->connections() - before, attempts + 1);
  EXPECT_EQ(Count(*connection), Variant(int64_t{2}));
  const CaughtError write = ErrorOf([&] { connection->Execute("insert into lines values (3)"); });
  EXPECT_NE(write.Description.find("SQLSTATE 25006"), std::string::npos) << write.Description;
  EXPECT_EQ(Count(*connection), Variant(int64_t{2}));
  // Statements that fail on their own are no failure of the connection.
  EXPECT_EQ(ErrorOf([&] { connection->Execute("select * from nowhere"); }).Number,
            error_number::kNoSuchObject);
  EXPECT_EQ(connection->connection_failures(), failures);
}

// A session the server ended while it was idle (a restart, a failover, an administrator) is
// replaced before the next statement, which then succeeds on the new session.
TEST_F(PostgresHealingTest, ASessionEndedWhileIdleIsReplacedBeforeTheNextStatement) {
  const std::unique_ptr<data::Connection> connection = data::Open(books_->connection_string());
  const int64_t pid = One(*connection, "select pg_backend_pid()").integer();
  data::PgConnHandle admin(PQconnectdb(Env("TALLYWEAVE_TEST_PG").c_str()));
  ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK);
  const std::string gone =
      "select pg_terminate_backend(" + std::to_string(pid) +
      ", 10000) and not exists (select from pg_stat_activity where pid = " + std::to_string(pid) +
      ")";
  data::PgResultHandle result(PQexec(admin.get(), gone.c_str()));
  ASSERT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorMessage(admin.get());
  ASSERT_STREQ(PQgetvalue(result.get(), 0, 0), "t");

  EXPECT_NE(One(*connection, "select pg_backend_pid()").integer(), pid);
  EXPECT_EQ(Count(*connection), Variant(int64_t{2}));
}

// A host's connection is the host's to open again: after the network came back the library
// still fails its statements, and never connects on the host's behalf.
TEST_F(PostgresHealingTest, AHostsConnectionIsNeverOpenedAgain) {
  data::PgConnHandle host(PQconnectdb(ThroughForwarder().c_str()));
  ASSERT_EQ(PQstatus(host.get()), CONNECTION_OK) << PQerrorMessage(host.get());
  const std::unique_ptr<data::Connection> connection = data::WrapPostgres(host.get());
  EXPECT_EQ(Count(*connection), Variant(int64_t{2}));
  const int before = forwarder_->connections();

  forwarder_->Cut();
  forwarder_->Mend();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ErrorOf([&] { Count(*connection); }).Number, kCannotOpen);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(forwarder_->connections(), before);
  EXPECT_EQ(PQstatus(host.get()), CONNECTION_BAD);
  // The host's connection counts its failures as the library's own does.
  EXPECT_EQ(connection->connection_failures(), 3u);
  EXPECT_EQ(connection->connection_failure_cause().Number, kCannotOpen);
}

// A whole report whose connection is cut in the middle fails as a whole: every answer 0 and
// failed with the one warning of the call's error, which names the cause, on a connection of the
// library's own and on a host's. Once the network is back, the same Dev asks again on the same
// connection of its own (opened again by the library) and gets every figure.
TEST_F(PostgresHealingTest, AWholeReportOnALostConnectionFailsAsAWhole) {
  const std::unique_ptr<Books> books = MakePostgresBooks({"hardening_books.sql"});
  Forwarder forwarder(std::stoi(ConninfoValue(books->connection_string(), "port")));
  ASSERT_NE(forwarder.port(), 0);
  const std::string through =
      books->connection_string() + " host=127.0.0.1 port=" + std::to_string(forwarder.port());
  Dev dev;
  dev.Create(Variant(int32_t{2007}), Variant(books->connection_string()),
             Variant(books->connection_string()));
  std::vector<ReportRequest> requests;
  for (const char* sid : {"1001", "1002", "5101", "1122", "1001+1002-2202", "6601", "2202"}) {
    ReportRequest request;
    request.Sid = sid;
    request.rdt = ReportDataType::期末;
    request.M1 = 1;
    request.M2 = 12;
    requests.push_back(request);
  }
  CaughtError error;
  const std::vector<ReportAnswer> expected =
      dev.GetReport(*Connection::Open(books->connection_string()), requests, {}, &error);
  ASSERT_EQ(error.Number, 0) << error.Description;
  ASSERT_NE(expected[0].value, Money());

  // The report reads its figures in a few grouped statements; the connection is cut after the
  // first of them, so the rest fail.
  size_t statements = 0;
  const auto cut_after_first = [&](const StatementTrace&) {
    if (++statements == 1) forwarder.Cut();
  };
  data::PgConnHandle host(PQconnectdb(through.c_str()));
  ASSERT_EQ(PQstatus(host.get()), CONNECTION_OK) << PQerrorMessage(host.get());
  const std::unique_ptr<Connection> wrapped = Connection::WrapPostgres(host.get());
  const std::unique_ptr<Connection> own = Connection::Open(through);
  ASSERT_NE(own, nullptr);
  for (Connection* connection : {wrapped.get(), own.get()}) {
    SCOPED_TRACE(connection == own.get() ? "the library's own" : "a host's");
    forwarder.Mend();
    statements = 0;
    connection->SetStatementObserver(cut_after_first);
    const std::vector<ReportAnswer> answers = dev.GetReport(*connection, requests, {}, &error);
    connection->SetStatementObserver({});
    EXPECT_GE(statements, 2u);
    EXPECT_EQ(error.Number, error_number::kConnectionLost);
    EXPECT_NE(error.Description.find("the connection to the books was lost during the report"),
              std::string::npos)
        << error.Description;
    ASSERT_EQ(answers.size(), requests.size());
    for (const ReportAnswer& answer : answers) {
      EXPECT_EQ(answer.value, Money()) << answer.Sid;
      EXPECT_TRUE(answer.failed);
      ASSERT_EQ(answer.warnings.size(), 1u);
      EXPECT_EQ(answer.warnings[0].rfind("-2147014842 " + error.Description, 0), 0u)
          << answer.warnings[0];
    }
  }

  forwarder.Mend();
  std::vector<ReportAnswer> again;
  for (const auto end = steady_clock::now() + 10s; steady_clock::now() < end;) {
    again = dev.GetReport(*own, requests, {}, &error);
    if (error.Number == 0) break;
    EXPECT_EQ(error.Number, error_number::kConnectionLost);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(error.Number, 0) << "the connection was not opened again: " << error.Description;
  ASSERT_EQ(again.size(), expected.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].value, expected[i].value) << again[i].Sid;
    EXPECT_FALSE(again[i].failed) << again[i].Sid;
  }
}

#endif  // TALLYWEAVE_WITH_POSTGRES

}  // namespace
}  // namespace tallyweave::testing
