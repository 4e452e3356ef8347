// The whole-report call from grouped statements (see grouped_report.h).
//
// Why a grouped sum is the per-request sum. A figure statement sums an expression E over the
// lines that pass its WHERE: the join, `subject like '<code>%'`, and its side test, date test,
// dimension conditions and carry-down exclusions. The grouped statement keeps the join, the
// dimension conditions (the same text for every statement of the group) and a LIKE that every
// code of the group extends, groups the lines by subject, and sums `case when P then E end`,
// where P is the rest of the statement's conditions joined by "and" as the statement writes
// them: a line adds to the column exactly when it passes them all (a condition that is NULL
// passes neither). The subject condition is decided per group: a code of ASCII digits with the
// wildcard "%" selects exactly the subjects whose text begins with the code (case folding and
// escapes touch no digit), and a group's subject text is checked to be one text (its least and
// greatest are equal). The statement's sum is the sum of its column over the groups it selects,
// added exactly (support/exact_decimal.h) and then read as one sum is read. The positive-balance
// statements group by subject (and company) themselves: each of their groups is one grouped row,
// read by the rule for reading a sum, the positive ones added.
#include "engine/grouped_report.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "data/catalog.h"
#include "data/connection.h"
#include "engine/query_context.h"
#include "engine/request_flow.h"
#include "engine/schema.h"
#include "engine/settings.h"
#include "engine/statement_pool.h"
#include "engine/statement_runner.h"
#include "engine/statement_writer.h"
#include "engine/voucher_buckets.h"
#include "reporting/reporting.h"
#include "support/convert.h"
#include "support/exact_decimal.h"
#include "support/text.h"
#include "tallyweave/hooks.h"

namespace tallyweave::engine {

namespace {

// The rows of a statement read once, with the error that ended the reading, if any.
struct Rows {
  std::vector<std::string> names;
  std::vector<std::vector<Variant>> rows;
  std::exception_ptr error;  // thrown after the last row, as the driver threw it
};

// A cursor over rows already read.
class RowsCursor final : public data::Cursor {
 public:
  explicit RowsCursor(Rows rows) : rows_(std::move(rows)) {}
  bool Next() override {
    if (at_ + 1 < static_cast<long>(rows_.rows.size())) {
      ++at_;
      return true;
    }
    at_ = static_cast<long>(rows_.rows.size());
    if (rows_.error) std::rethrow_exception(rows_.error);
    return false;
  }
  int ColumnCount() const override { return static_cast<int>(rows_.names.size()); }
  std::string ColumnName(int index) const override {
    return rows_.names.at(static_cast<size_t>(index));
  }
  Variant Value(int index) const override {
    return rows_.rows.at(static_cast<size_t>(at_)).at(static_cast<size_t>(index));
  }

 private:
  Rows rows_;
  long at_ = -1;
};

// The most rows a remembered result keeps.
constexpr size_t kMostRememberedRows = 4096;

// A connection that runs statements on the host's driver and remembers what every statement that
// succeeded read, by its text, so that the same text is answered again without running. On one
// snapshot of the books the same text reads the same rows. Statements that failed are not
// remembered: they run again and fail again with their own error. Only statements that run reach
// the host's statement observer.
class RememberingConnection final : public data::Connection {
 public:
  RememberingConnection(data::Connection& inner, GroupedReportStats& stats)
      : inner_(inner), stats_(stats) {
    set_observer([this](const StatementTrace& trace) {
      if (forward_) inner_.ReportStatement(trace);
    });
  }

  // Whether a text is remembered; and remembers the rows of one, read by the caller in another
  // way that reads exactly them.
  bool Remembers(const std::string& sql) const { return remembered_.count(sql) != 0; }
  void Remember(const std::string& sql, Rows rows) { remembered_.emplace(sql, std::move(rows)); }

  bool IsOpen() const override { return inner_.IsOpen(); }
  void Close() override { inner_.Close(); }
  std::string_view driver_name() const override { return inner_.driver_name(); }

  // Answers a remembered text, or runs the statement and reads all of its rows.
  std::unique_ptr<data::Cursor> Query(const std::string& sql) override {
    if (const auto found = remembered_.find(sql); found != remembered_.end()) {
      forward_ = false;
      ++stats_.remembered;
      return std::make_unique<RowsCursor>(found->second);
    }
    forward_ = true;
    std::unique_ptr<data::Cursor> cursor = inner_.Query(sql);
    Rows rows;
    const int count = cursor->ColumnCount();
    for (int i = 0; i < count; ++i) rows.names.push_back(cursor->ColumnName(i));
    try {
      while (cursor->Next()) {
        std::vector<Variant> row;
        row.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) row.push_back(cursor->Value(i));
        rows.rows.push_back(std::move(row));
      }
    } catch (...) {
      rows.error = std::current_exception();
    }
    if (!rows.error && rows.rows.size() <= kMostRememberedRows) remembered_.emplace(sql, rows);
    return std::make_unique<RowsCursor>(std::move(rows));
  }

 protected:
  // The year probe: once it succeeded, the same text succeeds again.
  void ExecuteRaw(const std::string& sql) override {
    forward_ = false;  // the host's connection reports what it runs itself
    if (executed_.count(sql) != 0) {
      ++stats_.remembered;
      return;
    }
    inner_.Execute(sql);
    executed_.insert(sql);
  }

  // Snapshots are the host connection's: each begin and end is handed on to it.
  void DriverBeginSnapshot() override { inner_.BeginSnapshot(); }
  void DriverJoinSnapshot(const std::string& exported_id) override {
    inner_.BeginSnapshot(exported_id);
  }
  void DriverEndSnapshot() noexcept override { inner_.EndSnapshot(); }
  std::string DriverExportSnapshot() override { return inner_.ExportSnapshot(); }

 private:
  data::Connection& inner_;
  GroupedReportStats& stats_;
  std::unordered_map<std::string, Rows> remembered_;
  std::unordered_set<std::string> executed_;
  bool forward_ = true;
};

// A figure statement the dry run met, with the writer that wrote it.
struct Recorded {
  StatementWriter writer;
  FigureStatement statement;
  std::string sql;
  bool positive = false;  // a positive-balance statement
};

// The runner of both runs: the dry run records, the real run answers what the grouped statements
// gave and runs the rest.
class GroupedRunner final : public FigureRunner {
 public:
  explicit GroupedRunner(GroupedReportStats& stats) : stats_(stats) {}

  void set_recording(bool recording) { recording_ = recording; }
  std::vector<Recorded>& recorded() { return recorded_; }
  void AnswerSum(const std::string& sql, Money sum) { sums_[sql] = sum; }
  void AnswerPositive(const std::string& sql, Money sum) { positives_[sql] = sum; }

  Money Sum(data::Connection& cn, const StatementWriter& writer, const FigureStatement& statement,
            const std::string& sql) override {
    if (recording_) {
      Record(writer, statement, sql, false);
      return Money();
    }
    if (const auto found = sums_.find(sql); found != sums_.end()) {
      ++stats_.answered;
      return found->second;
    }
    ++stats_.run_alone;
    return RunSum(cn, sql);
  }

