// Dev: the report data class, the library's one entry point for hosts.
//
// A host creates a Dev, calls Create once with the accounting year, the connection strings of
// the system and accounting databases, the LIKE wildcard and the date delimiter, and then calls
// GetReportData once per report cell. Create fills the application context of the calling
// thread, which every Dev of that thread shares; releasing (destroying) any Dev discards that
// context, and the next use creates a fresh, empty one.
//
// The five stored properties are plain fields that nothing in the library reads.
//
// Thread-safety: a Dev lives in the thread that created it and must only be used there. Nothing
// here throws; failures end in the figure returned and, for unexpected errors, a warning shown
// through the thread's message-box hook (see hooks.h), or kept in the answers of GetReport.
#ifndef TALLYWEAVE_DEV_H_
#define TALLYWEAVE_DEV_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallyweave/connection.h"
#include "tallyweave/date.h"
#include "tallyweave/money.h"
#include "tallyweave/report_data_type.h"
#include "tallyweave/report_line.h"
#include "tallyweave/request_check.h"
#include "tallyweave/trial_balance.h"
#include "tallyweave/variant.h"

namespace tallyweave {

// The parameters of GetReportData. Every field is in/out: the call may write back `Sid` (trimmed)
// and `YY`, `M1`, `M2` (their defaults); the other fields are only read. A field the caller does
// not set holds its default, as a left-out optional parameter does. A month outside 1 to 12 is
// the current month: 0 (left out) silently, any other with a warning; a period without a day
// (M1 after M2, or Dx1 after Dx2) warns once and keeps the figure its statements give.
struct ReportRequest {
  Connection* dCN = nullptr;                  // the host's open connection (required)
  std::string Sid;                            // subject code, or codes joined by + and -
  ReportDataType rdt = ReportDataType::本月;  // the kind of figure
  int16_t M1 = 0;                             // first month, 1 to 12 (else the current month)
  int16_t M2 = 0;                             // last month, 1 to 12 (else the current month)
  int16_t YY = 0;                             // year of the tables; 0: the Create year
  std::string Project;                        // project filter (codes joined by + and -)
  std::string Department;                     // department or employee filter
  std::string Goods;                          // goods or material filter
  std::string Company;                        // company (counterparty) filter
  std::string ForeignCur;                     // foreign currency filter
  bool isQuantity = false;                    // sum quantities instead of money
  bool isIgnoreACL = false;                   // accepted and handed on; no figure depends on it
  std::string Dx1;                            // explicit first day, used when it reads as a date
  std::string Dx2;                            // explicit last day, used when it reads as a date
  bool isFCur2RMB = false;                    // with a currency filter: local-currency money
};

// The answer to one request of a whole-report call (Dev::GetReport): the figure, the variables
// as the call left them (the trimmed Sid, the defaulted YY, M1 and M2) and the warnings the
// request raised, each text exactly as the message box would have been given it. `failed` is
// set when there is a warning: the value is then what was computed before the error. A year
// whose tables do not exist gives 0 without a warning, and does not fail.
struct ReportAnswer {
  Money value;
  std::string Sid;
  int16_t YY = 0;
  int16_t M1 = 0;
  int16_t M2 = 0;
  std::vector<std::string> warnings;
  bool failed = false;
};

// How a whole-report call runs.
struct ReportOptions {
  // Called on the calling thread as requests are done, with the count done and the total (after
  // each request). It may do what the event callback may.
  std::function<void(size_t done, size_t total)> progress;
  // Further open connections to the same books on which the call may read at once, each on a
  // thread of its own and each reading the very snapshot of the call's connection: the statements
  // over the lines and the vouchers, split by subject and by voucher id (the requests themselves
  // are evaluated on the call's connection). They are used only where the snapshot can be handed
  // to another connection (PostgreSQL: it is exported and joined; SQLite: books in
  // rollback-journal mode and connections the library opened, whose read transactions begin
  // while the call's holds back every commit); elsewhere (SQLite in WAL mode, a host's handle)
  // they are left alone and the call runs on its one connection. A worker that cannot join takes
  // no part. The answers do not depend on them.
  // During the call nothing else may use them (the event callback neither), and none may be in a
  // snapshot of its own. The worker threads run no host code.
  std::vector<Connection*> workers;
};

// One subject of a year's chart, as Dev::GetChart gives it: the subject table's code and name,
// its balance side (debit when its 余额方向 begins with "借") and its place in the code tree, the
// trial balance's (trial_balance.h).
struct ChartEntry {
  std::string code;
  std::string name;
  BalanceSide side = BalanceSide::kCredit;
  int level = 1;       // 1 for a subject with no subject of the chart above it
  std::string parent;  // the code of the subject above it; "" at level 1
  bool has_children = false;
};

class Dev {
 public:
  Dev();
  // Releasing a Dev discards the application context of the calling thread.
  ~Dev();
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;

