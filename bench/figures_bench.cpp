// Benchmarks of report figures on demo books of 10^4, 10^5 and 10^6 voucher lines (and more:
// TW_BENCH_SIZES). The example reports are filled cell by cell (fill_*) and in one whole-report
// call (whole_*), whose "statements" counter is the statements per report; whole_trial_balance*
// is the trial balance of the whole chart (Dev::GetTrialBalance), of the year and per month.
//
// Every case is measured five ways, so that ratios and not absolute times carry the result (the
// first four in turns within one benchmark, "lib", whose counters hold the bare times):
//   lib         GetReportData through Dev, as a host calls it;
//   bare        the very statement texts the library ran for the case (captured once with the
//               connection's statement observer), prepared, stepped and read straight through the
//               database's C API on a connection of its own, SQLite's built-in sum;
//   bare_exact  the same with the exact sum the driver registers, called where the driver calls
//               it (the statements as AdaptForSqlite writes them), to show what exactness costs;
//   bare_kept   the same again with each statement compiled once and run again from then on
//               (sqlite3_reset; PQprepare and PQexecPrepared), as the library's own connections
//               keep their statements: what is left over is the library's own work;
//   support     only the statements that are not figure statements (subject lookup, carry-down
//               read, tree lookups, literal-code checks, year probe), bare.
// Names are "<backend>/lib/<case>/lines:<N>" (counters bare_ms, bare_exact_ms, bare_kept_ms) and
// "<backend>/support/<case>/lines:<N>". bench/report.py turns the JSON output into the ratio
// tables of docs/performance.md.
//
// The books are made once with `tallyweave demo-db` and kept (TW_BENCH_BOOKS, default
// bench-books/ in the build folder); TW_BENCH_SIZES chooses the sizes ("10000,100000,1000000").
// With TW_BENCH_PG (a libpq keyword connection string of a server on which databases may be
// created, as scripts/with-test-postgres exports it in TALLYWEAVE_TEST_PG) the same cases run on
// PostgreSQL books too. TW_BENCH_FIGURES names a JSON file that receives, per case, the library's
// figure, the statements it ran and the built-in sum's reading, for bench/exact_check.py.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#ifdef TALLYWEAVE_WITH_POSTGRES
#include <libpq-fe.h>

#include "data/postgres_dialect.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "data/sqlite_dialect.h"
#include "data/sqlite_driver.h"
#include "data/sqlite_exact_sum.h"
#include "data/sqlite_report_sums.h"
#include "support/convert.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "tallyweave/hooks.h"
#include "tallyweave/variant.h"
#ifdef TW_BENCH_WITH_FILL
#include "template/fill.h"
#endif

namespace tw = tallyweave;

