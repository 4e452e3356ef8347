// The posting test: the balance sheet filled again and again while a writer posts balanced
// vouchers (1001 against 2202, both on the sheet) without a pause. Every fill must balance: its
// total assets equal its total liabilities and equity. On demo books in SQLite (WAL and rollback
// journal) and PostgreSQL, filled through the library inside a snapshot, and by `tallyweave fill`
// (one whole-report call) with the default jobs and with --jobs 1. On a PostgreSQL cluster
// (scripts/with-test-postgres --standby) the same fills read the standby while the writer posts
// on the primary: the standby replays the vouchers as they come, and every fill still balances.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "books.h"
#include "books/demo_books.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "template/fill.h"
#include "test_support.h"

#if defined(TALLYWEAVE_WITH_POSTGRES)
#include <libpq-fe.h>
#endif

namespace tallyweave::tool {

using namespace tallyweave::templates;
namespace {

using testing::ReadFile;

using testing::Backend;

constexpr int kYear = 2024;
constexpr int kFills = 5;

// One balanced voucher line pair: 1.00 debit on cash, 1.00 credit on accounts payable, on a
// voucher of January, in one transaction.
constexpr const char* kVoucher =
    "BEGIN; "
    "INSERT INTO D2024CredenceItem (credence_id, subject_id, lender_money, debit_money, amount, "
    "原始金额) VALUES (2, '1001', 1, 0, 0, 0); "
    "INSERT INTO D2024CredenceItem (credence_id, subject_id, lender_money, debit_money, amount, "
    "原始金额) VALUES (2, '2202', 0, 1, 0, 0); "
    "COMMIT";

struct Mode {
  std::string name;
  Backend backend;
  bool wal = false;
  bool standby = false;  // PostgreSQL: the fills read the standby, the writer the primary
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

std::vector<Mode> Modes() {
  std::vector<Mode> modes = {{"SqliteWal", Backend::kSqlite, true},
                             {"SqliteRollbackJournal", Backend::kSqlite, false}};
  for (const Backend backend : testing::TestBackends()) {
    if (backend == Backend::kPostgres) modes.push_back({"Postgres", Backend::kPostgres});
  }
  if (!testing::TestStandby().empty()) {
    modes.push_back({"PostgresStandby", Backend::kPostgres, false, true});
  }
  return modes;
}

// Posts vouchers on a connection of its own, one after the other, until it is stopped.
class Writer {
 public:
  // Starts posting to the books of `connection_string` ("sqlite:PATH" or a libpq string), with
  // `pause` after each voucher.
  Writer(Backend backend, std::string connection_string,
         std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : pause_(pause), thread_([this, backend, target = std::move(connection_string)] {
          if (backend == Backend::kSqlite) {
            PostToSqlite(target.substr(7));
          } else {
            PostToPostgres(target);
          }
        }) {}
  ~Writer() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t posted() const { return posted_; }
  const std::string& error() const { return error_; }

 private:
  void PostToSqlite(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) error_ = "cannot open " + path;
    // In rollback-journal mode a commit waits for the readers' locks to go.
    sqlite3_busy_timeout(db, 20000);
    while (!stop_ && error_.empty()) {
      char* message = nullptr;
      if (sqlite3_exec(db, kVoucher, nullptr, nullptr, &message) != SQLITE_OK) {
        error_ = message != nullptr ? message : "the voucher failed";
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      } else {
        ++posted_;
      }
      sqlite3_free(message);
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
    sqlite3_close(db);
  }

  void PostToPostgres(const std::string& conninfo) {
#if defined(TALLYWEAVE_WITH_POSTGRES)
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) error_ = PQerrorMessage(conn);
    while (!stop_ && error_.empty()) {
      PGresult* result = PQexec(conn, kVoucher);
      if (PQresultStatus(result) != PGRES_COMMAND_OK) {
        error_ = PQerrorMessage(conn);
      } else {
        ++posted_;
      }
      PQclear(result);
    }
    PQfinish(conn);
#else
    error_ = "built without PostgreSQL: " + conninfo;
#endif
  }

