// `tallyweave demo-db`: writes the demo books (books/demo_books.h), or the books of the demo
// group, one per company, and the books file that names them.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "books/books.h"
#include "command.h"
#include "template/output_file.h"

namespace tallyweave::tool {
namespace {

// Turns the command line into one set of demo books, or one for each company of the demo group.
// Add binds the options to the fields, and Run, called after parsing, checks how they combine
// before it hands over to Write or RunGroup. Write generates into a single target and reports it;
// RunGroup calls it once per company with that company's own options, then writes books.json from
// the connections gathered on the way. Misuse leaves as a UsageError, while exceptions during
// writing are reported and become kFailed.
class DemoCommand final : public Subcommand {
 public:
  void Add(CLI::App& parent) override {
    CLI::App* app = parent.add_subcommand(
        "demo-db",
        "Write a deterministic set of demo books: a Chinese chart of accounts, the year tables "
        "of YEAR and YEAR-1 with opening entries, a year of vouchers (month-end carry-down into "
        "4103 本年利润 included), code trees, a carry-down rule and the cash-subject setting. "
        "With --group DIR: the books of a small group instead, a parent and two subsidiaries "
        "that trade with each other, and DIR/books.json naming them for --books-file");
    app->add_option("PATH", path_, "The SQLite file to write");
    // Each use takes one value and repeated uses are all kept; Run turns away a second one unless
    // --group is given.
    app->add_option("--db", db_,
                    "Write into this database instead of PATH (sqlite:PATH, or a PostgreSQL "
                    "connection string); with --group, NAME=CONNECTION puts that company's books "
                    "there instead of in DIR (once per company)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app->add_option("--group", group_,
                    "Write the demo group into this folder: 总公司.db, 华东子公司.db and "
                    "华南子公司.db (SQLite, but for the companies --db places elsewhere) and "
                    "books.json. Their intercompany sales, purchases, receivables and payables, "
                    "and the parent's 长期股权投资 against each subsidiary's 实收资本, agree, so "
                    "that examples/group_balance_sheet.xlsx ties");
    app->add_flag("--group-mismatch", mismatch_,
                  "With --group: the parent records a sale to 华南子公司 in December that 华南 has "
                  "not, so that one intercompany pair does not agree");
    app->add_option("--year", options_.year, "The newer of the two years")
        ->capture_default_str()
        ->check(CLI::Range(1902, 9999));
    app->add_option("--lines", options_.lines,
                    "About this many voucher lines in YEAR (YEAR-1 gets a quarter as many), for "
                    "each company")
        ->capture_default_str()
        ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
    app->add_option("--seed", options_.seed, "Seed of the generator: the same seed, the same books")
        ->capture_default_str();
    app->add_flag("--force", force_,
                  "Replace an existing file; in a PostgreSQL database, the books' tables");
    app->callback([this] { chosen = true; });
  }

  int Run() override {
    if (mismatch_ && group_.empty()) throw UsageError{"--group-mismatch goes with --group DIR"};
    if (!group_.empty()) return RunGroup();
    if (db_.size() > 1) throw UsageError{"--db is given once, but for the companies of --group"};
    const std::string db = db_.empty() ? std::string() : db_.front();
    // The two sides are equal when both or neither is given, and either case is refused. An empty
    // --db value counts as not given.
    if (path_.empty() == db.empty()) throw UsageError{"demo-db takes either PATH or --db CONN"};
    try {
      Write(path_, db, options_);
      return kOk;
    } catch (const std::exception& e) {
      Complain(fmt::format("demo-db: {}", e.what()));
      return kFailed;
    }
  }

 private:
  // Writes one set of books and says so.
  void Write(const std::string& path, const std::string& db, const DemoOptions& options) const {
    DemoTarget target = MakeDemoTarget(path, db, force_);
    // The target's name passes through ForStderr because the bar is drawn on standard error, which
    // may be a terminal.
    ProgressBar bar(std::cerr, "writing " + ForStderr(target.where), StderrIsTerminal());
    const DemoStats stats =
        GenerateDemoBooks(options, *target.sink, [&bar](int64_t written, int64_t planned) {
          bar.Update(static_cast<uint64_t>(written), static_cast<uint64_t>(planned));
        });
    // The bar goes before the summary is printed, so that the two do not share a line on a
    // terminal.
    bar.Clear();
    std::cout << fmt::format(
        "wrote {}: years {} and {}, {} subjects, {} vouchers, {} voucher lines\n", target.where,
        options.year - 1, options.year, stats.subjects, stats.vouchers, stats.lines);
  }

