// Bad input from the host and bad databases: every case ends in a clear warning or a defined
// figure, never a crash, a hang or a write to the books.
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef TALLYWEAVE_WITH_POSTGRES
#include <libpq-fe.h>
#endif

#include "books.h"
#include "data/connection_string.h"
#include "private_postgres.h"
#include "support/text.h"
#include "tallyweave/dev.h"
#include "test_support.h"

namespace tallyweave {

// Figures print as decimals in failure messages.
void PrintTo(const Money& money, std::ostream* out) { *out << money.ToString(); }

namespace {

using testing::TempDir;
using testing::WarningCapture;

// The bytes and modification time of a file, to prove that nothing wrote to it.
struct Fingerprint {
  std::string bytes;
  std::filesystem::file_time_type mtime;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint FingerprintOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::string(std::istreambuf_iterator<char>(in), {}),
          std::filesystem::last_write_time(path)};
}

Money Units(int64_t units) { return Money::FromUnits(units); }

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("books.db");
    testing::BuildSqliteDatabase(path_, {"hardening_books.sql"});
    before_ = FingerprintOf(path_);
    connection_ = Connection::Open(connection_string());
    ASSERT_NE(connection_, nullptr);
    Create();
  }

  void TearDown() override {
    connection_.reset();
    EXPECT_TRUE(FingerprintOf(path_) == before_) << "the books were written";
  }

  std::string connection_string() const { return "sqlite:" + path_; }

  void Create(const std::string& like = "%", const std::string& brackets = "'") {
    dev_.Create(Variant(int32_t{2007}), Variant(connection_string()), Variant(connection_string()),
                like, brackets);
  }

  // A closing-balance request for the whole year.
  ReportRequest Request(const std::string& sid, ReportDataType rdt = ReportDataType::期末) const {
    ReportRequest request;
    request.dCN = connection_.get();
    request.Sid = sid;
    request.rdt = rdt;
    request.M1 = 1;
    request.M2 = 12;
    return request;
  }

  Money Figure(ReportRequest request) { return dev_.GetReportData(request); }

  TempDir dir_;
  std::string path_;
  Fingerprint before_;
  std::unique_ptr<Connection> connection_;
  Dev dev_;
};

// Closing balance of 1001 for 2007: opening 1000, 200.25, 50 on 100101, 10 on 1900-01-01.
const Money k1001Closing = Units(12602500);

