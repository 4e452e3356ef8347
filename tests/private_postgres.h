// A private throwaway PostgreSQL cluster (scripts/test-postgres) for the tests that stop a server
// and start it again: the shared test server must stay up for the tests that run beside them.
#ifndef TALLYWEAVE_TESTS_PRIVATE_POSTGRES_H_
#define TALLYWEAVE_TESTS_PRIVATE_POSTGRES_H_

#include <memory>
#include <string>
#include <vector>

#include "books.h"

namespace tallyweave::testing {

// One cluster of its own, started with the object and stopped and removed with it. Its
// connection string holds a password and is never printed. Not thread-safe.
class PrivatePostgres {
 public:
  PrivatePostgres();
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  bool ok() const { return !conninfo_.empty() && !dir_.empty(); }
  const std::string& conninfo() const { return conninfo_; }
  // The server's log, which grows while it runs (also across a Stop and Start).
  std::string log_path() const { return dir_ + "/server.log"; }

  // Books on this cluster made from fixture files, as MakeBooks makes them on the test server.
  std::unique_ptr<Books> MakeBooks(const std::vector<std::string>& fixtures) const;
  // Runs SQL as the cluster's superuser; false when it fails.
  bool Run(const std::string& sql) const;
  // Writes everything committed so far to disk: the cluster runs without synchronous commits, so
  // an immediate stop would otherwise lose the books just made.
  bool Checkpoint() const { return Run("CHECKPOINT"); }
  // Stops the server at once, as a crash or a pulled cable would, and starts it again.
  bool Stop() const;
  bool Restart() const;

 private:
  bool PgCtl(const std::string& args) const;

  std::string conninfo_;
  std::string dir_;
};

}  // namespace tallyweave::testing

#endif  // TALLYWEAVE_TESTS_PRIVATE_POSTGRES_H_
