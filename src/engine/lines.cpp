// The voucher lines behind a figure (see lines.h).
#include "engine/lines.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "data/catalog.h"
#include "data/connection.h"
#include "engine/cash_flow.h"
#include "engine/schema.h"
#include "reporting/reporting.h"
#include "support/convert.h"
#include "support/errors.h"
#include "support/text.h"

namespace tallyweave::engine {

namespace {

// A field as text, a null as "".
std::string TextOf(const Variant& value) { return support::ToTextOrEmpty(value); }

// A voucher date as its calendar day: the first ten characters of a stored date and time.
std::string DayOf(const Variant& value) {
  std::string text = TextOf(value);
  if (text.size() > 10 && text[4] == '-' && text[7] == '-') text.resize(10);
  return text;
}

Money Signed(Money value, bool negative) {
  return negative ? support::CheckedSubtract(Money(), value) : value;
}

// Whether a table has a column, by the database's own catalog; the name of an unquoted table may
// be stored in lower case.
bool HasColumn(data::Connection& cn, const std::string& table, const std::string& column) {
  const std::unique_ptr<data::Catalog> catalog = data::CatalogOf(cn);
  std::string lower = table;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string& name : {table, lower}) {
    for (const data::CatalogColumn& found : catalog->Columns(name)) {
      if (found.name == column) return true;
    }
  }
  return false;
}

}  // namespace

// The summary is the one column of the lines that the schema does not require; the catalog says
// once per walk and year whether the voucher table has it.
const std::string& LineWalk::SummaryColumn(data::Connection& cn, const YearTables& tables) {
  auto found = summary_columns_.find(tables.voucherTable);
  if (found == summary_columns_.end()) {
    std::string column;
    try {
      if (HasColumn(cn, tables.voucherTable, schema::kVoucherSummary)) {
        column = schema::kVoucherSummary;
      }
    } catch (const CaughtError&) {
      // A catalog that cannot be read shows no summary; the lines themselves do not depend on it.
    }
    found = summary_columns_.emplace(tables.voucherTable, std::move(column)).first;
  }
  return found->second;
}

// The subject table is read once per walk and year, rather than joined into every line.
const std::string& LineWalk::SubjectName(data::Connection& cn, const YearTables& tables,
                                         const std::string& code) {
  auto names = subject_names_.find(tables.subjectTable);
  if (names == subject_names_.end()) {
    std::map<std::string, std::string, std::less<>> read;
    data::Recordset rs;
    rs.Open(StatementWriter::SubjectNames(tables.subjectTable), cn);
    while (!rs.Eof()) {
      read.emplace(support::TrimBlanks(TextOf(rs.Fields(0))), TextOf(rs.Fields(1)));
      rs.MoveNext();
    }
    rs.Close();
    names = subject_names_.emplace(tables.subjectTable, std::move(read)).first;
  }
  static const std::string kNone;
  const auto name = names->second.find(support::TrimBlanks(code));
  return name == names->second.end() ? kNone : name->second;
}

// Adds a line to `total` and hands it to the visitor; false once the visitor stops the walk.
bool LineWalk::Hand(const FigureLine& line, Money& total) {
  total = support::CheckedAdd(total, line.amount);
  if (visitor_(line)) return true;
  stopped_ = true;
  return false;
}