  std::optional<Money> PositiveSum(const StatementWriter& writer, const FigureStatement& statement,
                                   const std::string& sql) override {
    if (recording_) {
      Record(writer, statement, sql, true);
      return Money();
    }
    if (const auto found = positives_.find(sql); found != positives_.end()) {
      ++stats_.answered;
      return found->second;
    }
    ++stats_.run_alone;
    return std::nullopt;
  }

 private:
  void Record(const StatementWriter& writer, const FigureStatement& statement,
              const std::string& sql, bool positive) {
    if (!seen_.insert(sql).second) return;
    recorded_.push_back({writer, statement, sql, positive});
  }

  GroupedReportStats& stats_;
  bool recording_ = false;
  std::vector<Recorded> recorded_;
  std::unordered_set<std::string> seen_;
  std::unordered_map<std::string, Money> sums_;
  std::unordered_map<std::string, Money> positives_;
};

// A column of the voucher-line table, qualified with its placeholder.
std::string LineField(std::string_view column) {
  return std::string(schema::kVoucherLinePlaceholder) + "." + std::string(column);
}

std::string LineMoney(Side side) {
  return LineField(side == Side::kDebit ? schema::kDebitMoney : schema::kCreditMoney);
}

// The expression a figure statement sums, as the statement writer writes it.
std::string Summand(const FigureStatement& statement) {
  switch (statement.form) {
    case FigureForm::kBalance:
      return LineMoney(statement.side) + "-" +
             LineMoney(statement.side == Side::kDebit ? Side::kCredit : Side::kDebit);
    case FigureForm::kSide:
      return statement.amount == AmountColumn::kQuantity
                 ? LineField(schema::kQuantity)
                 : LineField("[" + std::string(schema::kOriginalAmount) + "]");
    case FigureForm::kOneSideMoney:
      break;
  }
  return LineMoney(statement.side);
}

// A clause the writer begins with " and " (and may end with a blank), as a bare condition.
std::string BareCondition(std::string clause) {
  if (clause.rfind(" and ", 0) == 0) clause.erase(0, 5);
  while (!clause.empty() && clause.back() == ' ') clause.pop_back();
  return clause;
}

// The conditions of a figure statement other than the join, the subject and the dimensions,
// joined by "and" as its WHERE joins them.
std::string OwnConditions(const Recorded& recorded) {
  const FigureStatement& statement = recorded.statement;
  std::string conditions;
  if (statement.form == FigureForm::kSide) conditions = LineMoney(statement.side) + "<>0 and ";
  conditions += BareCondition(recorded.writer.DateClause(statement));
  for (const std::string& to_code : statement.carryDownToCodes) {
    conditions += " and ";
    conditions += BareCondition(recorded.writer.CarryDownClause({to_code}));
  }
  return conditions;
}

// Whether LIKE '<code>%' selects exactly the texts that begin with the code: the wildcard is "%"
// and the code is ASCII digits, which no escape or case folding touches.
bool PlainPrefix(const Recorded& recorded) {
  if (recorded.writer.likeAllChr() != "%") return false;
  const std::string& code = recorded.statement.subjectCode;
  if (code.empty()) return false;
  for (const char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The figure statements that one grouped statement computes.
struct Group {
  const Recorded* first = nullptr;  // tables, dimensions and grouping of all of them
  std::vector<const Recorded*> members;
  std::vector<int> column_of;  // per member: its conditional sum
  std::vector<bool> negated;   // per member: the column sums the negation of its summand
  std::vector<std::string> columns;
  std::map<std::string, int> column_index;
  // Per member, without the join: what each line adds (its side test folded in) and the index
  // of its date condition and of its carry-down to-codes among those of the year's vouchers.
  std::vector<std::string> summands;
  std::vector<size_t> condition_of;
  std::vector<std::vector<size_t>> to_codes_of;
};

// What the report asks of the vouchers of one year, and what they answered: buckets of voucher
// ids where the lines can be read without the join, or why not.
struct VoucherPlan {
  VoucherQuestions questions;
  const StatementWriter* writer = nullptr;  // one that writes the year's dates
  std::map<std::string, size_t> condition_index;
  std::map<std::string, size_t> to_code_index;
  std::vector<std::string> codes;  // the outermost codes of the groups that could use buckets
  std::optional<VoucherBuckets> buckets;
};

// What the catalog says of a voucher-line table's columns that the grouping depends on.
struct LineFacts {
  std::string subject_collation;
  std::string company_collation;
  // Whether b-a is exactly -(a-b) for the money columns a and b: always on SQLite (numbers are
  // converted alike, a double difference rounds symmetrically, an integer one that overflows
  // becomes the double of the same magnitude, NULL stays NULL), for NUMERIC and floating columns
  // on PostgreSQL, whose integers would overflow on one side only.
  bool money_negates = false;
  std::vector<data::CatalogColumn> columns;  // as the catalog gives them
};

// One group of lines as the bucket sums give it: its subject text and, per bucket that holds a
// line of it, each value's sum ("" none, "!" out of range).
struct BucketedGroup {
  std::string_view subject;
  std::vector<std::pair<size_t, std::vector<std::string_view>>> buckets;
};

// Reads the text of tallyweave_buckets (data/sqlite_report_sums.h); false when it is not such a
// text.
bool ReadBucketedGroups(std::string_view text, size_t values, std::vector<BucketedGroup>& out) {
  size_t at = 0;
  const auto length_text = [&](std::string_view& into) {
    const size_t colon = text.find(':', at);
    if (colon == std::string_view::npos) return false;
    size_t length = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + colon, length);
    if (ec != std::errc() || end != text.data() + colon || colon + 1 + length > text.size()) {
      return false;
    }
    into = text.substr(colon + 1, length);
    at = colon + 1 + length;
    return true;
  };
  while (at < text.size()) {
    if (text.compare(at, 2, "G ") != 0) return false;
    at += 2;
    BucketedGroup group;
    if (!length_text(group.subject) || at >= text.size() || text[at] != ' ') return false;
    ++at;
    std::string_view company;
    if (at < text.size() && text[at] == '-') {
      ++at;
    } else if (!length_text(company)) {
      return false;
    }
    if (at >= text.size() || text[at] != '\n') return false;
    ++at;
    while (at < text.size() && text[at] != 'G') {
      const size_t end = text.find('\n', at);
      if (end == std::string_view::npos) return false;
      const std::string_view line = text.substr(at, end - at);
      at = end + 1;
      size_t bucket = 0;
      size_t tab = line.find('\t');
      const auto [last, ec] =
          std::from_chars(line.data(), line.data() + std::min(tab, line.size()), bucket);
      if (ec != std::errc() || last != line.data() + std::min(tab, line.size())) return false;
      std::vector<std::string_view> sums;
      while (tab != std::string_view::npos) {
        const size_t next = line.find('\t', tab + 1);
        sums.push_back(line.substr(
            tab + 1, next == std::string_view::npos ? std::string_view::npos : next - tab - 1));
        tab = next;
      }
      if (sums.size() != values) return false;
      group.buckets.emplace_back(bucket, std::move(sums));
    }
    out.push_back(std::move(group));
  }
  return true;
}

// What statements share one grouped statement: year tables, the writer's settings, the dimension
// conditions and the grouping.
std::string GroupKey(const Recorded& recorded) {
  const FigureStatement& statement = recorded.statement;
  std::string key = statement.tables.voucherLineTable;
  key += '\x1f';
  key += statement.tables.voucherTable;
  key += '\x1f';
  key += recorded.writer.DateBrackets();
  key += '\x1f';
  key += recorded.writer.DimensionClause(statement.dimensions);
  key += '\x1f';
  key += std::to_string(static_cast<int>(statement.grouping));
  // A side form sums a column the books may lack (quantities): its own statement, so that a
  // failure there leaves the other figures grouped.
  if (statement.form == FigureForm::kSide) {
    key += '\x1f';
    key += std::to_string(static_cast<int>(statement.amount));
  }
  return key;
}

// The longest text that every member's code begins with.
std::string CommonPrefix(const Group& group) {
  std::string prefix = group.members.front()->statement.subjectCode;
  for (const Recorded* member : group.members) {
    const std::string& code = member->statement.subjectCode;
    size_t n = 0;
    while (n < prefix.size() && n < code.size() && prefix[n] == code[n]) ++n;
    prefix.resize(n);
  }
  return prefix;
}

// The codes of a group that no other code of it begins with, in order. Their LIKEs select
// disjoint sets of lines (a text that begins with two of them would make one begin with the
// other), and every member's lines are among those of one of them.
std::vector<std::string> OutermostCodes(const Group& group) {
  std::vector<std::string> codes;
  for (const Recorded* member : group.members) codes.push_back(member->statement.subjectCode);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  std::vector<std::string> outermost;
  for (const std::string& code : codes) {
    // Sorted, a code that begins with an earlier one follows it before any code that does not.
    if (!outermost.empty() && code.rfind(outermost.back(), 0) == 0) continue;
    outermost.push_back(code);
  }
  return outermost;
}

// The arms of a grouped statement share it.
constexpr size_t kMostGroupedArms = 200;

// How the grouped statements of one voucher-line table are written on one driver.
struct GroupedForm {
  // SQLite, whose LIKE reads a subject index by range: an arm per outermost code.
  bool per_code = false;
  // The subject column compares by BINARY or NOCASE (SQLite): the groups are formed without
  // regard to ASCII case, in the order of the subject index (see GroupedStatements).
  bool group_nocase = false;
  // The collation by which the least and greatest subject texts of a group compare byte by byte.
  const char* bytewise = "binary";
  // The arms as statements of their own, for the connections of a pool to read at once.
  bool separate_arms = false;
};

// The grouped statements of a group, with the year's tables in place. One statement with the
// LIKE of the codes' common prefix; or, where `form.per_code`, a UNION ALL of one arm per
// outermost code with that code's LIKE, so that only the lines of the report's subjects are read.
// The arms' lines are disjoint, so no group of one arm holds lines another arm also reads.
//
// A group is read only when its least and greatest subject texts are the same bytes, so it holds
// one subject text. The positive-balance statements group by the subject column as it compares
// (its collation), so a group read for them must be one group of theirs: grouped by the column's
// own collation, it is; grouped without regard to case where the column compares by BINARY, one
// text is one BINARY group too. Any other collation (RTRIM, one of the host's) is the column's
// own.
std::vector<std::string> GroupedStatements(const Group& group, const GroupedForm& form) {
  const FigureStatement& first = group.first->statement;
  const std::string subject = LineField(schema::kLineSubject);
  const std::string bytewise = std::string(" collate ") + form.bytewise;
  const auto arm = [&](const std::string& prefix) {
    std::string sql = "select min(cast(" + subject + " as text)" + bytewise + "),max(cast(" +
                      subject + " as text)" + bytewise + ")";
    for (const std::string& column : group.columns) sql += "," + column;
    sql += " from ";
    sql += schema::kVoucherLinePlaceholder;
    sql += ",";
    sql += schema::kVoucherPlaceholder;
    sql += " where " + LineField(schema::kVoucherId) + "=" + schema::kVoucherPlaceholder + "." +
           schema::kVoucherId;
    sql += " and " + subject + " like " + Quoted(prefix + "%");
    sql += group.first->writer.DimensionClause(first.dimensions);
    sql += " group by " + subject;
    // On SQLite the groups are then formed in the order of the subject index the LIKE reads,
    // which compares texts without regard to ASCII case; that needs no sorter and no memory.
    if (form.group_nocase) sql += " collate nocase";
    if (first.grouping == Grouping::kSubjectAndCompany) {
      sql += "," + LineField("[" + std::string(schema::kCompanyColumn) + "]");
    }
    return sql;
  };
  std::vector<std::string> statements;
  if (!form.per_code) {
    statements.push_back(ReplacePlaceholders(arm(CommonPrefix(group)), first.tables));
    return statements;
  }
  const std::vector<std::string> codes = OutermostCodes(group);
  const size_t arms = form.separate_arms ? 1 : kMostGroupedArms;
  for (size_t begin = 0; begin < codes.size(); begin += arms) {
    std::string sql;
    for (size_t i = begin; i < std::min(codes.size(), begin + arms); ++i) {
      if (i > begin) sql += " union all ";
      sql += arm(codes[i]);
    }
    statements.push_back(ReplacePlaceholders(std::move(sql), first.tables));
  }
  return statements;
}

// While it lives, the connection's statements read their pages once (the pass over the vouchers
// and the lines without the join; the join probes the vouchers' pages again and again).
class SinglePass {
 public:
  explicit SinglePass(data::Connection& connection) : connection_(connection) {
    connection_.set_single_pass(true);
  }
  ~SinglePass() { connection_.set_single_pass(false); }
  SinglePass(const SinglePass&) = delete;
  SinglePass& operator=(const SinglePass&) = delete;

 private:
  data::Connection& connection_;
};

// Reads every row of a statement.
Rows ReadRows(data::Connection& cn, const std::string& sql) {
  Rows read;
  data::Recordset rs;
  rs.Open(sql, cn);
  for (int c = 0; c < rs.FieldCount(); ++c) read.names.push_back(rs.FieldName(c));
  for (; !rs.Eof(); rs.MoveNext()) {
    std::vector<Variant> row;
    row.reserve(read.names.size());
    for (int c = 0; c < rs.FieldCount(); ++c) row.push_back(rs.Fields(c));
    read.rows.push_back(std::move(row));
  }
  rs.Close();
  return read;
}

// One member's total while the rows are read.
struct Total {
  support::ExactDecimal exact;  // a plain figure
  Money positive;               // a positive-balance figure
  bool usable = true;
};

// The text of an exact decimal with its sign turned.
std::string Negated(const std::string& text) {
  if (!text.empty() && text[0] == '-') return text.substr(1);
  return "-" + text;
}

// Adds a partial sum (negated when `negate`) to a plain figure's exact total; false when it is
// not an exact decimal.
bool AddPartial(Total& total, const Variant& partial, bool negate) {
  if (partial.is_null()) return true;
  if (partial.is_integer()) {
    const std::string text = std::to_string(partial.integer());
    return total.exact.Add(negate ? Negated(text) : text);
  }
  if (partial.kind() == Variant::Kind::kDecimal || partial.is_text()) {
    return total.exact.Add(negate ? Negated(partial.text()) : partial.text());
  }
  return false;  // a double (or anything else) is not exact
}

// Adds one positive-balance group (its sum negated when `negate`); false when its sum is no exact
// decimal or out of range.
bool AddGroup(Total& total, const Variant& partial, bool negate) {
  if (!partial.is_null() && !partial.is_integer() && partial.kind() != Variant::Kind::kDecimal &&
      !partial.is_text()) {
    return false;
  }
  try {
    std::string text = support::ToTextOrEmpty(partial);
    if (negate && !text.empty()) text = Negated(text);
    const Money group = support::ReadSum(Variant(text));
    if (group > Money()) total.positive = support::CheckedAdd(total.positive, group);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The most arms of one prefetch statement (SQLite allows 500 in a compound select).
constexpr size_t kMostArms = 200;

// Adds to `out` the lookups of a request that its texts tell without a statement: the subject
// lookup of every operand of its code, the node lookup of every operand of its dimension codes
// and the literal check of a dimension code that holds an operator, the counterparty flag of a
// positive-balance figure. A guess: a lookup the evaluation does not ask for costs an arm, and one
// it asks for that is not here runs on its own.
void GuessLookups(const ReportRequest& request,
                  std::map<std::string, std::vector<std::string>>& out) {
  const auto operands = [](std::string_view text) {
    std::vector<std::string_view> parts;
    size_t begin = 0;
    for (;;) {
      const size_t end = text.find_first_of("+-", begin);
      const std::string_view part =
          support::TrimBlanks(text.substr(begin, end == text.npos ? text.npos : end - begin));
      if (!part.empty()) parts.push_back(part);
      if (end == text.npos) break;
      begin = end + 1;
    }
    return parts;
  };
  const int16_t year = request.YY != 0 ? request.YY : ThreadAccountYear();
  if (year < 0) return;
  const YearTables tables(year);
  const bool positive =
      request.rdt == ReportDataType::借余 || request.rdt == ReportDataType::贷余 ||
      request.rdt == ReportDataType::年初借余 || request.rdt == ReportDataType::年初贷余;
  for (const std::string_view code : operands(support::TrimBlanks(request.Sid))) {
    out["s" + tables.subjectTable].push_back(
        StatementWriter::SubjectLookup(tables.subjectTable, code));
    if (positive) {
      out["c" + tables.subjectTable].push_back(
          StatementWriter::CounterpartyFlag(tables.subjectTable, code));
    }
  }
  const std::pair<Dimension, const std::string*> dimensions[] = {
      {Dimension::kProject, &request.Project},
      {Dimension::kDepartment, &request.Department},
      {Dimension::kCompany, &request.Company},
      {Dimension::kGoods, &request.Goods}};
  for (const auto& [dimension, text] : dimensions) {
    const std::string_view code = support::FirstToken(*text);
    if (code.empty()) continue;
    const std::string family = std::to_string(static_cast<int>(dimension));
    if (code.find_first_of("+-") != code.npos) {
      out["l" + family].push_back(StatementWriter::LiteralCodeCheck(dimension, code));
    }
    for (const std::string_view part : operands(code)) {
      out["n" + family].push_back(StatementWriter::NodeLookup(dimension, part));
    }
  }
}

// What PostgreSQL's planner knows of the subject column of a voucher-line table (pg_stats): the
// lines of the table, its most common subjects with their shares of the lines, the share of the
// other (non-null) ones and the bounds of their histogram. For estimates only: how many lines a
// report reads, and which of its statements to hand out first.
struct SubjectStatistics {
  bool known = false;
  double rows = 0;
  std::vector<std::pair<std::string, double>> common;
  double others = 0;
  std::vector<std::string> bounds;

  // The share of the lines whose subject begins with `code`.
  double Share(const std::string& code) const {
    double share = 0;
    for (const auto& [value, frequency] : common) {
      if (value.rfind(code, 0) == 0) share += frequency;
    }
    if (bounds.size() > 1) {
      std::string after = code;
      ++after.back();
      size_t inside = 0;
      for (const std::string& bound : bounds) {
        if (bound >= code && bound < after) ++inside;
      }
      share += others * static_cast<double>(inside) / static_cast<double>(bounds.size() - 1);
    }
    return share;
  }
};

// The elements of a PostgreSQL array's text ("{1001,\"a b\",NULL}"); NULL elements are left out.
std::vector<std::string> ArrayElements(std::string_view text) {
  std::vector<std::string> elements;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return elements;
  std::string element;
  bool quoted = false;
  bool was_quoted = false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 2 < text.size()) {
        element.push_back(text[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        element.push_back(c);
      }
    } else if (c == '"') {
      quoted = was_quoted = true;
    } else if (c == ',') {
      if (was_quoted || element != "NULL") elements.push_back(element);
      element.clear();
      was_quoted = false;
    } else {
      element.push_back(c);
    }
  }
  if (was_quoted || element != "NULL") elements.push_back(element);
  return elements;
}

struct GroupedReport::Impl {
  Impl(data::Connection& connection, StatementPool* statement_pool)
      : driver(connection), pool(statement_pool), remembering(driver, stats), runner(stats) {}

  // Reads the rows of one grouped statement into the members' totals; false when the statement
  // fails or a group holds more than one subject text.
  static bool ReadGrouped(const Group& group, const Rows& read, std::vector<Total>& totals) {
    for (const std::vector<Variant>& row : read.rows) {
      const Variant& least = row.at(0);
      const Variant& greatest = row.at(1);
      if (least.is_null() && greatest.is_null()) continue;
      // One subject text per group, or no member can tell which of its lines it selects.
      if (!least.is_text() || !greatest.is_text() || least.text() != greatest.text()) return false;
      const std::string& text = least.text();
      for (size_t m = 0; m < group.members.size(); ++m) {
        Total& total = totals[m];
        if (!total.usable) continue;
        if (text.rfind(group.members[m]->statement.subjectCode, 0) != 0) continue;
        const Variant& partial = row.at(2 + static_cast<size_t>(group.column_of[m]));
        total.usable = group.members[m]->positive ? AddGroup(total, partial, group.negated[m])
                                                  : AddPartial(total, partial, group.negated[m]);
      }
    }
    return true;
  }

  // Whether the call has a pool of more than one connection to read at once.
  bool Wide() const { return pool != nullptr && pool->width() > 1; }

  // Runs statements (at once on the pool's connections where the call has them) and gives what
  // each read, in order; nothing when one failed.
  std::optional<std::vector<Rows>> ReadAll(const std::vector<std::string>& statements) {
    std::vector<Rows> read(statements.size());
    std::vector<char> failed(statements.size(), 0);
    const auto one = [&](size_t i, data::Connection& cn) {
      try {
        read[i] = ReadRows(cn, statements[i]);
      } catch (const std::exception&) {
        failed[i] = 1;
      }
    };
    if (Wide() && statements.size() > 1) {
      std::vector<PoolTask> tasks;
      for (size_t i = 0; i < statements.size(); ++i) {
        tasks.push_back([&one, i](data::Connection& cn) { one(i, cn); });
      }
      pool->Run(tasks);
    } else {
      for (size_t i = 0; i < statements.size(); ++i) one(i, driver);
    }
    stats.grouped_statements += static_cast<int>(statements.size());
    for (const char failure : failed) {
      if (failure != 0) return std::nullopt;
    }
    return read;
  }

  // How the grouped statements over the lines of `group` are written. The subject column's
  // collation is read from the catalog once per voucher-line table; where it cannot be read it
  // counts as one of its own.
  GroupedForm FormOf(const Group& group) {
    GroupedForm form;
    if (driver.driver_name() != "sqlite") {
      form.bytewise = "\"C\"";
      form.per_code = form.separate_arms = Wide();
      return form;
    }
    form.per_code = true;
    form.separate_arms = Wide();
    const LineFacts& facts = FactsOf(group.first->statement.tables.voucherLineTable);
    form.group_nocase = support::EqualsAsciiNoCase(facts.subject_collation, "BINARY") ||
                        support::EqualsAsciiNoCase(facts.subject_collation, "NOCASE");
    return form;
  }

  // The catalog's word on a voucher-line table, read once per table and call; what cannot be
  // read stays empty, which no rule takes for BINARY.
  const LineFacts& FactsOf(const std::string& table) {
    auto [known, added] = line_facts.emplace(table, LineFacts());
    if (!added) return known->second;
    const bool sqlite = driver.driver_name() == "sqlite";
    known->second.money_negates = sqlite;
    try {
      int exact_money = 0;
      known->second.columns =
          data::CatalogOf(driver)->Columns(sqlite ? table : support::AsciiLowered(table));
      for (const data::CatalogColumn& column : known->second.columns) {
        if (support::EqualsAsciiNoCase(column.name, schema::kLineSubject)) {
          known->second.subject_collation = column.collation;
        } else if (column.name == schema::kCompanyColumn) {
          known->second.company_collation = column.collation;
        } else if (support::EqualsAsciiNoCase(column.name, schema::kDebitMoney) ||
                   support::EqualsAsciiNoCase(column.name, schema::kCreditMoney)) {
          if (column.type == "numeric" || column.type == "double precision" ||
              column.type == "real") {
            ++exact_money;
          }
        }
      }
      if (!sqlite) known->second.money_negates = exact_money == 2;
    } catch (const std::exception&) {
    }
    return known->second;
  }

  // Whether a column's collation groups texts by their bytes: BINARY on SQLite; on PostgreSQL
  // the database's own (which is deterministic), C or POSIX.
  bool Bytewise(const std::string& collation) const {
    if (driver.driver_name() == "sqlite") return support::EqualsAsciiNoCase(collation, "BINARY");
    return collation == "default" || collation == "C" || collation == "POSIX";
  }

  // Whether the lines of `group` can be summed per bucket on this driver: the bucket sums group
  // lines by the bytes of their subject (and company), which is the grouping of the
  // positive-balance statements where those columns compare by BINARY.
  bool BucketsFit(const Group& group) {
    if (driver.driver_name() != "sqlite" && driver.driver_name() != "postgresql") return false;
    const LineFacts& facts = FactsOf(group.first->statement.tables.voucherLineTable);
    if (!Bytewise(facts.subject_collation)) return false;
    return group.first->statement.grouping != Grouping::kSubjectAndCompany ||
           Bytewise(facts.company_collation);
  }

  // The statements that sum the lines of `group` per bucket of voucher ids: a UNION ALL of one
  // arm per outermost code, each reading its code's lines through the subject index, with the
  // group's dimension conditions, and no join.
  std::vector<std::string> BucketedStatements(const Group& group, const VoucherBuckets& buckets,
                                              const std::vector<std::string>& values) {
    const FigureStatement& first = group.first->statement;
    const std::string thresholds = Quoted(buckets.ThresholdsText());
    const std::string company = first.grouping == Grouping::kSubjectAndCompany
                                    ? LineField("[" + std::string(schema::kCompanyColumn) + "]")
                                    : std::string("NULL");
    std::string head = "select tallyweave_buckets(" + thresholds + "," +
                       LineField(schema::kLineSubject) + "," + company + "," +
                       LineField(schema::kVoucherId);
    for (const std::string& value : values) head += "," + value;
    head += ") from ";
    head += schema::kVoucherLinePlaceholder;
    head += " where " + LineField(schema::kLineSubject) + " like ";
    const std::string dimensions = group.first->writer.DimensionClause(first.dimensions);
    std::vector<std::string> statements;
    const std::vector<std::string> codes = OutermostCodes(group);
    // With a pool, an arm per statement, for its connections to read at once.
    const size_t arms = Wide() ? 1 : kMostGroupedArms;
    for (size_t begin = 0; begin < codes.size(); begin += arms) {
      std::string sql;
      for (size_t i = begin; i < std::min(codes.size(), begin + arms); ++i) {
        if (i > begin) sql += " union all ";
        sql += head + Quoted(codes[i] + "%") + dimensions;
      }
      statements.push_back(ReplacePlaceholders(std::move(sql), first.tables));
    }
    return statements;
  }

  // Sums the lines of `group` per bucket and answers its members from the buckets where their
  // condition holds and none of their carry-down exclusions leaves the voucher out; false when a
  // statement fails (nothing is answered then).
  bool RunBucketed(const Group& group, const VoucherPlan& plan) {
    const SinglePass single_pass(driver);
    return driver.driver_name() == "sqlite" ? RunBucketedSums(group, plan)
                                            : RunFilteredSums(group, plan);
  }

  // Per member of a group: per bucket, whether its lines are the member's.
  static std::vector<std::vector<bool>> BucketsTaken(const Group& group,
                                                     const VoucherBuckets& buckets) {
    std::vector<std::vector<bool>> takes;
    for (size_t m = 0; m < group.members.size(); ++m) {
      std::vector<bool> taken(buckets.size());
      for (size_t b = 0; b < buckets.size(); ++b) {
        bool take = buckets.passes[b][group.condition_of[m]];
        for (const size_t to_code : group.to_codes_of[m]) {
          if (buckets.left_out[b][to_code]) take = false;
        }
        taken[b] = take;
      }
      takes.push_back(std::move(taken));
    }
    return takes;
  }

  // PostgreSQL: one statement over the lines of the group's common prefix, grouped by subject
  // (and company), with one sum per distinct summand and set of buckets, the set written as a
  // FILTER of voucher-id ranges (adjacent buckets joined); the lines of no voucher are left out
  // by the range of all ids. The server aggregates in one pass, which costs it about what a plain
  // pass over the same lines does.
  bool RunFilteredSums(const Group& group, const VoucherPlan& plan) {
    const VoucherBuckets& buckets = *plan.buckets;
    const FigureStatement& first = group.first->statement;
    const std::vector<std::vector<bool>> takes = BucketsTaken(group, buckets);
    const std::string id = LineField(schema::kVoucherId);
    std::vector<std::string> columns;
    std::map<std::string, int> column_index;
    std::vector<int> column_of;
    for (size_t m = 0; m < group.members.size(); ++m) {
      std::string filter;
      bool all = true;
      for (size_t b = 0; b < buckets.size();) {
        if (!takes[m][b]) {
          all = false;
          ++b;
          continue;
        }
        size_t end = b;
        while (end < buckets.size() && takes[m][end]) ++end;
        if (!filter.empty()) filter += " or ";
        filter += "(" + id + ">=" + std::to_string(buckets.thresholds[b]) + " and " + id + "<" +
                  std::to_string(buckets.thresholds[end]) + ")";
        b = end;
      }
      std::string column = "sum(" + group.summands[m] + ")";
      if (!all)
        column += " filter (where " + (filter.empty() ? std::string("false") : filter) + ")";
      const auto [at, added] = column_index.emplace(column, static_cast<int>(columns.size()));
      if (added) columns.push_back(column);
      column_of.push_back(at->second);
    }
    const bool by_company = first.grouping == Grouping::kSubjectAndCompany;
    const std::string subject = LineField(schema::kLineSubject);
    const std::string company = LineField("[" + std::string(schema::kCompanyColumn) + "]");
    std::string head = "select " + subject;
    if (by_company) head += "," + company;
    for (const std::string& column : columns) head += "," + column;
    head += " from ";
    head += schema::kVoucherLinePlaceholder;
    head += " where " + id + ">=" + std::to_string(buckets.thresholds.front()) + " and " + id +
            "<" + std::to_string(buckets.thresholds.back());
    std::string tail = group.first->writer.DimensionClause(first.dimensions);
    tail += " group by " + subject;
    if (by_company) tail += "," + company;
    std::vector<std::string> statements;
    if (Wide()) {
      // A statement per outermost code, each reading only its code's lines through the subject
      // index, the pool's connections at once.
      // The largest first, by the planner's statistics, so that no large one is left for last.
      std::vector<std::string> codes = OutermostCodes(group);
      const SubjectStatistics& statistics = StatisticsOf(first.tables.voucherLineTable);
      std::stable_sort(codes.begin(), codes.end(), [&](const std::string& a, const std::string& b) {
        return statistics.Share(a) > statistics.Share(b);
      });
      for (const std::string& code : codes) {
        statements.push_back(ReplacePlaceholders(
            head + " and " + subject + " like " + Quoted(code + "%") + tail, first.tables));
      }
    } else {
      // The report's subjects: the codes' common prefix, or where they have none the range from
      // the least code to just after the greatest, byte by byte (a superset of their lines,
      // which costs the server less to test on each line than the codes one by one).
      std::string sql = head;
      const std::string prefix = CommonPrefix(group);
      if (!prefix.empty()) {
        sql += " and " + subject + " like " + Quoted(prefix + "%");
      } else {
        const std::vector<std::string> codes = OutermostCodes(group);
        std::string after = codes.back();
        ++after.back();  // an ASCII digit, so no byte overflows
        sql += " and " + subject + " collate \"C\">=" + Quoted(codes.front()) + " and " + subject +
               " collate \"C\"<" + Quoted(after);
      }
      statements.push_back(ReplacePlaceholders(sql + tail, first.tables));
    }
    stats.without_join += static_cast<int>(statements.size());
    const std::optional<std::vector<Rows>> read = ReadAll(statements);
    if (!read) return false;
    std::vector<Total> totals(group.members.size());
    const size_t values_at = by_company ? 2 : 1;
    for (const Rows& rows : *read) {
      for (const std::vector<Variant>& row : rows.rows) {
        const Variant& text = row.at(0);
        if (!text.is_text()) continue;  // a NULL subject, which no code selects
        for (size_t m = 0; m < group.members.size(); ++m) {
          Total& total = totals[m];
          if (!total.usable) continue;
          if (text.text().rfind(group.members[m]->statement.subjectCode, 0) != 0) continue;
          const Variant& partial = row.at(values_at + static_cast<size_t>(column_of[m]));
          total.usable = group.members[m]->positive ? AddGroup(total, partial, group.negated[m])
                                                    : AddPartial(total, partial, group.negated[m]);
        }
      }
    }
    Answer(group, totals);
    return true;
  }

  // SQLite: the bucket sums of the driver's own aggregate (BucketedStatements).
  bool RunBucketedSums(const Group& group, const VoucherPlan& plan) {
    const VoucherBuckets& buckets = *plan.buckets;
    std::vector<std::string> values;
    std::map<std::string, size_t> value_index;
    std::vector<size_t> value_of;
    for (size_t m = 0; m < group.members.size(); ++m) {
      const auto [at, added] = value_index.emplace(group.summands[m], values.size());
      if (added) values.push_back(group.summands[m]);
      value_of.push_back(at->second);
    }
    const std::vector<std::vector<bool>> takes = BucketsTaken(group, buckets);
    std::vector<Total> totals(group.members.size());
    const std::vector<std::string> statements = BucketedStatements(group, buckets, values);
    // Each statement's rows, the text of tallyweave_buckets (one per arm).
    std::vector<std::vector<std::string>> texts(statements.size());
    std::vector<char> failed(statements.size(), 0);
    const auto read = [&](size_t i, data::Connection& cn) {
      try {
        std::optional<SinglePass> single_pass;
        if (&cn != &driver) single_pass.emplace(cn);  // the call's own is single-pass already
        data::Recordset rs;
        rs.Open(statements[i], cn);
        for (; !rs.Eof(); rs.MoveNext()) {
          const Variant text = rs.Fields(0);
          if (text.is_null()) continue;  // an arm without lines
          if (!text.is_text()) {
            failed[i] = 1;
            return;
          }
          texts[i].push_back(text.text());
        }
        rs.Close();
      } catch (const std::exception&) {
        failed[i] = 1;
      }
    };
    if (Wide() && statements.size() > 1) {
      std::vector<PoolTask> tasks;
      for (size_t i = 0; i < statements.size(); ++i) {
        tasks.push_back([&read, i](data::Connection& cn) { read(i, cn); });
      }
      pool->Run(tasks);
    } else {
      for (size_t i = 0; i < statements.size(); ++i) {
        read(i, driver);
        if (failed[i] != 0) break;
      }
    }
    stats.grouped_statements += static_cast<int>(statements.size());
    stats.without_join += static_cast<int>(statements.size());
    for (size_t i = 0; i < statements.size(); ++i) {
      if (failed[i] != 0) return false;
      for (const std::string& text : texts[i]) {
        std::vector<BucketedGroup> groups;
        if (!ReadBucketedGroups(text, values.size(), groups)) return false;
        for (const BucketedGroup& lines : groups) AddBuckets(group, lines, value_of, takes, totals);
      }
    }
    Answer(group, totals);
    return true;
  }

  // Adds one group of lines to the members whose code its subject begins with.
  static void AddBuckets(const Group& group, const BucketedGroup& lines,
                         const std::vector<size_t>& value_of,
                         const std::vector<std::vector<bool>>& takes, std::vector<Total>& totals) {
    for (size_t m = 0; m < group.members.size(); ++m) {
      Total& total = totals[m];
      if (!total.usable) continue;
      const Recorded& member = *group.members[m];
      if (lines.subject.substr(0, member.statement.subjectCode.size()) !=
          member.statement.subjectCode) {
        continue;
      }
      support::ExactDecimal sum;
      bool any = false;
      for (const auto& [bucket, sums] : lines.buckets) {
        if (bucket >= takes[m].size() || !takes[m][bucket]) continue;
        const std::string_view cell = sums[value_of[m]];
        if (cell.empty()) continue;
        if (cell == "!" || !sum.Add(cell)) {
          total.usable = false;
          break;
        }
        any = true;
      }
      if (!total.usable) continue;
      const Variant partial = any ? Variant(sum.Text()) : Variant::Null();
      total.usable = member.positive ? AddGroup(total, partial, group.negated[m])
                                     : AddPartial(total, partial, group.negated[m]);
    }
  }

  // Answers the members of a group whose totals stayed exact.
  void Answer(const Group& group, const std::vector<Total>& totals) {
    for (size_t m = 0; m < group.members.size(); ++m) {
      const Total& total = totals[m];
      if (!total.usable) continue;
      const Recorded& member = *group.members[m];
      if (member.positive) {
        runner.AnswerPositive(member.sql, total.positive);
        continue;
      }
      if (!total.exact.ok()) continue;
      const std::optional<Money> sum = Money::TryFromDecimalText(total.exact.Text());
      if (sum) runner.AnswerSum(member.sql, *sum);
    }
  }

  // Runs the grouped statements of a group and answers what they compute exactly.
  void RunGroup(const Group& group) {
    std::vector<Total> totals(group.members.size());
    const std::optional<std::vector<Rows>> read = ReadAll(GroupedStatements(group, FormOf(group)));
    if (!read) {
      ++stats.grouped_failed;
      return;  // a part of the lines is missing from every total
    }
    for (const Rows& rows : *read) {
      if (!ReadGrouped(group, rows, totals)) {
        ++stats.grouped_failed;
        return;
      }
    }
    Answer(group, totals);
  }

  // Reads the lookups of one family (one table) with few statements: each is a UNION ALL of the
  // lookups themselves, each arm tagged with its number, so that an arm reads exactly the rows
  // its lookup reads. An arm of one row or none is remembered as its lookup's result; one of
  // more rows is not (their order could differ), and a statement that fails remembers nothing:
  // those lookups run on their own.
  void PrefetchFamily(std::vector<std::string> lookups) {
    std::vector<std::string> wanted;
    std::unordered_set<std::string> seen;
    for (std::string& lookup : lookups) {
      if (!remembering.Remembers(lookup) && seen.insert(lookup).second) {
        wanted.push_back(std::move(lookup));
      }
    }
    for (size_t first = 0; first < wanted.size(); first += kMostArms) {
      const size_t end = std::min(wanted.size(), first + kMostArms);
      if (end - first < 2) {
        continue;  // one lookup is cheapest on its own
      }
      std::string sql;
      for (size_t i = first; i < end; ++i) {
        if (i > first) sql += " union all ";
        sql += "select " + std::to_string(i - first) + " as tw_arm,tw_a.* from (" + wanted[i] +
               ") tw_a";
      }
      try {
        std::vector<Rows> arms(end - first);
        data::Recordset rs;
        rs.Open(sql, driver);
        std::vector<std::string> names;
        for (int c = 1; c < rs.FieldCount(); ++c) names.push_back(rs.FieldName(c));
        bool usable = true;
        while (!rs.Eof()) {
          const Variant arm = rs.Fields(0);
          if (!arm.is_integer() || arm.integer() < 0 ||
              arm.integer() >= static_cast<int64_t>(arms.size())) {
            usable = false;
            break;
          }
          std::vector<Variant> row;
          for (int c = 1; c < rs.FieldCount(); ++c) row.push_back(rs.Fields(c));
          arms[static_cast<size_t>(arm.integer())].rows.push_back(std::move(row));
          rs.MoveNext();
        }
        rs.Close();
        if (!usable) continue;
        for (size_t a = 0; a < arms.size(); ++a) {
          if (arms[a].rows.size() > 1) continue;
          arms[a].names = names;
          remembering.Remember(wanted[first + a], std::move(arms[a]));
        }
      } catch (const std::exception&) {
        // Nothing remembered: the lookups run on their own.
      }
    }
  }

  // Groups the recorded statements and runs the grouped statements.
  void Plan() {
    std::map<std::string, Group> groups;
    for (const Recorded& recorded : runner.recorded()) {
      if (!PlainPrefix(recorded)) continue;
      const FigureStatement& statement = recorded.statement;
      if (statement.grouping != Grouping::kNone &&
          (!statement.dimensions.empty() || !statement.carryDownToCodes.empty())) {
        continue;
      }
      Group& group = groups[GroupKey(recorded)];
      if (group.first == nullptr) group.first = &recorded;
      // Where b-a is exactly -(a-b) (LineFacts), a credit balance reads the column of the debit
      // balance, negated: one sum per distinct figure.
      const bool negate = FactsOf(statement.tables.voucherLineTable).money_negates &&
                          statement.form == FigureForm::kBalance && statement.side == Side::kCredit;
      FigureStatement summed = statement;
      if (negate) summed.side = Side::kDebit;
      const std::string column =
          "sum(case when " + OwnConditions(recorded) + " then " + Summand(summed) + " end)";
      const auto [at, added] =
          group.column_index.emplace(column, static_cast<int>(group.columns.size()));
      if (added) group.columns.push_back(column);
      group.members.push_back(&recorded);
      group.column_of.push_back(at->second);
      group.negated.push_back(negate);
      group.summands.push_back(statement.form == FigureForm::kSide
                                   ? "case when " + LineMoney(statement.side) + "<>0 then " +
                                         Summand(summed) + " end"
                                   : Summand(summed));
      // What the group's year asks of its vouchers.
      VoucherPlan& plan = voucher_plans[VoucherTablesKey(statement.tables)];
      if (plan.writer == nullptr) {
        plan.questions.tables = statement.tables;
        plan.writer = &recorded.writer;
      }
      const std::string condition = BareCondition(recorded.writer.DateClause(statement));
      const auto [condition_at, new_condition] =
          plan.condition_index.emplace(condition, plan.questions.conditions.size());
      if (new_condition) {
        plan.questions.conditions.push_back(condition);
        for (std::string& day : recorded.writer.DateDays(statement)) {
          plan.questions.days.push_back(std::move(day));
        }
      }
      group.condition_of.push_back(condition_at->second);
      std::vector<size_t> to_codes;
      for (const std::string& to_code : statement.carryDownToCodes) {
        const auto [to_code_at, new_to_code] =
            plan.to_code_index.emplace(to_code, plan.questions.to_codes.size());
        if (new_to_code) plan.questions.to_codes.push_back(to_code);
        to_codes.push_back(to_code_at->second);
      }
      group.to_codes_of.push_back(std::move(to_codes));
    }
    // The vouchers' buckets of each year whose groups can be summed per bucket, where the
    // report reads enough of its lines to pay for the pass over the vouchers.
    for (const auto& [key, group] : groups) {
      if (!BucketsFit(group)) continue;
      VoucherPlan& plan = voucher_plans.at(VoucherTablesKey(group.first->statement.tables));
      for (std::string& code : OutermostCodes(group)) plan.codes.push_back(std::move(code));
    }
    for (auto& [key, plan] : voucher_plans) {
      if (plan.codes.empty()) continue;
      const SinglePass single_pass(driver);
      try {
        std::variant<VoucherBuckets, std::string> classified =
            ReadsManyLines(plan)
                ? ClassifyVouchers(driver, *plan.writer, plan.questions,
                                   FactsOf(plan.questions.tables.voucherLineTable).columns, pool)
                : std::variant<VoucherBuckets, std::string>(
                      "the report reads fewer lines than a fifth of the vouchers");
        if (VoucherBuckets* buckets = std::get_if<VoucherBuckets>(&classified)) {
          plan.buckets = std::move(*buckets);
        } else if (stats.join_kept.empty()) {
          stats.join_kept = std::get<std::string>(classified);
        }
      } catch (const std::exception& error) {
        if (stats.join_kept.empty()) stats.join_kept = error.what();
      }
    }
    // No event turn between them: the host sees one turn per evaluation, as it would alone.
    for (const auto& [key, group] : groups) {
      if (BucketsFit(group)) {
        const VoucherPlan& plan = voucher_plans.at(VoucherTablesKey(group.first->statement.tables));
        if (plan.buckets && RunBucketed(group, plan)) continue;
      }
      RunGroup(group);
    }
  }

  // The planner's statistics of a voucher-line table's subjects (PostgreSQL), read once per call.
  const SubjectStatistics& StatisticsOf(const std::string& table) {
    auto [known, added] = subject_statistics.emplace(table, SubjectStatistics());
    if (!added || driver.driver_name() != "postgresql") return known->second;
    SubjectStatistics& statistics = known->second;
    try {
      const std::string name = Quoted(support::AsciiLowered(table));
      const Rows read =
          ReadRows(driver,
                   "select c.reltuples::float8,s.null_frac::float8,s.most_common_vals::text,"
                   "s.most_common_freqs::text,s.histogram_bounds::text from pg_class c join "
                   "pg_namespace n on n.oid=c.relnamespace and n.nspname=current_schema() join "
                   "pg_stats s on s.schemaname=n.nspname and s.tablename=c.relname and "
                   "s.attname=" +
                       Quoted(schema::kLineSubject) + " where c.relname=" + name);
      if (read.rows.empty()) return statistics;
      const std::vector<Variant>& row = read.rows.front();
      statistics.rows = support::ToDouble(row[0]);
      const std::vector<std::string> values = ArrayElements(support::ToTextOrEmpty(row[2]));
      const std::vector<std::string> frequencies = ArrayElements(support::ToTextOrEmpty(row[3]));
      double common = 0;
      for (size_t i = 0; i < values.size() && i < frequencies.size(); ++i) {
        const double frequency = std::stod(frequencies[i]);
        statistics.common.emplace_back(values[i], frequency);
        common += frequency;
      }
      statistics.others = std::max(0.0, 1.0 - common - support::ToDouble(row[1]));
      statistics.bounds = ArrayElements(support::ToTextOrEmpty(row[4]));
      statistics.known = statistics.rows > 0;
    } catch (const std::exception&) {
    }
    return statistics;
  }

  // Whether the report's lines of a year are at least a fifth as many as its vouchers: a voucher
  // costs the pass over the vouchers about a fifth of what the join costs per line, so below that
  // the join is cheaper. The vouchers are counted from their least and greatest id (each a probe
  // of the id's index); the lines, on SQLite, up to that many through the subject index, and on
  // PostgreSQL by the planner's estimate.
  bool ReadsManyLines(const VoucherPlan& plan) {
    const std::string id = std::string(schema::kVoucherPlaceholder) + "." + schema::kVoucherId;
    const std::string from = std::string(" from ") + schema::kVoucherPlaceholder;
    data::Recordset rs;
    rs.Open(ReplacePlaceholders(
                "select (select min(" + id + ")" + from + "),(select max(" + id + ")" + from + ")",
                plan.questions.tables),
            driver);
    const Variant least = rs.Eof() ? Variant::Null() : rs.Fields(0);
    const Variant greatest = rs.Eof() ? Variant::Null() : rs.Fields(1);
    rs.Close();
    if (!least.is_integer() || !greatest.is_integer()) return true;  // the pass will tell
    const int64_t enough = (greatest.integer() - least.integer()) / 5 + 1;
    std::vector<std::string> codes = plan.codes;
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    std::string lines;
    for (const std::string& code : codes) {
      if (!lines.empty()) lines += " union all ";
      lines += "select 1 from " + std::string(schema::kVoucherLinePlaceholder) + " where " +
               LineField(schema::kLineSubject) + " like " + Quoted(code + "%");
    }
    if (driver.driver_name() == "postgresql") {
      // The planner's statistics of the subjects: counting the lines would cost the server
      // about a tenth of reading them.
      const SubjectStatistics& statistics = StatisticsOf(plan.questions.tables.voucherLineTable);
      if (!statistics.known) return true;  // the pass will tell
      double share = 0;
      for (const std::string& code : codes) share += statistics.Share(code);
      return share * statistics.rows >= static_cast<double>(enough);
    }
    rs.Open(ReplacePlaceholders(
                "select count(*) from (" + lines + " limit " + std::to_string(enough) + ") tw_l",
                plan.questions.tables),
            driver);
    const Variant counted = rs.Eof() ? Variant::Null() : rs.Fields(0);
    rs.Close();
    return !counted.is_integer() || counted.integer() >= enough;
  }

  static std::string VoucherTablesKey(const YearTables& tables) {
    return tables.voucherLineTable + '\x1f' + tables.voucherTable;
  }

  data::Connection& driver;
  StatementPool* pool;
  GroupedReportStats stats;
  RememberingConnection remembering;
  GroupedRunner runner;
  std::map<std::string, LineFacts> line_facts;                  // per voucher-line table
  std::map<std::string, SubjectStatistics> subject_statistics;  // per voucher-line table
  std::map<std::string, VoucherPlan> voucher_plans;             // per year tables
};

GroupedReport::GroupedReport(data::Connection& connection, StatementPool* pool)
    : impl_(std::make_unique<Impl>(connection, pool)) {}

GroupedReport::~GroupedReport() = default;

// The dry run shows nothing (its warnings are kept and dropped) and turns no events; the month
// default reads the host's clock as the real run will.
void GroupedReport::Prepare(const std::vector<ReportRequest>& requests) {
  try {
    {
      std::map<std::string, std::vector<std::string>> families;
      for (const ReportRequest& request : requests) GuessLookups(request, families);
      for (auto& [family, lookups] : families) impl_->PrefetchFamily(std::move(lookups));
    }
    {
      std::vector<std::string> dropped;
      const support::WarningCapture capture(&dropped);
      PlatformHooks quiet;
      quiet.message_box = [](const std::string&) {};
      quiet.process_events = [] {};
      quiet.current_month = ThreadHooks().current_month;
      const ScopedHooks scope(std::move(quiet));
      impl_->runner.set_recording(true);
      for (const ReportRequest& request : requests) {
        ReportRequest copy = request;
        GetReportData(copy, impl_->remembering, impl_->runner);
      }
      impl_->runner.set_recording(false);
    }
    impl_->Plan();
  } catch (const std::exception&) {
    // Whatever was not answered runs alone.
    impl_->runner.set_recording(false);
  }
}

Money GroupedReport::Evaluate(ReportRequest& request) {
  return GetReportData(request, impl_->remembering, impl_->runner);
}

const GroupedReportStats& GroupedReport::stats() const { return impl_->stats; }

}  // namespace tallyweave::engine