TEST_F(BadInputTest, HugeSubjectCodesEndInADefinedFigure) {
  WarningCapture warnings;
  struct Case {
    const char* name;
    std::string sid;
    Money expected;
    size_t warnings = 0;
  };
  std::string many_operands = "1001";
  for (int i = 1; i < 100000; ++i) many_operands += "+9";
  const std::vector<Case> cases = {
      {"1 MB of digits", std::string(1 << 20, '1'), Money()},
      {"1 MB of letters", std::string(1 << 20, 'A'), Money()},
      {"1 MB of blanks around a code",
       std::string(1 << 19, ' ') + "1001" + std::string(1 << 19, ' '), k1001Closing},
      {"100,000 operands", many_operands, k1001Closing},
      // One warning names the empty operands.
      {"100,000 empty operands", std::string(100000, '+'), Money(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warnings.messages.clear();
    const auto start = std::chrono::steady_clock::now();
    ReportRequest request = Request(c.sid);
    EXPECT_EQ(dev_.GetReportData(request), c.expected);
    EXPECT_EQ(warnings.messages.size(), c.warnings);
    EXPECT_EQ(request.Sid, std::string(support::TrimBlanks(c.sid)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
}

// Invalid UTF-8 and NUL bytes in each text parameter of GetReportData: a code that holds them is
// no code of the books, a date that holds them is no date (and says so).
TEST_F(BadInputTest, InvalidUtf8AndNulInEveryTextParameter) {
  WarningCapture warnings;
  const std::vector<std::string> bad = {"\xff\xfe",
                                        std::string("10\0"
                                                    "01",
                                                    5),
                                        "\xe4\xb8",
                                        "\xed\xa0\x80",
                                        "\xc0\xaf",
                                        std::string("P1\0' or '1'='1", 14)};
  struct Field {
    const char* name;
    std::string ReportRequest::*member;
    bool filters;  // a filter that matches nothing gives 0; a date that is none gives a warning
  };
  const Field fields[] = {
      {"Sid", &ReportRequest::Sid, true},
      {"Project", &ReportRequest::Project, true},
      {"Department", &ReportRequest::Department, true},
      {"Goods", &ReportRequest::Goods, true},
      {"Company", &ReportRequest::Company, true},
      {"ForeignCur", &ReportRequest::ForeignCur, true},
      {"Dx1", &ReportRequest::Dx1, false},
      {"Dx2", &ReportRequest::Dx2, false},
  };
  for (const Field& field : fields) {
    for (const std::string& value : bad) {
      SCOPED_TRACE(std::string(field.name) + " holding bytes of " + std::to_string(value.size()));
      warnings.messages.clear();
      ReportRequest request = Request("1001");
      request.*field.member = value;
      const Money figure = dev_.GetReportData(request);
      EXPECT_EQ(figure, Money());
      if (!field.filters) {
        EXPECT_EQ(warnings.messages.size(), 1u);
      }
    }
  }
}

// The same bytes in the text arguments of Create: a wildcard or delimiter that breaks the
// statements ends in a warning and 0, connection strings that open nothing end the cash figures
// in a warning and 0, and a good Create afterwards restores every figure.
TEST_F(BadInputTest, InvalidUtf8AndNulInCreate) {
  WarningCapture warnings;
  const std::vector<std::string> bad = {"\xff", std::string("%\0", 2), "\xe4\xb8",
                                        std::string(1, '\0')};
  for (const std::string& value : bad) {
    SCOPED_TRACE("value of " + std::to_string(value.size()) + " bytes");
    Create(value, "'");
    EXPECT_EQ(Figure(Request("1001")), Money()) << "wildcard";
    Create("%", value);
    const Money with_brackets = Figure(Request("1001"));
    EXPECT_TRUE(with_brackets == Money() || with_brackets == k1001Closing) << "delimiter";

    warnings.messages.clear();
    dev_.Create(Variant(int32_t{2007}), Variant(value), Variant(value));
    EXPECT_EQ(Figure(Request("1001")), k1001Closing) << "the host's connection still serves";
    EXPECT_EQ(Figure(Request("5101", ReportDataType::流入)), Money());
    EXPECT_FALSE(warnings.messages.empty()) << "the cash subjects could not be read";

    Create();
    EXPECT_EQ(Figure(Request("1001")), k1001Closing);
  }
}

// Codes that hold quotes and the characters of LIKE patterns and SQL comments are compared as
// written: they match only the code that is spelled the same and change no statement.
TEST_F(BadInputTest, QuotesWildcardsAndCommentsInCodes) {
  WarningCapture warnings;
  struct Case {
    const char* sid;
    ReportDataType rdt;
    std::string ReportRequest::*member;
    const char* value;
    Money expected;
    int16_t month = 0;   // the one month of the period; 0 for the whole year
    bool warns = false;  // an empty operand or a date that is none is reported
  };
  std::string ReportRequest::*none = nullptr;
  const Money credit_5101 = Units(7002500);  // 200.25 + 500
  const Case cases[] = {
      {"1002", ReportDataType::借方, &ReportRequest::Project, "P'Q", Units(1200000), 6},
      {"5101", ReportDataType::贷方, none, "", credit_5101},
      {"5101", ReportDataType::贷方, &ReportRequest::Project, "P%", Money()},
      {"5101", ReportDataType::贷方, &ReportRequest::Project, "P_", Money()},
      {"5101", ReportDataType::贷方, &ReportRequest::Project, "[P1]", Money()},
      // A dimension code holding "-" is composite unless its table holds it whole:
      // P1'-- is (P1' - no filter) - no filter.
      {"5101", ReportDataType::贷方, &ReportRequest::Project, "P1'--", Units(-14005000), 0, true},
      {"2202", ReportDataType::贷方, &ReportRequest::Project, "Q--1", Units(15000), 6},
      {"5101", ReportDataType::贷方, &ReportRequest::Project, "P1'or'1'='1", Money()},
      {"5101", ReportDataType::贷方, &ReportRequest::Department, "%", Money()},
      {"5101", ReportDataType::贷方, &ReportRequest::Goods, "G_", Money()},
      {"5101", ReportDataType::贷方, &ReportRequest::Company, "C1';delete/**/from/**/carrydown;--",
       Units(-14005000), 0, true},
      {"5101", ReportDataType::贷方, &ReportRequest::ForeignCur, "%", Money()},
      {"5101", ReportDataType::贷方, &ReportRequest::ForeignCur, "U'S--D", Units(-7002500), 0,
       true},
      {"1001'", ReportDataType::期末, none, "", Money()},
      {"1001%", ReportDataType::期末, none, "", Money()},
      {"100_", ReportDataType::期末, none, "", Money()},
      {"[1001]", ReportDataType::期末, none, "", Money()},
      {"1001--", ReportDataType::期末, none, "", Money(), 0, true},
      {"1001--1002", ReportDataType::期末, none, "", Units(-47700000), 0, true},  // "1001-" is 0
      {"1001", ReportDataType::期末, &ReportRequest::Dx2, "2007-06-30'", Money(), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sid) + " / " + c.value);
    warnings.messages.clear();
    ReportRequest request = Request(c.sid, c.rdt);
    if (c.month != 0) request.M1 = request.M2 = c.month;
    if (c.member != nullptr) request.*c.member = c.value;
    EXPECT_EQ(dev_.GetReportData(request), c.expected);
    EXPECT_EQ(warnings.messages.size(), c.warns ? 1u : 0u);
  }
  // The rules are still there after the attempt above.
  EXPECT_EQ(Figure(Request("5101", ReportDataType::累计)), Units(7002500));
}

TEST_F(BadInputTest, NullAndClosedConnections) {
  WarningCapture warnings;
  ReportRequest request = Request("1001");
  request.dCN = nullptr;
  EXPECT_EQ(dev_.GetReportData(request), Money());
  EXPECT_FALSE(warnings.messages.empty()) << "a null connection is reported";

  warnings.messages.clear();
  request = Request("1001+1002", ReportDataType::流入);
  request.dCN = nullptr;
  EXPECT_EQ(dev_.GetReportData(request), Money());
  EXPECT_FALSE(warnings.messages.empty());

  warnings.messages.clear();
  auto closed = Connection::Open(connection_string());
  ASSERT_NE(closed, nullptr);
  closed->Close();
  EXPECT_FALSE(closed->IsOpen());
  for (ReportDataType rdt : {ReportDataType::期末, ReportDataType::流入, ReportDataType::借余}) {
    request = Request("1001", rdt);
    request.dCN = closed.get();
    EXPECT_EQ(dev_.GetReportData(request), Money());
  }
  EXPECT_FALSE(warnings.messages.empty()) << "a closed connection is reported";
  closed->Close();  // closing twice is harmless

  warnings.messages.clear();
  EXPECT_EQ(Figure(Request("1001")), k1001Closing) << "the host's own connection is untouched";
  EXPECT_TRUE(warnings.messages.empty());
}

TEST_F(BadInputTest, FileThatIsNotADatabase) {
  WarningCapture warnings;
  const std::string text_file = dir_.File("notes.txt");
  std::ofstream(text_file) << "This is a letter, not a set of books.\n" << std::string(5000, 'x');
  const Fingerprint text_before = FingerprintOf(text_file);

  CaughtError error;
  EXPECT_EQ(Connection::Open("sqlite:" + text_file, &error), nullptr);
  EXPECT_EQ(error.Number, error_number::kCannotOpen) << error.Description;
  EXPECT_EQ(Connection::Open(dir_.File("missing.db"), &error), nullptr);

  // The library's own connection for the cash subjects opens the same file and fails.
  dev_.Create(Variant(int32_t{2007}), Variant("sqlite:" + text_file),
              Variant("sqlite:" + text_file));
  EXPECT_EQ(Figure(Request("5101", ReportDataType::流入)), Money());
  ASSERT_FALSE(warnings.messages.empty());
  EXPECT_NE(warnings.messages.front().find("GetCashSbj()"), std::string::npos)
      << warnings.messages.front();
  EXPECT_TRUE(FingerprintOf(text_file) == text_before);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing.db")));
}

// A database file cut short: either it does not open, or the figures that lost their pages
// come with a warning; none is silently wrong.
TEST_F(BadInputTest, TruncatedDatabaseFile) {
  WarningCapture warnings;
  struct Cell {
    const char* sid;
    ReportDataType rdt;
  };
  std::vector<Cell> cells;
  std::vector<Money> intact;
  for (const char* sid : {"1001", "1002", "5101", "2202", "1122"}) {
    for (ReportDataType rdt :
         {ReportDataType::期末, ReportDataType::累计, ReportDataType::流入, ReportDataType::借余}) {
      cells.push_back({sid, rdt});
      intact.push_back(Figure(Request(sid, rdt)));
    }
  }
  ASSERT_TRUE(warnings.messages.empty());

  const std::string copy = dir_.File("truncated.db");
  for (const double keep : {0.5, 0.25, 0.9}) {
    SCOPED_TRACE("kept " + std::to_string(keep));
    std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
    const auto size = std::filesystem::file_size(copy);
    std::filesystem::resize_file(copy, static_cast<uintmax_t>(static_cast<double>(size) * keep));
    const Fingerprint copy_before = FingerprintOf(copy);

    CaughtError error;
    auto truncated = Connection::Open("sqlite:" + copy, &error);
    if (truncated == nullptr) {
      EXPECT_EQ(error.Number, error_number::kCannotOpen);
      continue;
    }
    Dev dev;  // a context of its own: the cash subjects are read from the cut file
    dev.Create(Variant(int32_t{2007}), Variant("sqlite:" + copy), Variant("sqlite:" + copy));
    warnings.messages.clear();
    int wrong = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
      ReportRequest request = Request(cells[i].sid, cells[i].rdt);
      request.dCN = truncated.get();
      wrong += dev.GetReportData(request) != intact[i];
    }
    EXPECT_TRUE(wrong == 0 || !warnings.messages.empty())
        << wrong << " figures differ from the intact books without a warning";
    truncated.reset();
    EXPECT_TRUE(FingerprintOf(copy) == copy_before);
  }
  Create();
}

// Passwords never reach a warning: every form of connection string, with passwords that hold
// the characters that end other parts of it, is redacted wherever the library quotes it, and
// the warnings of a failed own connection do not hold the password.
TEST_F(BadInputTest, PasswordsNeverReachAWarning) {
  struct Case {
    std::string connection_string;
    std::string password;
  };
  const Case cases[] = {
      {"postgresql://reader:pa?ss-word@127.0.0.1:1/books", "pa?ss-word"},
      {"postgresql://reader:pa#ss-word@127.0.0.1:1/books", "pa#ss-word"},
      {"postgres://reader:s3cret-word@127.0.0.1:1/books?sslmode=disable", "s3cret-word"},
      {"postgresql://reader@127.0.0.1:1/books?password=s3cret-word&sslmode=disable", "s3cret-word"},
      // libpq reads the password "pa#ss-word": a "#" does not end a parameter there.
      {"postgresql://reader@127.0.0.1:1/books?password=pa#ss-word", "ss-word"},
      {"host=127.0.0.1 port=1 dbname=books user=reader password='s3 cr\\'et-word'",
       "s3 cr'et-word"},
      {"host=127.0.0.1 port=1 dbname=books password = spaced-secret", "spaced-secret"},
      // An unquoted value may escape a blank: the password is "my secret-word".
      {"host=127.0.0.1 port=1 dbname=books password=my\\ secret-word user=reader", "secret-word"},
      {"Provider=PostgreSQL;Host=127.0.0.1;Port=1;Database=books;User ID=reader;"
       "Password=\"pa;ss\"\"word\"",
       "pa;ss\"word"},
      {"Provider=PostgreSQL;Server=127.0.0.1;Port=1;Uid=reader;Pwd='long secret word';",
       "long secret word"},
      {"Provider=Unknown;Data Source=x;Password=unknown-secret", "unknown-secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(data::RedactConnectionString(c.connection_string));
    EXPECT_EQ(data::RedactConnectionString(c.connection_string).find(c.password),
              std::string::npos);

    WarningCapture warnings;
    CaughtError error;
    EXPECT_EQ(Connection::Open(c.connection_string, &error), nullptr);
    EXPECT_EQ(error.Description.find(c.password), std::string::npos);
    dev_.Create(Variant(int32_t{2007}), Variant(c.connection_string), Variant(c.connection_string));
    EXPECT_EQ(Figure(Request("5101", ReportDataType::流入)), Money());
    ASSERT_FALSE(warnings.messages.empty());
    for (const std::string& message : warnings.messages) {
      EXPECT_EQ(message.find(c.password), std::string::npos);
    }
  }
  Create();
}

// Another process holds the books under an exclusive lock (a writer in the middle of a
// transaction): the request ends in a warning and 0 within bounded time, and once the writer is
// done the same connection gives the right figures again.
TEST_F(BadInputTest, DatabaseLockedByAWriter) {
  WarningCapture warnings;
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Figure(Request("1001")), Money());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(warnings.messages.empty()) << "a locked database is reported";

  ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  // The writer's rollback may touch the file; the reads below must not.
  before_ = FingerprintOf(path_);

  warnings.messages.clear();
  EXPECT_EQ(Figure(Request("1001")), k1001Closing);
  EXPECT_TRUE(warnings.messages.empty());
}

// The tallyweave command beside this test's build folder (BUILD/tools/tallyweave).
std::filesystem::path CommandPath() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" /
         "tallyweave";
}

struct CommandResult {
  bool exited = false;  // ended by exit, not by a signal
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the command with `args` (words without quotes or blanks of their own), standard input
// from `input`, in `dir`.
CommandResult RunCommand(const TempDir& dir, const std::string& args, const std::string& input) {
  const std::string in = dir.File("command.in");
  const std::string out = dir.File("command.out");
  const std::string err = dir.File("command.err");
  std::ofstream(in, std::ios::binary) << input;
  const std::string line =
      "'" + CommandPath().string() + "' " + args + " <'" + in + "' >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(line.c_str());
  CommandResult result;
  // The shell reports a command killed by a signal as 128 + the signal.
  result.exited = raw != -1 && WIFEXITED(raw) && WEXITSTATUS(raw) < 128;
  result.status = result.exited ? WEXITSTATUS(raw) : -1;
  result.out = FingerprintOf(out).bytes;
  result.err = FingerprintOf(err).bytes;
  return result;
}

class CommandBadInputTest : public BadInputTest {
 protected:
  void SetUp() override {
    BadInputTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(CommandPath())) << "build the tallyweave command first";
  }
  std::string Books() const { return "--db sqlite:" + path_ + " --year 2007"; }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every batch line gets its answer line, however it is malformed, and the lines after a bad one
// are still answered.
TEST_F(CommandBadInputTest, BatchAnswersEveryLine) {
  const std::vector<std::string> bad = {
      R"({"Sid":"1001","M1":1e400})",
      R"({"Sid":"1001","rdt":-1e999})",
      R"({"Sid":"1001","YY":123456789012345678901234567890})",
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"Sid":")" + std::string(1 << 20, '1') + R"("})",
      "{\"Sid\":\"\xff\xfe\"}",
      std::string("{\"Sid\":\"10\0"
                  "01\"}",
                  14),
      R"({"Sid":"1001","Project":"P1\u0000' or '1'='1"})",
      "{\"Sid\"",
  };
  const std::string good = R"({"Sid":"1001","rdt":5,"M1":1,"M2":12})";
  std::string input;
  for (const std::string& line : bad) input += line + "\n" + good + "\n";

  const CommandResult result = RunCommand(dir_, "batch " + Books(), input);
  ASSERT_TRUE(result.exited) << "the command was killed: " << result.err.substr(0, 500);
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 500);
  const std::vector<std::string> answers = Lines(result.out);
  ASSERT_EQ(answers.size(), 2 * bad.size());
  for (size_t i = 0; i < answers.size(); i += 2) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_NE(answers[i + 1].find(R"("value":"1260.2500")"), std::string::npos) << answers[i + 1];
  }
}