  const std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> posted_{0};
  std::string error_;
  std::thread thread_;
};

// The two totals of a filled balance sheet: total assets (C) and total liabilities and
// equity (G) of the row that begins with 资产总计.
struct Totals {
  Money assets;
  Money liabilities_and_equity;
};

std::optional<Totals> TotalsOf(const FilledGrid& grid) {
  for (size_t row = 0; row < grid.rows(); ++row) {
    if (grid.cell(row, 0).text != "资产总计") continue;
    const std::optional<Money> assets = grid.cell(row, 2).figure;
    const std::optional<Money> other = grid.cell(row, 6).figure;
    if (!assets || !other) return std::nullopt;
    return Totals{*assets, *other};
  }
  return std::nullopt;
}

// The totals of a balance sheet that `tallyweave fill --format json` wrote.
std::optional<Totals> TotalsOf(const std::string& json) {
  const nlohmann::json rows = nlohmann::json::parse(json, nullptr, false);
  if (!rows.is_array()) return std::nullopt;
  for (const nlohmann::json& row : rows) {
    if (!row.is_array() || row.size() < 7 || row[0] != "资产总计") continue;
    if (!row[2].is_number() || !row[6].is_number()) return std::nullopt;
    const std::optional<Money> assets = Money::TryFromDouble(row[2].get<double>());
    const std::optional<Money> other = Money::TryFromDouble(row[6].get<double>());
    if (!assets || !other) return std::nullopt;
    return Totals{*assets, *other};
  }
  return std::nullopt;
}

class PostingTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    const DemoOptions options{kYear, 3000, 1};
    if (GetParam().backend == Backend::kSqlite) {
      const std::string path = dir_.File("demo.db");
      GenerateDemoBooks(options, *MakeSqliteSink(path, false));
      if (GetParam().wal) testing::RunSqlite(path, "PRAGMA journal_mode=WAL");
      connection_string_ = "sqlite:" + path;
    } else {
      books_ = testing::MakePostgresBooks({});
      GenerateDemoBooks(options, *MakePostgresSink(books_->connection_string()));
      connection_string_ = books_->connection_string();
    }
    read_string_ = connection_string_;
    if (GetParam().standby) {
      read_string_ = testing::OnStandby(*books_);
      ASSERT_FALSE(read_string_.empty());
    }
    template_text_ = ReadFile(std::string(TW_EXAMPLES_DIR) + "/balance_sheet.csv");
    dev_.Create(Variant(int32_t{kYear}), Variant(read_string_), Variant(read_string_), "%", "'");
  }

  // Fills the balance sheet for the whole year on `connection`, every cell inside one snapshot,
  // and gives its totals.
  std::optional<Totals> Fill(Connection& connection) {
    std::vector<std::string> errors;
    const std::unique_ptr<Template> plan =
        Template::FromCsv(template_text_, "balance_sheet.csv", &errors);
    EXPECT_TRUE(plan);
    if (!plan) return std::nullopt;
    FilledTemplate filled;
    {
      SnapshotScope snapshot(connection);
      EXPECT_TRUE(snapshot.ok()) << snapshot.error().Description;
      FillOptions options;
      options.check = false;
      options.asking = FillOptions::Asking::kPerCell;
      options.defaults = FillDefaults::Months(1, 12);
      filled = FillTemplate(*plan, dev_, connection, options);
    }
    std::string error;
    const std::optional<FilledGrid> grid = plan->Grid(0, filled, &error);
    if (!grid) return std::nullopt;
    return TotalsOf(*grid);
  }

  // Fills the balance sheet as `fill` does, in one whole-report call on `connection` with the
  // fixture's Dev (which answers a report again from memory where the books did not change), and
  // gives its totals.
  std::optional<Totals> FillReport(Connection& connection) {
    std::vector<std::string> errors;
    const std::unique_ptr<Template> plan =
        Template::FromCsv(template_text_, "balance_sheet.csv", &errors);
    EXPECT_TRUE(plan);
    if (!plan) return std::nullopt;
    FillOptions options;
    options.check = false;
    options.defaults = FillDefaults::Months(1, 12);
    const FilledTemplate filled = FillTemplate(*plan, dev_, connection, options);
    EXPECT_EQ(filled.connection_failure.Number, 0) << filled.connection_failure.Description;
    std::string error;
    const std::optional<FilledGrid> grid = plan->Grid(0, filled, &error);
    if (!grid) return std::nullopt;
    return TotalsOf(*grid);
  }

  // How long the writer waits after each voucher: not at all, but in rollback-journal mode, where
  // a writer that commits without a pause keeps a reader from ever taking its lock (opening the
  // books, or beginning a snapshot, waits out its busy timeout and fails), 2 ms.
  std::chrono::milliseconds WriterPause() const {
    const bool journal = GetParam().backend == Backend::kSqlite && !GetParam().wal;
    return std::chrono::milliseconds(journal ? 2 : 0);
  }

  // Fills the balance sheet with the command and gives its totals.
  std::optional<Totals> FillWithCommand(const std::string& options) {
    const std::string out = dir_.File("out.json");
    const std::string err = dir_.File("err.txt");
    const std::string command = std::string(TW_TALLYWEAVE_BIN) + " fill '" + TW_EXAMPLES_DIR +
                                "/balance_sheet.csv' --db '" + read_string_ +
                                "' --year 2024 --months 12 --format json " + options + " >'" + out +
                                "' 2>'" + err + "' </dev/null";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(err);
    return TotalsOf(ReadFile(out));
  }