namespace {

constexpr int kYear = 2024;
constexpr uint64_t kSeed = 7;

std::string Env(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

[[noreturn]] void Die(const std::string& message) {
  std::cerr << "tallyweave_bench: " << message << "\n";
  std::exit(2);
}

// ---- bare statement runners -------------------------------------------------------------------

// Runs statements on a connection of its own, with no library code in the way.
class BareRunner {
 public:
  virtual ~BareRunner() = default;
  // Prepares, steps and reads the first field of every row of each statement.
  virtual void Run(const std::vector<std::string>& statements) = 0;
  // The first field of the first row of a statement as text ("" for NULL or no row).
  virtual std::string First(const std::string& sql) = 0;
  // Every row's first field.
  virtual std::vector<std::string> Column(const std::string& sql) = 0;
};

class SqliteBare final : public BareRunner {
 public:
  SqliteBare(const std::string& path, bool exact_sum, bool keep = false) : keep_(keep) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      Die("cannot open " + path);
    }
    // The same settings the driver gives the connections it opens.
    tw::data::ApplySqliteReadSettings(db_);
    if (exact_sum && tw::data::RegisterExactSum(db_) != SQLITE_OK) Die("cannot register sum");
    // The whole report's statements call these on every connection the driver opens.
    if (tw::data::RegisterReportSums(db_) != SQLITE_OK) Die("cannot register the report's sums");
  }
  ~SqliteBare() override {
    for (auto& [sql, statement] : kept_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  void Run(const std::vector<std::string>& statements) override {
    for (const std::string& sql : statements) {
      if (keep_) {
        RunKept(sql);
        continue;
      }
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) !=
          SQLITE_OK) {
        Die(std::string("bare statement failed: ") + sqlite3_errmsg(db_) + ": " + sql);
      }
      while (sqlite3_step(statement) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
    }
  }

  // Runs a statement compiled on its first run and reset after each.
  void RunKept(const std::string& sql) {
    sqlite3_stmt*& statement = kept_[sql];
    if (statement == nullptr && sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()),
                                                   &statement, nullptr) != SQLITE_OK) {
      Die(std::string("bare statement failed: ") + sqlite3_errmsg(db_) + ": " + sql);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(statement, 0));
    }
    sqlite3_reset(statement);
  }

  std::vector<std::string> Column(const std::string& sql) override {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      Die(std::string("statement failed: ") + sqlite3_errmsg(db_) + ": " + sql);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      values.push_back(text == nullptr ? "" : text);
    }
    sqlite3_finalize(statement);
    return values;
  }

  std::string First(const std::string& sql) override {
    std::vector<std::string> values = Column(sql);
    return values.empty() ? "" : values.front();
  }

  // The first field of the first row as a double, as SQLite's own sum gives it.
  std::optional<double> FirstDouble(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return {};
    std::optional<double> value;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
      value = sqlite3_column_double(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
  bool keep_;
  std::map<std::string, sqlite3_stmt*> kept_;
};

#ifdef TALLYWEAVE_WITH_POSTGRES
class PostgresBare final : public BareRunner {
 public:
  explicit PostgresBare(const std::string& conninfo, bool keep = false)
      : conn_(PQconnectdb(conninfo.c_str())), keep_(keep) {
    if (PQstatus(conn_) != CONNECTION_OK) Die(std::string("postgres: ") + PQerrorMessage(conn_));
  }
  ~PostgresBare() override { PQfinish(conn_); }

  void Run(const std::vector<std::string>& statements) override {
    for (const std::string& sql : statements) {
      PGresult* result = keep_ ? RunKept(sql) : PQexec(conn_, sql.c_str());
      if (PQresultStatus(result) != PGRES_TUPLES_OK && PQresultStatus(result) != PGRES_COMMAND_OK) {
        Die(std::string("bare statement failed: ") + PQerrorMessage(conn_) + sql);
      }
      for (int row = 0; row < PQntuples(result); ++row) {
        benchmark::DoNotOptimize(PQgetvalue(result, row, 0));
      }
      PQclear(result);
    }
  }
  // Runs a statement prepared on its first run.
  PGresult* RunKept(const std::string& sql) {
    auto found = kept_.find(sql);
    if (found == kept_.end()) {
      const std::string name = "bare_" + std::to_string(kept_.size());
      PGresult* prepared = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
      if (PQresultStatus(prepared) != PGRES_COMMAND_OK) {
        Die(std::string("bare prepare failed: ") + PQerrorMessage(conn_) + sql);
      }
      PQclear(prepared);
      found = kept_.emplace(sql, name).first;
    }
    return PQexecPrepared(conn_, found->second.c_str(), 0, nullptr, nullptr, nullptr, 0);
  }

  std::vector<std::string> Column(const std::string& sql) override {
    std::vector<std::string> values;
    PGresult* result = PQexec(conn_, sql.c_str());
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
      for (int row = 0; row < PQntuples(result); ++row)
        values.push_back(PQgetvalue(result, row, 0));
    }
    PQclear(result);
    return values;
  }
  std::string First(const std::string& sql) override {
    std::vector<std::string> values = Column(sql);
    return values.empty() ? "" : values.front();
  }

 private:
  PGconn* conn_;
  bool keep_;
  std::map<std::string, std::string> kept_;  // text -> prepared statement name
};
#endif

// ---- books --------------------------------------------------------------------------------------