// A template of 100,000 cells, one in ten a formula, is filled whole in bounded time; a template
// with one malformed formula among them is refused with the cell named, and no output is written.
TEST_F(CommandBadInputTest, TemplateOf100000Cells) {
  const std::string formula = R"x("=期末(""1001"", M1=1, M2=12)")x";
  std::string text;
  for (int row = 0; row < 1000; ++row) {
    for (int column = 0; column < 100; ++column) {
      if (column > 0) text += ',';
      text += column % 10 == 0 ? formula : "r" + std::to_string(row) + "c" + std::to_string(column);
    }
    text += '\n';
  }
  const std::string template_path = dir_.File("big.csv");
  std::ofstream(template_path, std::ios::binary) << text;
  const std::string output = dir_.File("big-out.csv");

  const auto start = std::chrono::steady_clock::now();
  CommandResult result =
      RunCommand(dir_, "fill '" + template_path + "' " + Books() + " -o '" + output + "'", "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 500);
  const std::string filled = FingerprintOf(output).bytes;
  EXPECT_EQ(Lines(filled).size(), 1000u);
  size_t figures = 0;
  for (size_t at = filled.find("1,260.25"); at != std::string::npos;
       at = filled.find("1,260.25", at + 1)) {
    ++figures;
  }
  EXPECT_EQ(figures, 10000u);

  const std::string malformed = R"x("=期末(""1001"", M1=1,,)")x";
  text.replace(text.rfind(formula), formula.size(), malformed);
  std::ofstream(template_path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::remove(output);
  result = RunCommand(dir_, "fill '" + template_path + "' " + Books() + " -o '" + output + "'", "");
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("big.csv:"), std::string::npos) << result.err.substr(0, 500);
  EXPECT_FALSE(std::filesystem::exists(output)) << "a refused template writes no output";
}

#ifdef TALLYWEAVE_WITH_POSTGRES

// Starts `work` on a thread of its own; the future is ready when it has finished. The thread is
// detached, so a test may stop waiting for it; it holds only what `work` owns.
std::future<void> StartDetached(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, work = std::move(work)] {
    work();
    done->set_value();
  }).detach();
  return finished;
}