  // The configured password of the accounting database files (setting
  // TALLYWEAVE_ACCESS_DB_PASSWORD); empty when it is not configured.
  std::string AccessDBPassword() const;

  int16_t AccYear() const { return AccYear_; }
  void AccYear(int16_t vData) { AccYear_ = vData; }
  Date DateEnd() const { return DateEnd_; }
  void DateEnd(Date vData) { DateEnd_ = vData; }
  Date DateBegin() const { return DateBegin_; }
  void DateBegin(Date vData) { DateBegin_ = vData; }
  int16_t MonthEnd() const { return MonthEnd_; }
  void MonthEnd(int16_t vData) { MonthEnd_ = vData; }
  int16_t MonthBegin() const { return MonthBegin_; }
  void MonthBegin(int16_t vData) { MonthBegin_ = vData; }

  // Whether GetReport may answer a report again from this Dev's memory of its last evaluations
  // where the books are proven unchanged (true, the default), or reads the books every time.
  bool ReuseReports() const { return reuse_reports_; }
  void ReuseReports(bool reuse) { reuse_reports_ = reuse; }

  // Fills the calling thread's application context. Each step ignores its own failure: a year
  // that does not convert to a 16-bit integer, or a null connection string, leaves the previous
  // setting in place and the next step runs. The date delimiter is written around every date of
  // every statement, so only the two that a date literal can have are taken (see
  // AcceptsDateBrackets); any other text, the empty one included, is refused with a warning
  // through the message-box hook and the previous delimiter stays.
  void Create(const Variant& iYear, const Variant& str_SysDB, const Variant& str_AccDB,
              const std::string& likeAllChr = "%", const std::string& DateBrackets = "'");

  // Whether Create takes `DateBrackets`: exactly "'" (SQL date literals) or "#" (Access-style
  // date literals, which the drivers turn into quoted ones).
  static bool AcceptsDateBrackets(const std::string& DateBrackets);

  // One figure for one report cell. Writes the trimmed Sid and the defaulted YY, M1, M2 back into
  // `request`.
  [[nodiscard]] Money GetReportData(ReportRequest& request);
  // The same; the warnings it shows are also appended to `*warnings` (when not null).
  [[nodiscard]] Money GetReportData(ReportRequest& request, std::vector<std::string>* warnings);

  // A whole report in one call: one answer per request, in request order, each figure and its
  // warnings exactly those that GetReportData gives the request alone, all of them read from one
  // snapshot of the books (a snapshot scope on `connection` for the call, nested inside the
  // host's own scope when it has one). Every request is evaluated on `connection` (the workers of
  // `options`, which read the same snapshot, may read the lines for them); its own dCN is not
  // read, and `requests` is not written to.
  //
  // A Dev remembers the answers of its last few whole reports (four), each with the connection it
  // read, the state of the books its snapshot read (Connection's state token: SQLite's
  // data_version and the file, PostgreSQL's snapshot or a standby's replay position), the
  // settings of the thread's context it read (year, tables, connection strings, wildcard, date
  // delimiter, the cash-subject list) and the month of the clock hook. A call with the same
  // requests on the same connection, whose snapshot reads the same state with the same settings,
  // gives those answers again without reading the lines: the host's events are turned once, its
  // progress hook told the total, and the statement observer sees nothing. Where the driver
  // cannot prove the books unchanged (a snapshot that is the host's own transaction, a SQLite
  // handle that can write), and where an answer failed (its error could be passing), nothing is
  // remembered and every call reads the books. ReuseReports(false) reads them afresh every time.
  //
  // The warnings go into the answers and NOT through the message-box hook, so that a report of
  // many cells does not show a modal box per failed cell; the host shows what it wants. The
  // event hook is called as GetReportData calls it (at least once per request), and may call
  // GetReportData or GetReport again or release a Dev, as it may during GetReportData. When the
  // snapshot cannot be taken (the connection is lost) no statement runs: every answer is 0 and
  // failed, with that error's warning (location "GetReport()").
  //
  // A connection that fails during the call (the server goes away or shuts down, the network
  // cuts the session: any statement of the call that fails so, see
  // Connection::connection_failures) fails the call as a whole: no figure of it stands, as the
  // ones read before the loss may not agree with what the rest would have read. Every answer is
  // then 0 and failed with the one warning of the call's error, 0x80072746
  // (error_number::kConnectionLost), whose description names the cause; `*error`, when given,
  // receives it (Number 0 when the call answered). The host may ask again: a connection from
  // Open is opened again on its next statement, and a fresh one reads a fresh snapshot.
  [[nodiscard]] std::vector<ReportAnswer> GetReport(Connection& connection,
                                                    const std::vector<ReportRequest>& requests,
                                                    const ReportOptions& options = {},
                                                    CaughtError* error = nullptr);