struct Book {
  std::string backend;            // "sqlite" or "postgresql"
  int64_t lines = 0;              // the size asked of demo-db
  std::string connection_string;  // for Create and Connection::Open
  std::string sqlite_path;        // sqlite only
  std::string pg_conninfo;        // postgresql only
};

std::string ToolPath() { return Env("TW_BENCH_TOOL", TW_BENCH_TOOL_PATH); }

void RunTool(const std::string& arguments) {
  const std::string command = ShellQuote(ToolPath()) + " " + arguments;
  std::cerr << "tallyweave_bench: " << command << "\n";
  if (std::system(command.c_str()) != 0) Die("failed: " + command);
}

Book SqliteBook(int64_t lines) {
  const std::filesystem::path folder = Env("TW_BENCH_BOOKS", TW_BENCH_DEFAULT_BOOKS);
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / ("books-" + std::to_string(lines) + ".db");
  if (!std::filesystem::exists(path)) {
    RunTool("demo-db " + ShellQuote(path.string()) + " --year " + std::to_string(kYear) +
            " --lines " + std::to_string(lines) + " --seed " + std::to_string(kSeed));
  }
  return Book{"sqlite", lines, "sqlite:" + path.string(), path.string(), ""};
}

#ifdef TALLYWEAVE_WITH_POSTGRES
// The server's connection string without its password, which moves to PGPASSWORD (read by
// libpq, here and in the demo-db child), so that no command line or log line shows it.
std::string PostgresBase() {
  std::stringstream words(Env("TW_BENCH_PG"));
  std::string base;
  for (std::string word; words >> word;) {
    if (word.rfind("password=", 0) == 0) {
      setenv("PGPASSWORD", word.substr(9).c_str(), 1);
      continue;
    }
    base += (base.empty() ? "" : " ") + word;
  }
  return base;
}

// A database per size on the server of TW_BENCH_PG, filled once.
std::optional<Book> PostgresBook(int64_t lines) {
  static const std::string base = PostgresBase();
  if (base.empty()) return std::nullopt;
  const std::string name = "tw_bench_" + std::to_string(lines);
  PostgresBare admin(base);
  if (admin.First("select 1 from pg_database where datname = '" + name + "'").empty()) {
    admin.Run({"create database " + name});
    const std::string conninfo = base + " dbname=" + name;
    RunTool("demo-db --db " + ShellQuote(conninfo) + " --year " + std::to_string(kYear) +
            " --lines " + std::to_string(lines) + " --seed " + std::to_string(kSeed));
    PostgresBare books(conninfo);
    // The books are small enough to stay in memory, where reading a page out of order costs
    // about what reading the next one does; the default (4) is for spinning disks and makes the
    // planner join a small subject's lines by hashing the whole voucher table.
    books.Run({"alter database " + name + " set random_page_cost = 1.1", "vacuum analyze"});
  }
  const std::string conninfo = base + " dbname=" + name;
  return Book{"postgresql", lines, conninfo, "", conninfo};
}
#endif

std::unique_ptr<BareRunner> MakeBare(const Book& book, bool exact_sum, bool keep = false) {
#ifdef TALLYWEAVE_WITH_POSTGRES
  if (book.backend == "postgresql") return std::make_unique<PostgresBare>(book.pg_conninfo, keep);
#endif
  return std::make_unique<SqliteBare>(book.sqlite_path, exact_sum, keep);
}

// ---- cases --------------------------------------------------------------------------------------

struct Case {
  std::string name;
  tw::ReportRequest request;  // dCN is set per run
  std::string fill_template;  // a fill case: the template's path instead of one request
  bool whole = false;         // a fill case asked for in one whole-report call (Dev::GetReport)
  // A trial balance of months 1 to 12 (Dev::GetTrialBalance), in these columns, instead of one
  // request.
  std::optional<tw::PeriodColumns> trial_balance = std::nullopt;
  // The months a fill case gives the figure calls that name none.
  int16_t fill_M1 = 1;
  int16_t fill_M2 = 12;
};

