// `tallyweave doctor`: the books' indexes and bad data (books/doctor.h).
#include <iostream>

#include "books/books.h"
#include "command.h"

namespace tallyweave::tool {
namespace {

// Passes the books named by --db to RunDoctor, which gets standard output and standard error to
// write to. Add stores the connection and marks the command chosen; Run then makes the check.
class DoctorCommand final : public Subcommand {
 public:
  void Add(CLI::App& parent) override {
    CLI::App* app = parent.add_subcommand(
        "doctor",
        "Report which recommended indexes the books lack and print the statements that would "
        "create them (nothing is created), and count the rows of bad data the figures would read "
        "wrong, each kind with a query that lists them. Exit status 0: nothing to report, 1: an "
        "index missing, 4: bad data, 5: both, 2: the books cannot be read");
    app->add_option("--db", db_, "The books: sqlite:PATH, a file path or a PostgreSQL connection")
        ->required();
    app->callback([this] { chosen = true; });
  }

  int Run() override {
    // The status is returned unchanged: the 4 and 5 of the help text have no constant beside kOk,
    // kFailed and kUsage.
    const int rc = RunDoctor(db_, std::cout, std::cerr);
    std::cout.flush();
    return rc;
  }

 private:
  std::string db_;
};

}  // namespace

std::unique_ptr<Subcommand> MakeDoctorCommand() { return std::make_unique<DoctorCommand>(); }

}  // namespace tallyweave::tool