  // Checks requests against the books of `connection` before their figures are asked for (see
  // request_check.h): every part of each subject code against the subjects of the request's year
  // (YY, or the Create year), every part of each dimension code against its code table and the
  // codes on the year's lines, the figure type and months against their ranges, and the year
  // against its tables. The books are read in bulk, a few statements for the whole list. Gives
  // the findings in request order (none: all is well), or nothing when the books cannot be read,
  // with the reason in `*error` when given. Shows no warning and never throws; runs on the Dev's
  // thread, after Create (for the year and the connection's dialect).
  std::optional<std::vector<RequestFinding>> CheckRequests(
      Connection& connection, const std::vector<ReportRequest>& requests,
      CaughtError* error = nullptr);

  // The voucher lines behind the figure of `request`: the same evaluation as GetReportData (the
  // same composite-code parts, defaults and statements, written back into `request` the same
  // way), handing each line that the figure adds up, with its signed contribution, to `visitor`
  // (see report_line.h). Types 0 to 7 give the lines of the figure statements (the opening
  // voucher and the 1900 entries where the figure counts them, the vouchers a carry-down rule
  // leaves out left out), types 8 and 9 those of the cash-flow statement, types 19 to 22 one
  // group row per sub-subject (and company); other types give none.
  //
  // Returns the figure, the one GetReportData gives, computed from the same statements, whose
  // rows' exact amounts add up to it exactly (a rounding row follows a statement whose sum has
  // more than four decimals; see report_line.h). The lines of a statement come by voucher date,
  // voucher number and the order the table stores them. For a walk that the visitor stopped by
  // returning false (`stopped`, when given, tells) it returns the total of the amounts handed
  // on. The same warnings are shown as GetReportData shows: a figure that is 0 because of a
  // warning has no lines. Lines stream one at a time from the database's cursor; the visitor
  // must not use the request's connection (its cursor is open) and must not keep the reference
  // it is given. An exception thrown by the visitor ends the walk like a failing statement (a
  // warning, the total so far). Nothing throws; like GetReportData, this runs on the Dev's
  // thread only.
  // The warnings it shows are also appended to `*warnings` (when not null).
  Money GetLines(ReportRequest& request, const ReportLineVisitor& visitor,
                 std::vector<std::string>* warnings = nullptr, bool* stopped = nullptr);

  // The trial balance of the chart of `options.YY` (see trial_balance.h): one statement reads
  // the chart, and the four figures of every listed subject and period are asked for in one
  // whole-report call, all of it from one snapshot of `connection` (nested inside the host's own
  // snapshot when it has one). Each figure and its warnings are exactly what GetReportData gives
  // that subject's code alone on the same snapshot; the warnings are in the rows, not shown.
  //
  // Gives nothing, with the reason in `*error` when given, when there is no trial balance to
  // give: options out of range (a year below 0, M1 after M2, a depth below 0: 0x80070057), a year
  // without a subject table (0x80040E37), a chart that cannot be read, a snapshot that cannot be
  // begun, or a connection lost during the call (0x80072746, as GetReport). Never throws; runs
  // on the Dev's thread, after Create (the year default, the dialect); the host's events are
  // processed as during GetReport.
  std::optional<TrialBalance> GetTrialBalance(Connection& connection,
                                              const TrialBalanceOptions& options,
                                              CaughtError* error = nullptr);

  // The value of the books' own setting `name` (the row of sys_setting whose var is `name`), for
  // a host that shows what the books say of themselves, such as the company's name. Nothing when
  // the books have no such setting (or no settings table), and nothing with the reason in
  // `*error` when it cannot be read. Shows no warning and never throws; runs on the Dev's thread.
  std::optional<std::string> GetBooksSetting(Connection& connection, const std::string& name,
                                             CaughtError* error = nullptr);

  // The chart of year `YY` (0: the Create year), read in one statement: every subject of its
  // subject table in code order, each right before the subjects below it. Nothing, with the
  // reason in `*error` when given, when the year has no subject table (0x80040E37) or the chart
  // cannot be read. Shows no warning and never throws; runs on the Dev's thread, after Create.
  std::optional<std::vector<ChartEntry>> GetChart(Connection& connection, int16_t YY = 0,
                                                  CaughtError* error = nullptr);

 private:
  int16_t MonthBegin_ = 0;
  int16_t MonthEnd_ = 0;
  Date DateBegin_;
  Date DateEnd_;
  int16_t AccYear_ = 0;
  bool reuse_reports_ = true;
  std::unique_ptr<class ReportMemory> memory_;  // the last whole reports (GetReport)
};

}  // namespace tallyweave

#endif  // TALLYWEAVE_DEV_H_