tw::ReportRequest Request(const std::string& sid, tw::ReportDataType rdt, int m1 = 1, int m2 = 3) {
  tw::ReportRequest request;
  request.Sid = sid;
  request.rdt = rdt;
  request.M1 = static_cast<int16_t>(m1);
  request.M2 = static_cast<int16_t>(m2);
  request.YY = kYear;
  return request;
}

// The codes the cases use, found in the largest book so that every size asks the same.
struct Codes {
  std::string small;  // the top-level subject with the fewest lines
  std::vector<std::string> top;
  std::map<std::string, std::pair<std::string, std::string>> dimension;  // field -> (Sid, code)
  std::string carry_down;    // a from-code of a carry-down rule
  std::string counterparty;  // a subject that keeps per-company accounts
  std::string cash_flow;     // a subject whose lines meet cash lines
};

Codes FindCodes(const Book& book) {
  SqliteBare db(book.sqlite_path, false);
  const std::string lines = "D" + std::to_string(kYear) + "CredenceItem";
  const std::string subjects = "D" + std::to_string(kYear) + "Subject";
  Codes codes;
  codes.small = Env("TW_BENCH_SMALL_SUBJECT",
                    db.First("select s.科目代码 from " + subjects + " s join (select substr(" +
                             "subject_id, 1, 4) code, count(*) n from " + lines +
                             " group by 1) c on c.code = s.科目代码 order by c.n, 1 limit 1"));
  codes.top = db.Column("select code from (select substr(subject_id, 1, 4) code, count(*) n from " +
                        lines + " group by 1) order by n desc, code limit 10");
  const std::vector<std::pair<std::string, std::string>> fields = {{"Project", "project"},
                                                                   {"Department", "dept"},
                                                                   {"Company", "企业代码"},
                                                                   {"Goods", "货品代码"},
                                                                   {"ForeignCur", "外币"}};
  for (const auto& [field, column] : fields) {
    const std::string sid = db.First("select substr(subject_id, 1, 4) from " + lines + " where " +
                                     column + " <> '' group by 1 order by count(*) desc limit 1");
    if (sid.empty()) continue;
    const std::string code = db.First("select " + column + " from " + lines + " where " + column +
                                      " <> '' and subject_id like '" + sid +
                                      "%' group by 1 order by count(*) desc " + "limit 1");
    codes.dimension[field] = {sid, code};
  }
  const std::string from = db.First("select fromSubject from carrydown limit 1");
  codes.carry_down = from.substr(0, from.find_first_of(", "));
  codes.counterparty =
      db.First("select 科目代码 from " + subjects +
               " where 核算往来 = 1 and length(科目代码) = 4 " + "order by 1 limit 1");
  codes.cash_flow = Env("TW_BENCH_CASH_FLOW_SUBJECT", "6001");
  return codes;
}

