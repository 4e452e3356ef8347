// A private throwaway PostgreSQL cluster for the tests: see private_postgres.h.
#include "private_postgres.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifdef TALLYWEAVE_WITH_POSTGRES
#include <libpq-fe.h>
#endif

namespace tallyweave::testing {
namespace {

// Starts a PostgreSQL cluster through a shell script and drives it with pg_ctl and libpq. The
// constructor reads the script's output and takes the connection string and the cluster directory
// from it. The later calls build on those two values: SQL and new books go through the connection
// string, while stopping, restarting and the final cleanup go through the directory. If the start
// fails both stay empty, so callers check ok() before anything else.
std::string Script() { return std::string(TW_FIXTURE_DIR) + "/../../scripts/test-postgres"; }

int Shell(const std::string& line) { return std::system(line.c_str()); }

// The value of `export NAME='...'` in the script's output.
std::string Exported(const std::string& text, const std::string& name) {
  // The opening `='` belongs to the search text, so asking for TALLYWEAVE_TEST_PG does not match
  // the line that exports TALLYWEAVE_TEST_PG_DIR.
  const std::string head = "export " + name + "='";
  const size_t at = text.find(head);
  if (at == std::string::npos) return "";
  const size_t start = at + head.size();
  // The value ends at the next single quote. Without one the result is empty, the same as for a
  // name that is not there.
  const size_t end = text.find('\'', start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

}  // namespace

PrivatePostgres::PrivatePostgres() {
  FILE* pipe = popen(("'" + Script() + "' start 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return;
  std::string text;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  // pclose waits for the script and gives its exit status. On failure the output is dropped
  // unread, and ok() stays false.
  if (pclose(pipe) != 0) return;
  conninfo_ = Exported(text, "TALLYWEAVE_TEST_PG");
  dir_ = Exported(text, "TALLYWEAVE_TEST_PG_DIR");
}

PrivatePostgres::~PrivatePostgres() {
  // An empty directory means that no start was recorded, so there is nothing to stop.
  if (!dir_.empty()) Shell("'" + Script() + "' stop '" + dir_ + "' >/dev/null 2>&1");
}

// MakePostgresBooks creates its database on the server that TALLYWEAVE_TEST_PG names: this one,
// for the time of the call.
std::unique_ptr<Books> PrivatePostgres::MakeBooks(const std::vector<std::string>& fixtures) const {
  const char* shared = std::getenv("TALLYWEAVE_TEST_PG");
  const std::string saved = shared == nullptr ? "" : shared;
  // The environment belongs to the whole process, so no other thread may read or set it until the
  // old value is put back below.
  setenv("TALLYWEAVE_TEST_PG", conninfo_.c_str(), 1);
  std::unique_ptr<Books> books = MakePostgresBooks(fixtures);
  setenv("TALLYWEAVE_TEST_PG", saved.c_str(), 1);
  return books;
}

bool PrivatePostgres::Run(const std::string& sql) const {
#ifdef TALLYWEAVE_WITH_POSTGRES
  PGconn* conn = PQconnectdb(conninfo_.c_str());
  bool done = false;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    // Both kinds of success count: CHECKPOINT ends as a finished command, a SELECT as a set of
    // rows.
    done = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    PQclear(result);
  }
  // libpq needs this call even when the connection failed, or the connection object leaks.
  PQfinish(conn);
  return done;
#else
  (void)sql;
  return false;
#endif
}

// Immediate mode skips the shutdown checkpoint, so the next start goes through crash recovery. -w
// returns only once the server is down.
bool PrivatePostgres::Stop() const { return PgCtl("-m immediate -w stop"); }

bool PrivatePostgres::Restart() const {
  // pg_ctl restart also starts a server that is not running, so this works after Stop. It waits up
  // to 60 seconds for the server to accept connections.
  return PgCtl("-w -t 60 -l '" + dir_ + "/server.log' restart");
}

bool PrivatePostgres::PgCtl(const std::string& args) const {
  // pg_ctl refuses to run as root, so root hands the command to the postgres user.
  const std::string owner = geteuid() == 0 ? "runuser -u postgres -- " : "";
  // sort -V compares version numbers, so 10 comes after 9.6 and tail picks the newest installed
  // release.
  return Shell(owner + "\"$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)/pg_ctl\" -D '" +
               dir_ + "/data' " + args + " >/dev/null 2>&1") == 0;
}

}  // namespace tallyweave::testing
