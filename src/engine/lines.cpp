// The voucher lines behind a figure (see lines.h).
#include "engine/lines.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "data/catalog.h"
#include "data/connection.h"
#include "engine/cash_flow.h"
#include "engine/schema.h"
#include "engine/statement_runner.h"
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

// Plain decimal text with the sign of `negative` applied; zero has none.
std::string Signed(const std::string& plain, bool negative) {
  if (!negative || plain == "0") return plain;
  return plain[0] == '-' ? plain.substr(1) : "-" + plain;
}

Money Signed(Money value, bool negative) {
  return negative ? support::CheckedSubtract(Money(), value) : value;
}

// A stored amount in the one form of the lines: a number exactly with at least four decimals,
// anything else as it is stored, a null as "".
std::string AmountOf(const Variant& value) {
  const std::optional<std::string> plain = support::ExactNumberText(value);
  return plain ? support::AmountText(*plain) : TextOf(value);
}

// Whether a table has a column, by the database's own catalog; the name of an unquoted table may
// be stored in lower case.
bool HasColumn(data::Catalog& catalog, const std::string& table, const std::string& column) {
  for (const std::string& name : {table, support::AsciiLowered(table)}) {
    for (const data::CatalogColumn& found : catalog.Columns(name)) {
      if (found.name == column) return true;
    }
  }
  return false;
}

// The rows' stored place as the catalog names it, under the table's name or in lower case.
std::string StoragePosition(data::Catalog& catalog, const std::string& table) {
  for (const std::string& name : {table, support::AsciiLowered(table)}) {
    if (std::optional<std::string> position = catalog.StoragePosition(name)) return *position;
  }
  return {};
}

}  // namespace

