// `tallyweave demo-db`: writes the demo books (books/demo_books.h).
#include <iostream>

#include <fmt/format.h>

#include "books/books.h"
#include "command.h"

namespace tallyweave::tool {
namespace {

class DemoCommand final : public Subcommand {
 public:
  void Add(CLI::App& parent) override {
    CLI::App* app = parent.add_subcommand(
        "demo-db",
        "Write a deterministic set of demo books: a Chinese chart of accounts, the year tables "
        "of YEAR and YEAR-1 with opening entries, a year of vouchers (month-end carry-down into "
        "4103 本年利润 included), code trees, a carry-down rule and the cash-subject setting");
    app->add_option("PATH", path_, "The SQLite file to write");
    app->add_option("--db", db_,
                    "Write into this database instead of PATH (sqlite:PATH, or a PostgreSQL "
                    "connection string)");
    app->add_option("--year", options_.year, "The newer of the two years")
        ->capture_default_str()
        ->check(CLI::Range(1902, 9999));
    app->add_option("--lines", options_.lines,
                    "About this many voucher lines in YEAR (YEAR-1 gets a quarter as many)")
        ->capture_default_str()
        ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
    app->add_option("--seed", options_.seed, "Seed of the generator: the same seed, the same books")
        ->capture_default_str();
    app->add_flag("--force", force_,
                  "Replace an existing file; in a PostgreSQL database, the books' tables");
    app->callback([this] { chosen = true; });
  }

  int Run() override {
    if (path_.empty() == db_.empty()) throw UsageError{"demo-db takes either PATH or --db CONN"};
    try {
      DemoTarget target = MakeDemoTarget(path_, db_, force_);
      ProgressBar bar(std::cerr, "writing " + ForStderr(target.where), StderrIsTerminal());
      const DemoStats stats =
          GenerateDemoBooks(options_, *target.sink, [&bar](int64_t written, int64_t planned) {
            bar.Update(static_cast<uint64_t>(written), static_cast<uint64_t>(planned));
          });
      bar.Clear();
      std::cout << fmt::format(
          "wrote {}: years {} and {}, {} subjects, {} vouchers, {} voucher lines\n", target.where,
          options_.year - 1, options_.year, stats.subjects, stats.vouchers, stats.lines);
      return kOk;
    } catch (const std::exception& e) {
      Complain(fmt::format("demo-db: {}", e.what()));
      return kFailed;
    }
  }

 private:
  std::string path_;
  std::string db_;
  DemoOptions options_;
  bool force_ = false;
};

}  // namespace

std::unique_ptr<Subcommand> MakeDemoCommand() { return std::make_unique<DemoCommand>(); }

}  // namespace tallyweave::tool