std::vector<Case> MakeCases(const Codes& codes, const std::string& source_dir) {
  using T = tw::ReportDataType;
  const std::vector<std::pair<std::string, T>> types = {{"t00_year_open", T::年初},
                                                        {"t01_period_open", T::期初},
                                                        {"t02_month", T::本月},
                                                        {"t03_period", T::本期},
                                                        {"t04_cumulative", T::累计},
                                                        {"t05_closing", T::期末},
                                                        {"t06_debit", T::借方},
                                                        {"t07_credit", T::贷方},
                                                        {"t19_pos_debit", T::借余},
                                                        {"t20_pos_credit", T::贷余},
                                                        {"t21_open_pos_debit", T::年初借余},
                                                        {"t22_open_pos_credit", T::年初贷余}};
  std::vector<Case> cases;
  for (const auto& [label, subject] :
       std::vector<std::pair<std::string, std::string>>{{"big", "1002"}, {"small", codes.small}}) {
    if (subject.empty()) continue;
    for (const auto& [type_name, rdt] : types) {
      cases.push_back({label + "_" + type_name, Request(subject, rdt), ""});
    }
  }
  if (codes.top.size() >= 10) {
    std::string sid = codes.top[0];
    for (size_t i = 1; i < 10; ++i) sid += (i % 3 == 0 ? "-" : "+") + codes.top[i];
    cases.push_back({"composite_10", Request(sid, T::期末), ""});
  }
  for (const auto& [field, sid_code] : codes.dimension) {
    tw::ReportRequest request = Request(sid_code.first, T::期末);
    if (field == "Project") request.Project = sid_code.second;
    if (field == "Department") request.Department = sid_code.second;
    if (field == "Company") request.Company = sid_code.second;
    if (field == "Goods") request.Goods = sid_code.second;
    if (field == "ForeignCur") request.ForeignCur = sid_code.second;
    cases.push_back({"filter_" + field, request, ""});
  }
  if (!codes.carry_down.empty()) {
    cases.push_back({"carry_down_t03", Request(codes.carry_down, T::本期), ""});
  }
  if (!codes.counterparty.empty()) {
    cases.push_back({"counterparty_t19", Request(codes.counterparty, T::借余, 1, 12), ""});
  }
  cases.push_back({"cash_inflow", Request(codes.cash_flow, T::流入), ""});
  cases.push_back({"cash_outflow", Request(codes.cash_flow, T::流出), ""});
#ifdef TW_BENCH_WITH_FILL
  for (const char* name : {"balance_sheet", "income_statement"}) {
    const std::string path = source_dir + "/examples/" + name + ".csv";
    if (std::filesystem::exists(path)) {
      cases.push_back({std::string("fill_") + name, {}, path});
      cases.push_back({std::string("whole_") + name, {}, path, true});
    }
  }
  // The income statement of one month (December) beside the one of twelve columns, a month
  // each (its header of periods), both in one whole-report call.
  const std::string statement = source_dir + "/examples/income_statement.csv";
  const std::string by_month = source_dir + "/examples/income_statement_by_month.csv";
  if (std::filesystem::exists(statement) && std::filesystem::exists(by_month)) {
    cases.push_back(
        {"whole_income_statement_one_month", {}, statement, true, std::nullopt, 12, 12});
    cases.push_back({"whole_income_statement_by_month", {}, by_month, true});
  }
#else
  (void)source_dir;
#endif
  // The whole chart in one call, beside the whole balance sheet: the year, and a column group
  // per month.
  cases.push_back({"whole_trial_balance", {}, "", true, tw::PeriodColumns::kNone});
  cases.push_back({"whole_trial_balance_month", {}, "", true, tw::PeriodColumns::kMonth});
  return cases;
}

// ---- running one case --------------------------------------------------------------------------