  testing::WarningCapture warnings_{12};
  testing::TempDir dir_;
  std::unique_ptr<testing::Books> books_;
  std::string connection_string_;  // where the writer posts
  std::string read_string_;        // where the fills read: the same books, or the standby's
  std::string template_text_;
  Dev dev_;
};

TEST_P(PostingTest, EveryFillBalancesWhileVouchersArePosted) {
  CaughtError error;
  std::unique_ptr<Connection> connection = Connection::Open(read_string_, &error);
  ASSERT_NE(connection, nullptr) << error.Description;
  const std::optional<Totals> at_rest = Fill(*connection);
  ASSERT_TRUE(at_rest.has_value());
  ASSERT_EQ(at_rest->assets, at_rest->liabilities_and_equity);

  Writer writer(GetParam().backend, connection_string_, WriterPause());
  std::vector<Money> assets;
  for (int fill = 0; fill < kFills; ++fill) {
    const std::optional<Totals> totals = Fill(*connection);
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(totals->assets, totals->liabilities_and_equity)
        << "fill " << fill << " does not balance after " << writer.posted() << " vouchers";
    assets.push_back(totals->assets);
    // Let the writer commit between fills (in rollback-journal mode it waits for them).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  writer.Stop();
  EXPECT_EQ(writer.error(), "");
  EXPECT_GT(writer.posted(), 0);
  // The fills read the books as the writer changed them, not one state throughout.
  EXPECT_NE(assets.front(), assets.back());
  EXPECT_TRUE(warnings_.messages.empty()) << warnings_.messages.front();
}

// Whole reports asked again and again on one connection and Dev, answered from memory where the
// books did not change: every one balances, and none is older than the last commit before it was
// asked for (each voucher adds 1.00 to the assets); on unchanged books a report reads nothing.
TEST_P(PostingTest, EveryReportFromMemoryIsAsNewAsTheLastCommitBeforeIt) {
  CaughtError error;
  std::unique_ptr<Connection> connection = Connection::Open(read_string_, &error);
  ASSERT_NE(connection, nullptr) << error.Description;
  int statements = 0;
  connection->SetStatementObserver([&statements](const StatementTrace&) { ++statements; });
  const std::optional<Totals> at_rest = FillReport(*connection);
  ASSERT_TRUE(at_rest.has_value());
  // A report asked again reads nothing, on SQLite at once; on PostgreSQL, where a commit anywhere
  // on the server changes the state a snapshot names and other tests commit all the while, at
  // most as long as the server stays quiet (a session on a standby knows that it is one from its
  // first snapshot on, which it therefore cannot remember).
  const bool sqlite = GetParam().backend == Backend::kSqlite;
  bool read_nothing = false;
  for (int attempt = 0; attempt < (sqlite ? 1 : 30) && !read_nothing; ++attempt) {
    statements = 0;
    const std::optional<Totals> again = FillReport(*connection);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->assets, at_rest->assets);
    read_nothing = statements == 0;
  }
  if (sqlite) {
    EXPECT_TRUE(read_nothing);
  }

  Writer writer(GetParam().backend, connection_string_, WriterPause());
  int64_t last = 0;
  for (int fill = 0; fill < 4 * kFills; ++fill) {
    const int64_t posted_before = writer.posted();
    const std::optional<Totals> totals = FillReport(*connection);
    const int64_t posted_after = writer.posted();
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(totals->assets, totals->liabilities_and_equity)
        << "fill " << fill << " does not balance after " << posted_after << " vouchers";
    const int64_t seen = (totals->assets.units() - at_rest->assets.units()) / Money::kScale;
    // A standby may not have replayed the last commits yet; it never goes back.
    if (!GetParam().standby) {
      EXPECT_GE(seen, posted_before) << "fill " << fill;
    }
    EXPECT_LE(seen, posted_after) << "fill " << fill;
    EXPECT_GE(seen, last) << "fill " << fill;
    last = seen;
    if (fill % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  writer.Stop();
  EXPECT_EQ(writer.error(), "");
  EXPECT_GT(writer.posted(), 0);
  connection->SetStatementObserver({});
  EXPECT_TRUE(warnings_.messages.empty()) << warnings_.messages.front();
}

TEST_P(PostingTest, EveryFillOfTheCommandBalancesWhileVouchersArePosted) {
  Writer writer(GetParam().backend, connection_string_, WriterPause());
  std::vector<Money> assets;
  for (const char* options : {"", "--jobs 1"}) {
    for (int fill = 0; fill < 3; ++fill) {
      const std::optional<Totals> totals = FillWithCommand(options);
      ASSERT_TRUE(totals.has_value()) << options;
      EXPECT_EQ(totals->assets, totals->liabilities_and_equity)
          << "fill " << options << " does not balance after " << writer.posted() << " vouchers";
      assets.push_back(totals->assets);
    }
  }
  writer.Stop();
  EXPECT_EQ(writer.error(), "");
  EXPECT_NE(assets.front(), assets.back());
}

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Modes, PostingTest, ::testing::ValuesIn(Modes()), ModeName);

}  // namespace
}  // namespace tallyweave::tool
