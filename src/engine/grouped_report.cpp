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
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/connection.h"
#include "engine/query_context.h"
#include "engine/request_flow.h"
#include "engine/schema.h"
#include "engine/settings.h"
#include "engine/statement_runner.h"
#include "engine/statement_writer.h"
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
std::string LineColumn(std::string_view column) {
  return std::string(schema::kVoucherLinePlaceholder) + "." + std::string(column);
}

std::string LineMoney(Side side) {
  return LineColumn(side == Side::kDebit ? schema::kDebitMoney : schema::kCreditMoney);
}

// The expression a figure statement sums, as the statement writer writes it.
std::string Summand(const FigureStatement& statement) {
  switch (statement.form) {
    case FigureForm::kBalance:
      return LineMoney(statement.side) + "-" +
             LineMoney(statement.side == Side::kDebit ? Side::kCredit : Side::kDebit);
    case FigureForm::kSide:
      return statement.amount == AmountColumn::kQuantity
                 ? LineColumn(schema::kQuantity)
                 : LineColumn("[" + std::string(schema::kOriginalAmount) + "]");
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
};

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

// The grouped statements of a group, with the year's tables in place. One statement with the
// LIKE of the codes' common prefix; or, where `per_code` (SQLite, whose LIKE reads a subject index
// by range), a UNION ALL of one arm per outermost code with that code's LIKE, so that only the
// lines of the report's subjects are read. The arms' lines are disjoint, so no group of one arm
// holds lines another arm also reads.
std::vector<std::string> GroupedStatements(const Group& group, bool per_code) {
  const FigureStatement& first = group.first->statement;
  const std::string subject = LineColumn(schema::kLineSubject);
  const auto arm = [&](const std::string& prefix) {
    std::string sql =
        "select min(cast(" + subject + " as text)),max(cast(" + subject + " as text))";
    for (const std::string& column : group.columns) sql += "," + column;
    sql += " from ";
    sql += schema::kVoucherLinePlaceholder;
    sql += ",";
    sql += schema::kVoucherPlaceholder;
    sql += " where " + LineColumn(schema::kVoucherId) + "=" + schema::kVoucherPlaceholder + "." +
           schema::kVoucherId;
    sql += " and " + subject + " like " + Quoted(prefix + "%");
    sql += group.first->writer.DimensionClause(first.dimensions);
    sql += " group by " + subject;
    // On SQLite the groups are formed in the order of the subject index the LIKE reads, which
    // compares texts without regard to ASCII case; that needs no sorter and no memory. A group
    // that holds texts differing in case has two subject texts and is refused when read, so a
    // group that is read holds one subject value as the BINARY grouping would.
    if (per_code) sql += " collate nocase";
    if (first.grouping == Grouping::kSubjectAndCompany) {
      sql += "," + LineColumn("[" + std::string(schema::kCompanyColumn) + "]");
    }
    return sql;
  };
  std::vector<std::string> statements;
  if (!per_code) {
    statements.push_back(ReplacePlaceholders(arm(CommonPrefix(group)), first.tables));
    return statements;
  }
  const std::vector<std::string> codes = OutermostCodes(group);
  for (size_t begin = 0; begin < codes.size(); begin += kMostGroupedArms) {
    std::string sql;
    for (size_t i = begin; i < std::min(codes.size(), begin + kMostGroupedArms); ++i) {
      if (i > begin) sql += " union all ";
      sql += arm(codes[i]);
    }
    statements.push_back(ReplacePlaceholders(std::move(sql), first.tables));
  }
  return statements;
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

struct GroupedReport::Impl {
  explicit Impl(data::Connection& connection)
      : driver(connection), remembering(driver, stats), runner(stats) {}

  // Reads the rows of one grouped statement into the members' totals; false when the statement
  // fails or a group holds more than one subject text.
  bool ReadGrouped(const Group& group, const std::string& sql, std::vector<Total>& totals) {
    try {
      data::Recordset rs;
      rs.Open(sql, driver);
      while (!rs.Eof()) {
        const Variant least = rs.Fields(0);
        const Variant greatest = rs.Fields(1);
        if (!least.is_null() || !greatest.is_null()) {
          // One subject text per group, or no member can tell which of its lines it selects.
          if (!least.is_text() || !greatest.is_text() || least.text() != greatest.text()) {
            rs.Close();
            return false;
          }
          const std::string& text = least.text();
          for (size_t m = 0; m < group.members.size(); ++m) {
            Total& total = totals[m];
            if (!total.usable) continue;
            if (text.rfind(group.members[m]->statement.subjectCode, 0) != 0) continue;
            const Variant partial = rs.Fields(2 + group.column_of[m]);
            total.usable = group.members[m]->positive
                               ? AddGroup(total, partial, group.negated[m])
                               : AddPartial(total, partial, group.negated[m]);
          }
        }
        rs.MoveNext();
      }
      rs.Close();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Runs the grouped statements of a group and answers what they compute exactly.
  void RunGroup(const Group& group) {
    std::vector<Total> totals(group.members.size());
    for (const std::string& sql : GroupedStatements(group, driver.driver_name() == "sqlite")) {
      ++stats.grouped_statements;
      if (!ReadGrouped(group, sql, totals)) {
        ++stats.grouped_failed;
        return;  // a part of the lines is missing from every total
      }
    }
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
    const bool sqlite = driver.driver_name() == "sqlite";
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
      // On SQLite b-a is exactly -(a-b) for every pair of values (numbers are converted alike,
      // a double difference rounds symmetrically, an integer one that overflows becomes the
      // double of the same magnitude, NULL stays NULL), so a credit balance reads the column of
      // the debit balance, negated. PostgreSQL's integers would overflow on one side only.
      const bool negate =
          sqlite && statement.form == FigureForm::kBalance && statement.side == Side::kCredit;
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
    }
    // No event turn between them: the host sees one turn per evaluation, as it would alone.
    for (const auto& [key, group] : groups) RunGroup(group);
  }

  data::Connection& driver;
  GroupedReportStats stats;
  RememberingConnection remembering;
  GroupedRunner runner;
};

GroupedReport::GroupedReport(data::Connection& connection)
    : impl_(std::make_unique<Impl>(connection)) {}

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