// Reads a lines statement row by row into one FigureLine that is handed on and reused.
Money LineWalk::Statement(data::Connection& cn, const YearTables& tables, const std::string& sql,
                          bool negative, const std::string& part, bool skip_zero) {
  const bool with_summary = !SummaryColumn(cn, tables).empty();
  const auto at = [](LineColumn column) { return static_cast<int>(column); };
  Money total;
  FigureLine line;
  line.part = part;
  SubjectName(cn, tables, std::string());  // the names are read before the lines' cursor opens
  data::Recordset rs;
  rs.Open(sql, cn, data::ReadMode::kStreamed);
  while (!rs.Eof()) {
    line.amount = Signed(support::ReadSum(rs.Fields(at(LineColumn::kContribution))), negative);
    if (skip_zero && line.amount.IsZero()) {
      rs.MoveNext();
      continue;
    }
    line.credence_id = TextOf(rs.Fields(at(LineColumn::kVoucherId)));
    line.subject_id = TextOf(rs.Fields(at(LineColumn::kSubject)));
    line.debit = TextOf(rs.Fields(at(LineColumn::kDebit)));
    line.credit = TextOf(rs.Fields(at(LineColumn::kCredit)));
    line.project = TextOf(rs.Fields(at(LineColumn::kProject)));
    line.department = TextOf(rs.Fields(at(LineColumn::kDepartment)));
    line.company = TextOf(rs.Fields(at(LineColumn::kCompany)));
    line.goods = TextOf(rs.Fields(at(LineColumn::kGoods)));
    line.currency = TextOf(rs.Fields(at(LineColumn::kCurrency)));
    line.credence_no = TextOf(rs.Fields(at(LineColumn::kVoucherNo)));
    line.credence_date = DayOf(rs.Fields(at(LineColumn::kVoucherDate)));
    if (with_summary) line.summary = TextOf(rs.Fields(at(LineColumn::kSummary)));
    line.subject_name = SubjectName(cn, tables, line.subject_id);
    if (!Hand(line, total)) break;
    rs.MoveNext();
  }
  rs.Close();
  return total;
}

// One row per group, as the positive-balance figure reads them; only a positive balance counts.
Money LineWalk::Groups(data::Connection& cn, const StatementWriter& writer,
                       const FigureStatement& statement, bool negative, const std::string& part,
                       std::string& last_sql) {
  last_sql = writer.Groups(statement);
  Money total;
  FigureLine line;
  line.group = true;
  line.part = part;
  SubjectName(cn, statement.tables, std::string());
  data::Recordset rs;
  rs.Open(last_sql, cn, data::ReadMode::kStreamed);
  while (!rs.Eof()) {
    line.balance = support::ReadSum(rs.Fields(0));
    line.counts = line.balance > Money();
    line.amount = Signed(line.counts ? line.balance : Money(), negative);
    line.subject_id = TextOf(rs.Fields(1));
    line.subject_name = SubjectName(cn, statement.tables, line.subject_id);
    line.company =
        statement.grouping == Grouping::kSubjectAndCompany ? TextOf(rs.Fields(2)) : std::string();
    if (!Hand(line, total)) break;
    rs.MoveNext();
  }
  rs.Close();
  return total;
}

Money LineWalk::Figure(data::Connection& cn, const EvaluationSettings& settings,
                       const QueryContext& context, ReportDataType rdt, int M1, bool negative,
                       const std::string& part, std::string& last_sql) {
  const StatementWriter writer(settings);
  const FigurePlan plan = PlanFigure(cn, writer, context, rdt, M1, last_sql);
  if (plan.grouped) return Groups(cn, writer, plan.groups, negative, part, last_sql);
  Money total;
  for (const auto* statements : {&plan.main, &plan.addition}) {
    for (const SignedStatement& signed_statement : *statements) {
      if (stopped_) return total;
      last_sql = writer.Lines(signed_statement.statement,
                              SummaryColumn(cn, signed_statement.statement.tables));
      total = support::CheckedAdd(
          total, Statement(cn, signed_statement.statement.tables, last_sql,
                           negative != signed_statement.negative, part,
                           signed_statement.statement.form == FigureForm::kOneSideMoney));
    }
  }
  return total;
}

Money LineWalk::CashFlow(data::Connection* dCN, const EvaluationSettings& settings,
                         const PlainRequest& request, bool negative, const std::string& part) {
  return ShowingCashFlowErrors([&] {
    const std::optional<CashFlowStatement> statement =
        CashFlowStatementOf(dCN, settings, request.Sid, request.rdt, request.M1, request.M2,
                            request.YY, request.codes, request.Dx1, request.Dx2);
    if (!statement) return Money();
    data::Connection& cn = RequireConnection(dCN);
    const StatementWriter writer(settings);
    return Statement(cn, statement->tables,
                     writer.CashFlowLines(*statement, SummaryColumn(cn, statement->tables)),
                     negative, part, !statement->net);
  });
}

}  // namespace tallyweave::engine