// The summary is the one column of the lines that the schema does not require, and the rows'
// stored place orders the lines of one voucher; the catalog says both once per walk and year. A
// catalog that cannot be read shows no summary and leaves the lines of a voucher in the order
// the database gives them.
const LineListing& LineWalk::ListingOf(data::Connection& cn, const YearTables& tables) {
  auto found = listings_.find(tables.voucherLineTable);
  if (found == listings_.end()) {
    LineListing listing;
    try {
      const std::unique_ptr<data::Catalog> catalog = data::CatalogOf(cn);
      if (HasColumn(*catalog, tables.voucherTable, schema::kVoucherSummary)) {
        listing.summary = schema::kVoucherSummary;
      }
      listing.position = StoragePosition(*catalog, tables.voucherLineTable);
    } catch (const CaughtError&) {
    }
    found = listings_.emplace(tables.voucherLineTable, std::move(listing)).first;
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

// Adds a row to what was handed on and hands it to the visitor; false once the visitor stops the
// walk.
bool LineWalk::Hand(const FigureLine& line) {
  handed_exact_.Add(line.exact_amount);
  if (handed_money_ok_) {
    if (const std::optional<Money> sum = handed_money_.TryAdd(line.amount)) {
      handed_money_ = *sum;
    } else {
      handed_money_ok_ = false;
    }
  }
  if (visitor_(line)) return true;
  stopped_ = true;
  return false;
}

Money LineWalk::HandedTotal() const {
  if (handed_exact_.ok()) {
    if (const std::optional<Money> total = Money::TryFromDecimalText(handed_exact_.Text())) {
      return *total;
    }
  }
  return handed_money_ok_ ? handed_money_ : Money();
}

// Reads a lines statement row by row into one FigureLine that is handed on and reused, adding up
// the amounts listed exactly. Where each is what the database's sum adds (a null adds nothing, a
// double counts only where the database adds doubles as decimals), their total is the sum;
// otherwise the sum is asked of the database. A rounding row then carries what the sum, as the
// figure reads it, differs from the total of the amounts listed.
Money LineWalk::Statement(data::Connection& cn, const YearTables& tables, const std::string& sql,
                          bool negative, const std::string& part, bool skip_zero, bool summable,
                          const std::function<Money()>& database_sum) {
  const bool with_summary = !ListingOf(cn, tables).summary.empty();
  const bool doubles_add_exactly = cn.SumsDoublesAsDecimals();
  const auto at = [](LineColumn column) { return static_cast<int>(column); };
  support::ExactDecimal listed;  // the amounts listed, before the sign of the part
  bool as_the_database_adds = summable;
  FigureLine line;
  line.part = part;
  SubjectName(cn, tables, std::string());  // the names are read before the lines' cursor opens
  data::Recordset rs;
  rs.Open(sql, cn, data::ReadMode::kStreamed);
  while (!rs.Eof()) {
    const Variant contribution = rs.Fields(at(LineColumn::kContribution));
    std::optional<std::string> plain = support::ExactNumberText(contribution);
    if (!contribution.is_null()) {
      as_the_database_adds = as_the_database_adds && plain &&
                             (contribution.kind() != Variant::Kind::kDouble || doubles_add_exactly);
    }
    // What is not a number is listed as the rule for reading a sum reads it.
    if (!plain) plain = *support::PlainDecimalText(support::ReadSum(contribution).ToString());
    listed.Add(*plain);
    if (skip_zero && *plain == "0") {
      rs.MoveNext();
      continue;
    }
    line.exact_amount = support::AmountText(Signed(*plain, negative));
    line.amount = support::ReadSum(Variant::Decimal(line.exact_amount));
    line.credence_id = TextOf(rs.Fields(at(LineColumn::kVoucherId)));
    line.subject_id = TextOf(rs.Fields(at(LineColumn::kSubject)));
    line.debit = AmountOf(rs.Fields(at(LineColumn::kDebit)));
    line.credit = AmountOf(rs.Fields(at(LineColumn::kCredit)));
    line.project = TextOf(rs.Fields(at(LineColumn::kProject)));
    line.department = TextOf(rs.Fields(at(LineColumn::kDepartment)));
    line.company = TextOf(rs.Fields(at(LineColumn::kCompany)));
    line.goods = TextOf(rs.Fields(at(LineColumn::kGoods)));
    line.currency = TextOf(rs.Fields(at(LineColumn::kCurrency)));
    line.credence_no = TextOf(rs.Fields(at(LineColumn::kVoucherNo)));
    line.credence_date = DayOf(rs.Fields(at(LineColumn::kVoucherDate)));
    if (with_summary) line.summary = TextOf(rs.Fields(at(LineColumn::kSummary)));
    line.subject_name = SubjectName(cn, tables, line.subject_id);
    if (!Hand(line)) break;
    rs.MoveNext();
  }
  rs.Close();
  if (stopped_) return Money();
  const Money sum = as_the_database_adds && listed.ok()
                        ? support::ReadSum(Variant::Decimal(listed.Text()))
                        : database_sum();

  // What the sum differs from the amounts listed: their rounding to four decimals, or what the
  // database's own reading of them made of them.
  support::ExactDecimal change;
  change.Add(sum.ToString());
  if (listed.ok()) change.Add(Signed(*support::PlainDecimalText(listed.Text()), true));
  const std::optional<std::string> changed =
      change.ok() && listed.ok() ? support::PlainDecimalText(change.Text()) : std::nullopt;
  if (changed && *changed != "0") {
    FigureLine row;
    row.rounding = true;
    row.part = part;
    row.exact_amount = support::AmountText(Signed(*changed, negative));
    row.amount = Money::TryFromDecimalText(row.exact_amount).value_or(Money());
    Hand(row);
  }
  return sum;
}

// One row per group, as the positive-balance figure reads them; only a positive balance counts.
// The rows are read whole, so that they can be handed on in the byte order of their codes, which
// is the same on every database; the figure adds them in the order they are read, as the figure
// does.
void LineWalk::Groups(data::Connection& cn, const StatementWriter& writer,
                      const FigureStatement& statement, bool negative, const std::string& part,
                      Money& figure, std::string& last_sql) {
  last_sql = writer.Groups(statement);
  SubjectName(cn, statement.tables, std::string());
  std::vector<FigureLine> groups;
  figure = Money();
  data::Recordset rs;
  rs.Open(last_sql, cn, data::ReadMode::kStreamed);
  while (!rs.Eof()) {
    FigureLine line;
    line.group = true;
    line.part = part;
    line.balance = support::ReadSum(rs.Fields(0));
    line.counts = line.balance > Money();
    if (line.counts) figure = support::CheckedAdd(figure, line.balance);
    line.subject_id = TextOf(rs.Fields(1));
    line.company =
        statement.grouping == Grouping::kSubjectAndCompany ? TextOf(rs.Fields(2)) : std::string();
    groups.push_back(std::move(line));
    rs.MoveNext();
  }
  rs.Close();
  std::stable_sort(groups.begin(), groups.end(), [](const FigureLine& a, const FigureLine& b) {
    return std::tie(a.subject_id, a.company) < std::tie(b.subject_id, b.company);
  });
  for (FigureLine& line : groups) {
    line.subject_name = SubjectName(cn, statement.tables, line.subject_id);
    line.amount = Signed(line.counts ? line.balance : Money(), negative);
    line.exact_amount = line.amount.ToString();
    if (!Hand(line)) return;
  }
}

void LineWalk::Figure(data::Connection& cn, const EvaluationSettings& settings,
                      const QueryContext& context, ReportDataType rdt, int M1, bool negative,
                      const std::string& part, Money& figure, std::string& last_sql) {
  const StatementWriter writer(settings);
  const FigurePlan plan = PlanFigure(cn, writer, context, rdt, M1, last_sql);
  if (plan.grouped) {
    Groups(cn, writer, plan.groups, negative, part, figure, last_sql);
    return;
  }
  if (plan.main.empty()) return;
  // The sum of one statement from its lines, as ComputeFigure sums it.
  const auto sum = [&](const SignedStatement& signed_statement) {
    const FigureStatement& statement = signed_statement.statement;
    last_sql = writer.Lines(statement, ListingOf(cn, statement.tables));
    return Statement(cn, statement.tables, last_sql, negative != signed_statement.negative, part,
                     statement.form == FigureForm::kOneSideMoney, true, [&] {
                       FigureRunner plain;
                       last_sql = writer.Figure(statement);
                       return plain.Sum(cn, writer, statement, last_sql);
                     });
  };
  const auto add = [&](const std::vector<SignedStatement>& statements, Money total) {
    for (const SignedStatement& signed_statement : statements) {
      if (stopped_) return total;
      const Money part_sum = sum(signed_statement);
      total = signed_statement.negative ? support::CheckedSubtract(total, part_sum)
                                        : support::CheckedAdd(total, part_sum);
    }
    return total;
  };
  figure = add(plan.main, Money());
  figure = add(plan.addition, figure);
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
    // A net figure is the difference of two sums as the database reads it: it is asked for.
    return Statement(cn, statement->tables,
                     writer.CashFlowLines(*statement, ListingOf(cn, statement->tables)), negative,
                     part, !statement->net, !statement->net,
                     [&] { return CashFlowSum(cn, writer, *statement); });
  });
}

}  // namespace tallyweave::engine