// A TCP port on the loopback that takes connections into its backlog but never answers.
class SilentServer {
 public:
  SilentServer() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 16) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (socket_ >= 0) ::close(socket_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

// A PostgreSQL server that accepts the connection and never answers: opening a connection, the
// host's or the library's own for the cash subjects, gives up in bounded time instead of waiting
// for ever.
TEST_F(BadInputTest, PostgresServerThatNeverAnswers) {
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  const std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(server.port()) + " dbname=books user=reader";

  auto opened = std::make_shared<std::pair<bool, int32_t>>(true, 0);
  std::future<void> open_done = StartDetached([opened, conninfo] {
    CaughtError error;
    opened->first = Connection::Open(conninfo, &error) != nullptr;
    opened->second = error.Number;
  });

  auto cash = std::make_shared<std::pair<Money, size_t>>();
  const std::string books = connection_string();
  std::future<void> cash_done = StartDetached([cash, conninfo, books] {
    WarningCapture warnings;
    auto connection = Connection::Open(books);
    Dev dev;
    dev.Create(Variant(int32_t{2007}), Variant(conninfo), Variant(conninfo));
    ReportRequest request;
    request.dCN = connection.get();
    request.Sid = "5101";
    request.rdt = ReportDataType::流入;
    request.M1 = 1;
    request.M2 = 12;
    cash->first = dev.GetReportData(request);
    cash->second = warnings.messages.size();
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const bool open_finished = open_done.wait_until(deadline) == std::future_status::ready;
  const bool cash_finished = cash_done.wait_until(deadline) == std::future_status::ready;
  ASSERT_TRUE(open_finished) << "opening a connection to a silent server hangs";
  EXPECT_FALSE(opened->first);
  EXPECT_EQ(opened->second, error_number::kCannotOpen);
  ASSERT_TRUE(cash_finished) << "the cash subjects' own connection hangs";
  EXPECT_EQ(cash->first, Money());
  EXPECT_GE(cash->second, 1u);
}

// The server goes down in the middle of a report: the requests after it end in warnings and 0
// within bounded time, never a crash or a hang; once it is back, the same connection (opened
// again by the library) and a new one give the right figures again.
TEST(PostgresBadInputTest, ServerStoppedInTheMiddleOfAReport) {
  if (std::getenv("TALLYWEAVE_TEST_PG") == nullptr) {
    GTEST_SKIP() << "needs a PostgreSQL test server: run under scripts/with-test-postgres";
  }
  testing::PrivatePostgres server;
  ASSERT_TRUE(server.ok()) << "the private PostgreSQL cluster could not be started";
  const std::unique_ptr<testing::Books> books = server.MakeBooks({"hardening_books.sql"});
  ASSERT_NE(books, nullptr);
  ASSERT_TRUE(server.Checkpoint());

  struct Cell {
    const char* sid;
    ReportDataType rdt;
  };
  const Cell cells[] = {{"1001", ReportDataType::期末}, {"1002", ReportDataType::期末},
                        {"5101", ReportDataType::累计}, {"5101", ReportDataType::流入},
                        {"1122", ReportDataType::借余}, {"1001+1002-2202", ReportDataType::期末},
                        {"6601", ReportDataType::流出}, {"2202", ReportDataType::年初贷余}};
  auto figures = [&](Dev& dev, Connection* connection) {
    std::vector<Money> out;
    for (const Cell& cell : cells) {
      ReportRequest request;
      request.dCN = connection;
      request.Sid = cell.sid;
      request.rdt = cell.rdt;
      request.M1 = 1;
      request.M2 = 12;
      out.push_back(dev.GetReportData(request));
    }
    return out;
  };

  WarningCapture warnings;
  Dev dev;
  dev.Create(Variant(int32_t{2007}), Variant(books->connection_string()),
             Variant(books->connection_string()));
  auto connection = books->Connect();
  ASSERT_NE(connection, nullptr);
  const std::vector<Money> expected = figures(dev, connection.get());
  ASSERT_TRUE(warnings.messages.empty()) << warnings.messages.front();
  ASSERT_EQ(expected[0], k1001Closing);

  // The server stops at the fourth event turn of the report: in the middle of its first cells.
  int turns = 0;
  bool stopped = false;
  warnings.on_events = [&] {
    if (++turns == 4) stopped = server.Stop();
  };
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Money> during = figures(dev, connection.get());
  warnings.on_events = nullptr;
  ASSERT_TRUE(stopped) << "the server did not stop";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(warnings.messages.empty()) << "the lost server is reported";
  for (size_t i = 0; i < during.size(); ++i) {
    EXPECT_TRUE(during[i] == expected[i] || during[i] == Money()) << cells[i].sid;
  }
  EXPECT_EQ(during.back(), Money()) << "the last cell ran after the server went";

  ASSERT_TRUE(server.Restart()) << "the server did not start again";
  // The same connection, the library's own, is opened again once the delay after its last failed
  // attempt is over (a few seconds at most), and gives the right figures from then on.
  std::vector<Money> after;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < end;) {
    warnings.messages.clear();
    after = figures(dev, connection.get());
    if (warnings.messages.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(after, expected);
  EXPECT_TRUE(warnings.messages.empty()) << warnings.messages.front().substr(0, 400);
  EXPECT_EQ(figures(dev, connection.get()), expected);
  warnings.messages.clear();
  auto fresh = books->Connect();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(figures(dev, fresh.get()), expected);
  EXPECT_TRUE(warnings.messages.empty()) << warnings.messages.front().substr(0, 400);
}

#endif  // TALLYWEAVE_WITH_POSTGRES

}  // namespace
}  // namespace tallyweave