// A library side of one case on one book: a connection, a Dev with its context, and for fill
// cases the template's plan.
class LibraryRun {
 public:
  LibraryRun(const Book& book, const Case& c) : case_(c) {
    tw::CaughtError error;
    connection_ = tw::Connection::Open(book.connection_string, &error);
    if (connection_ == nullptr)
      Die("cannot open " + book.connection_string + ": " + error.Description);
    dev_.Create(tw::Variant(int32_t{kYear}), tw::Variant(book.connection_string),
                tw::Variant(book.connection_string));
    // Every evaluation reads the books: a whole report asked again on unchanged books would
    // otherwise come from the Dev's memory, in no time, and the benchmark would never stop.
    dev_.ReuseReports(false);
#ifdef TW_BENCH_WITH_FILL
    if (!c.fill_template.empty()) {
      std::ifstream in(c.fill_template, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::vector<std::string> errors;
      plan_ = tw::templates::Template::FromCsv(text.str(), c.fill_template, &errors);
      if (!plan_) Die("cannot read " + c.fill_template);
    }
#endif
  }

  // Evaluates the case once; returns the figure (the sum of all cells for a fill).
  std::string Evaluate() {
#ifdef TW_BENCH_WITH_FILL
    if (!case_.fill_template.empty()) {
      tw::templates::FillOptions options;
      options.check = false;
      options.defaults = tw::templates::FillDefaults::Months(case_.fill_M1, case_.fill_M2);
      options.warning = [](const std::string& text) { std::cerr << "warning: " << text << "\n"; };
      if (!case_.whole) options.asking = tw::templates::FillOptions::Asking::kPerCell;
      const tw::templates::FilledTemplate filled =
          tw::templates::FillTemplate(*plan_, dev_, *connection_, options);
      return std::to_string(filled.values.size()) + " cells";
    }
#endif
    if (case_.trial_balance) {
      tw::TrialBalanceOptions options;
      options.YY = kYear;
      options.M1 = 1;
      options.M2 = 12;
      options.columns = *case_.trial_balance;
      tw::CaughtError error;
      const std::optional<tw::TrialBalance> tb =
          dev_.GetTrialBalance(*connection_, options, &error);
      if (!tb) Die("trial balance: " + error.Description);
      return std::to_string(tb->rows.size()) + " rows";
    }
    tw::ReportRequest request = case_.request;
    request.dCN = connection_.get();
    return dev_.GetReportData(request).ToString();
  }

  // The statements one evaluation runs, in order.
  std::vector<std::string> Capture(std::string* figure) {
    std::vector<std::string> statements;
    connection_->SetStatementObserver(
        [&statements](const tw::StatementTrace& trace) { statements.push_back(trace.sql); });
    *figure = Evaluate();
    connection_->SetStatementObserver({});
    return statements;
  }

 private:
  const Case& case_;
  std::unique_ptr<tw::Connection> connection_;
  tw::Dev dev_;
#ifdef TW_BENCH_WITH_FILL
  std::unique_ptr<tw::templates::Template> plan_;
#endif
};

// A figure statement sums voucher lines or reads the counterparty flag; everything else that
// the library runs supports it.
bool IsFigureStatement(const std::string& sql) {
  return sql.find("sum(") != std::string::npos || sql.find("核算往来") != std::string::npos;
}

struct Captured {
  std::vector<std::string> all;
  std::vector<std::string> support;
  // The same as the library's driver runs them: on SQLite calling the exact sum.
  std::vector<std::string> exact_all;
  std::vector<std::string> exact_support;
  std::string figure;
  int figure_statements = 0;
};

nlohmann::json g_figures = nlohmann::json::object();

void RegisterCase(const Book& book, const Case& c) {
  auto captured = std::make_shared<Captured>();
  {
    LibraryRun run(book, c);
    captured->all = run.Capture(&captured->figure);
  }
#ifdef TALLYWEAVE_WITH_POSTGRES
  // The observer sees the statements in the library's dialect; the server is sent them as the
  // driver adapts them, and so are the bare runs.
  if (book.backend == "postgresql") {
    for (std::string& sql : captured->all) sql = tw::data::AdaptForPostgres(sql);
  }
#endif
  for (const std::string& sql : captured->all) {
    const std::string exact = book.backend == "sqlite" ? tw::data::AdaptForSqlite(sql) : sql;
    captured->exact_all.push_back(exact);
    if (IsFigureStatement(sql)) {
      ++captured->figure_statements;
    } else {
      captured->support.push_back(sql);
      captured->exact_support.push_back(exact);
    }
  }
  nlohmann::json entry = {{"figure", captured->figure},
                          {"statements", captured->all},
                          {"figure_statements", captured->figure_statements}};
  if (book.backend == "sqlite" && c.fill_template.empty() && !c.trial_balance) {
    SqliteBare builtin(book.sqlite_path, false);
    nlohmann::json builtin_sums = nlohmann::json::array();
    for (const std::string& sql : captured->all) {
      if (!IsFigureStatement(sql)) continue;
      const std::optional<double> value = builtin.FirstDouble(sql);
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", value.value_or(0.0));
      builtin_sums.push_back(value ? text : "NULL");
    }
    entry["builtin_sums"] = builtin_sums;
  }
  g_figures[book.backend][std::to_string(book.lines)][c.name] = entry;

  const std::string suffix = "/" + c.name + "/lines:" + std::to_string(book.lines);
  const Book* b = &book;
  const Case* pc = &c;
  // The library and its bare statements run in turns, iteration by iteration, so that the noise
  // of a shared machine falls on both alike; the benchmark's time is the library's, the bare
  // times are counters.
  benchmark::RegisterBenchmark(
      (book.backend + "/lib" + suffix).c_str(),
      [b, pc, captured](benchmark::State& state) {
        using Clock = std::chrono::steady_clock;
        LibraryRun run(*b, *pc);
        std::unique_ptr<BareRunner> bare = MakeBare(*b, false);
        std::unique_ptr<BareRunner> bare_exact =
            b->backend == "sqlite" ? MakeBare(*b, true) : nullptr;
        // As the library: the exact sum on SQLite, each statement compiled once.
        std::unique_ptr<BareRunner> bare_kept = MakeBare(*b, true, true);
        double bare_seconds = 0;
        double exact_seconds = 0;
        double kept_seconds = 0;
        for (auto _ : state) {
          const auto t0 = Clock::now();
          benchmark::DoNotOptimize(run.Evaluate());
          const auto t1 = Clock::now();
          bare->Run(captured->all);
          const auto t2 = Clock::now();
          if (bare_exact) bare_exact->Run(captured->exact_all);
          const auto t3 = Clock::now();
          bare_kept->Run(captured->exact_all);
          const auto t4 = Clock::now();
          state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
          bare_seconds += std::chrono::duration<double>(t2 - t1).count();
          exact_seconds += std::chrono::duration<double>(t3 - t2).count();
          kept_seconds += std::chrono::duration<double>(t4 - t3).count();
        }
        const double n = static_cast<double>(state.iterations());
        state.counters["bare_ms"] = 1000 * bare_seconds / n;
        if (bare_exact) state.counters["bare_exact_ms"] = 1000 * exact_seconds / n;
        state.counters["bare_kept_ms"] = 1000 * kept_seconds / n;
        state.counters["statements"] = static_cast<double>(captured->all.size());
        state.counters["figure_statements"] = captured->figure_statements;
      })
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
  if (!captured->support.empty()) {
    benchmark::RegisterBenchmark((book.backend + "/support" + suffix).c_str(),
                                 [b, captured](benchmark::State& state) {
                                   std::unique_ptr<BareRunner> bare = MakeBare(*b, true);
                                   for (auto _ : state) bare->Run(captured->exact_support);
                                   state.counters["statements"] =
                                       static_cast<double>(captured->support.size());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

std::vector<int64_t> Sizes() {
  std::vector<int64_t> sizes;
  std::stringstream list(Env("TW_BENCH_SIZES", "10000,100000,1000000"));
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) sizes.push_back(std::stoll(item));
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Warnings go to stderr instead of a message box; the month is fixed.
  tw::ScopedHooks hooks(tw::PlatformHooks{
      [](const std::string& message) { std::cerr << "warning: " << message << "\n"; }, [] {},
      [] { return 6; }});

  std::vector<Book> books;
  for (int64_t lines : Sizes()) books.push_back(SqliteBook(lines));
#ifdef TALLYWEAVE_WITH_POSTGRES
  for (int64_t lines : Sizes()) {
    if (std::optional<Book> book = PostgresBook(lines)) books.push_back(*book);
  }
#endif
  if (books.empty()) Die("no sizes");
  const Codes codes = FindCodes(books[books.size() > 1 ? Sizes().size() - 1 : 0]);
  static const std::vector<Case> cases = MakeCases(codes, TW_BENCH_SOURCE_DIR);
  static std::vector<Book> kept_books = books;
  for (const Book& book : kept_books) {
    for (const Case& c : cases) RegisterCase(book, c);
  }
  const std::string figures = Env("TW_BENCH_FIGURES");
  if (!figures.empty()) {
    g_figures["codes"] = {{"small", codes.small}, {"top", codes.top}};
    for (const Book& book : kept_books) {
      g_figures["books"][book.backend][std::to_string(book.lines)] =
          book.backend == "sqlite" ? book.sqlite_path : std::string("(postgresql)");
    }
    std::ofstream(figures) << g_figures.dump(1) << "\n";
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
