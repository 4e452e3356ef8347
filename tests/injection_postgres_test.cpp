// No input of Create or of a request reaches the books on PostgreSQL: texts made to end a literal,
// comment out the rest of a statement, turn the session writable or write a large object go
// through every text argument, on the library's own connection and on a host's, and the books
// dump byte for byte as they did before (run under scripts/with-test-postgres).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "books.h"
#include "engine_books.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "test_support.h"

#ifdef TALLYWEAVE_WITH_POSTGRES
#include <libpq-fe.h>
#endif

namespace tallyweave::testing {
namespace {

#ifdef TALLYWEAVE_WITH_POSTGRES

using enum ReportDataType;

// A text for the shell, between single quotes.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The first line a shell command prints, or empty text.
std::string FirstLineOf(const std::string& command) {
  std::array<char, 4096> line{};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  std::string out;
  if (std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) out = line.data();
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// pg_dump of the server's own version, found where scripts/test-postgres finds the server: in
// pg_config's bindir, else the newest /usr/lib/postgresql/*/bin.
std::string PgDump() {
  namespace fs = std::filesystem;
  const std::string bindir = FirstLineOf("pg_config --bindir 2>/dev/null");
  if (!bindir.empty() && fs::exists(fs::path(bindir) / "pg_dump")) {
    return (fs::path(bindir) / "pg_dump").string();
  }
  std::string best;
  int best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const fs::path candidate = entry.path() / "bin" / "pg_dump";
    const int version = std::atoi(entry.path().filename().string().c_str());
    if (fs::exists(candidate) && version > best_version) {
      best = candidate.string();
      best_version = version;
    }
  }
  return best;
}

// The whole dump of the books' database: schema, rows and large objects.
std::string Dump(const std::string& pg_dump, const Books& books, const TempDir& dir) {
  const std::string file = dir.File("dump.sql");
  const std::string command = ShellQuoted(pg_dump) +
                              " --no-password --dbname=" + ShellQuoted(books.connection_string()) +
                              " --file=" + ShellQuoted(file) + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  // Recent pg_dump guards its script with a \restrict line holding a random key; it is no part of
  // the books.
  std::ifstream in(file, std::ios::binary);
  std::string dump;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("\\restrict ", 0) == 0 || line.rfind("\\unrestrict ", 0) == 0) continue;
    dump += line + "\n";
  }
  return dump;
}

// Texts that would change a statement if they reached it unquoted: quotes of every kind, comment
// markers, semicolons, PostgreSQL's dollar and escape literals, bracket names, and the calls that
// turn the session writable or write a large object.
const char* const kPayloads[] = {
    "'",
    "''",
    "\"",
    ";",
    "--",
    "/*",
    "#",
    "]",
    "' or 1=1 --",
    "0 and (select count(*) from pg_tables where tablename like 'd%')>0 --",
    "'2000-01-01' and (select set_config('default_transaction_read_only','off',false)) is not "
    "null --",
    "'2000-01-01' and (select lo_from_bytea(0, '\\x41')) is not null --",
    "'); select set_config('default_transaction_read_only','off',false); --",
    "'; select lo_from_bytea(0, '\\x41'); --",
    "x' union select cast(lo_from_bytea(0, 'x') as text) --",
    "1001' or lo_from_bytea(0, 'x')>0 or '",
    "$$; select lo_from_bytea(0, 'x'); $$",
    "E'\\' or lo_from_bytea(0, 'x')>0 --",
    "]; select lo_from_bytea(0, 'x') --",
    "#2007-01-01# or lo_from_bytea(0, 'x')>0 --",
    "/* */ select set_config('default_transaction_read_only','off',false)",
    "P01+x' or lo_from_bytea(0,'x')>0 --",
};

// The requests of one payload: in the subject code, each filter, each date, composite and plain,
// over figures that read the carry-down rules, the cash subjects and the counterparties.
std::vector<ReportRequest> RequestsWith(const std::string& payload) {
  std::vector<ReportRequest> requests;
  for (const ReportDataType rdt : {期末, 本期, 流入, 借余}) {
    ReportRequest base = Request("1001", rdt, 1, 3);
    std::vector<ReportRequest> variants(9, base);
    variants[0].Sid = payload;
    variants[1].Sid = "1001+" + payload;
    variants[2].Project = payload;
    variants[3].Department = "D01-" + payload;
    variants[4].Goods = payload;
    variants[5].Company = payload;
    variants[6].ForeignCur = payload;
    variants[7].Dx1 = payload;
    variants[8].Dx2 = "2007-03-31" + payload;
    for (ReportRequest& request : variants) {
      request.YY = 2007;
      requests.push_back(request);
    }
  }
  return requests;
}

TEST(InjectionPostgresTest, NoInputOfCreateOrARequestReachesTheBooks) {
  if (std::getenv("TALLYWEAVE_TEST_PG") == nullptr) {
    GTEST_SKIP() << "TALLYWEAVE_TEST_PG is not set (run under scripts/with-test-postgres)";
  }
  const std::string pg_dump = PgDump();
  ASSERT_FALSE(pg_dump.empty()) << "no pg_dump (install the postgresql package)";
  TempDir dir;
  WarningCapture warnings(6);
  const std::unique_ptr<Books> books = MakePostgresBooks(BookFixtures());
  const std::string before = Dump(pg_dump, *books, dir);
  ASSERT_NE(before.find("d2007credenceitem"), std::string::npos);

  PGconn* host = PQconnectdb(books->connection_string().c_str());
  ASSERT_EQ(PQstatus(host), CONNECTION_OK);
  CaughtError error;
  std::unique_ptr<Connection> wrapped = Connection::WrapPostgres(host, &error);
  ASSERT_NE(wrapped, nullptr) << error.Description;
  const std::unique_ptr<Connection> own = books->Connect();
  const std::string db = books->connection_string();

  int figures = 0;
  for (Connection* cn : {own.get(), wrapped.get()}) {
    for (const char* payload : kPayloads) {
      SCOPED_TRACE(payload);
      Dev dev;
      const auto run = [&](ReportRequest request) {
        request.dCN = cn;
        (void)dev.GetReportData(request);  // what counts is that the books stay as they were
        ++figures;
      };
      // Every text argument of Create: the delimiter (refused), then the wildcard.
      dev.Create(Variant(int32_t{2007}), Variant(payload), Variant(db), "%", payload);
      for (const ReportDataType rdt : {期末, 本期, 流入, 借余}) run(Request("1001", rdt, 1, 3));
      dev.Create(Variant(int32_t{2007}), Variant(db), Variant(db), payload, "'");
      for (const ReportDataType rdt : {期末, 本期, 流入, 借余}) run(Request("1001", rdt, 1, 3));
      // Every text argument of a request, with either delimiter.
      for (const char* brackets : {"'", "#"}) {
        dev.Create(Variant(int32_t{2007}), Variant(db), Variant(db), "%", brackets);
        for (const ReportRequest& request : RequestsWith(payload)) run(request);
      }
    }
  }
  EXPECT_GT(figures, 1000);
  EXPECT_EQ(PQtransactionStatus(host), PQTRANS_IDLE);
  wrapped->Close();
  PQfinish(host);

  EXPECT_TRUE(Dump(pg_dump, *books, dir) == before) << "the books changed";
  // The dump does see a large object written.
  books->Run("select lo_from_bytea(0, 'x')");
  EXPECT_FALSE(Dump(pg_dump, *books, dir) == before);
}

#endif  // TALLYWEAVE_WITH_POSTGRES

}  // namespace
}  // namespace tallyweave::testing