  // Each company's books, in DIR or where --db NAME=CONNECTION puts them, then DIR/books.json.
  int RunGroup() {
    if (!path_.empty()) throw UsageError{"--group DIR takes no PATH"};
    // All of --db is checked before the folder is made, so an unknown or repeated company name is
    // refused with nothing written.
    std::map<std::string, std::string> elsewhere;
    for (const std::string& text : db_) {
      std::string error;
      const std::optional<templates::GroupBook> book = templates::ParseBookOption(text, &error);
      if (!book) throw UsageError{"--db with --group: " + error};
      bool known = false;
      for (const DemoGroupMember& member : DemoGroupMembers()) known |= book->name == member.name;
      if (!known) {
        throw UsageError{
            fmt::format("--db with --group: the demo group has no company \"{}\"", book->name)};
      }
      // emplace leaves an existing entry alone and returns false in second, which is how a company
      // named twice is caught.
      if (!elsewhere.emplace(book->name, book->connection_string).second) {
        throw UsageError{fmt::format("--db with --group: \"{}\" is given twice", book->name)};
      }
    }
    try {
      std::filesystem::create_directories(group_);
      // An ordered object keeps the companies in the order of DemoGroupMembers; the plain json
      // type would sort them by name.
      nlohmann::ordered_json books = nlohmann::ordered_json::object();
      for (size_t i = 0; i < DemoGroupMembers().size(); ++i) {
        const DemoGroupMember& member = DemoGroupMembers()[i];
        // A fresh copy per company leaves options_ as the user set it, so the seeds count from the
        // same base: with --seed 7 the first company gets 7 and the second 8.
        DemoOptions options = options_;
        options.member = static_cast<int>(i);
        options.seed = options_.seed + i;  // each company a business of its own
        options.mismatch = mismatch_;
        const auto other = elsewhere.find(member.name);
        if (other != elsewhere.end()) {
          Write("", other->second, options);
          books[member.name] = other->second;
        } else {
          const std::string file = std::string(member.name) + ".db";
          // The file is written under DIR but listed by its bare name: DIR/总公司.db appears in
          // books.json as sqlite:总公司.db.
          Write((std::filesystem::path(group_) / file).string(), "", options);
          books[member.name] = "sqlite:" + file;  // the books file's folder is DIR
        }
      }
      // books.json comes last: an exception while writing a company's books skips this step, so
      // the file is not written for an incomplete group.
      const std::string path = (std::filesystem::path(group_) / "books.json").string();
      std::string failure;
      const std::unique_ptr<templates::OutputFile> out =
          templates::OutputFile::Open(path, &failure);
      // Without `out`, the reason is already in `failure` from Open; otherwise Commit's result
      // replaces it, empty meaning success. Both ways of failing meet in the check below.
      if (out) {
        out->Write(books.dump(2) + "\n");
        failure = out->Commit();
      }
      if (!failure.empty()) throw std::runtime_error(failure);
      // fmt::join only refers to the vector of names, which is a temporary; it lives until the end
      // of this statement, long enough for fmt::format to read it.
      std::cout << fmt::format("wrote {}: the books of {}\n", path,
                               fmt::join(DemoGroupMemberNames(), ", "));
      return kOk;
    } catch (const std::exception& e) {
      Complain(fmt::format("demo-db: {}", e.what()));
      return kFailed;
    }
  }

  static std::vector<std::string> DemoGroupMemberNames() {
    std::vector<std::string> names;
    for (const DemoGroupMember& member : DemoGroupMembers()) names.emplace_back(member.name);
    return names;
  }

  std::string path_;
  std::vector<std::string> db_;
  std::string group_;
  bool mismatch_ = false;
  DemoOptions options_;
  bool force_ = false;
};

}  // namespace

std::unique_ptr<Subcommand> MakeDemoCommand() { return std::make_unique<DemoCommand>(); }

}  // namespace tallyweave::tool
