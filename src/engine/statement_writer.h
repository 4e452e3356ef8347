// The statement writer: every statement text the engine runs is written here, from the names of
// engine/schema.h and nothing else.
//
// A figure statement is first described as a small value (FigureStatement: its form and sign,
// the subject prefix, the date condition with the period's bounds, the dimension conditions and
// the carry-down exclusions) and then written; so are the cash-flow statements
// (CashFlowStatement). The lookups of the request flow, the query context and the cash-subject
// list are written by one method each. The texts are those the library has always run, byte for
// byte: warnings quote them, and the database matches the names in them without regard to letter
// case, which is why some names are written in square brackets or in lower case in some
// statements and as they stand in others.
//
// Figure statements name the voucher-line table "@iii" and the voucher table "@kkk" while they
// are written, and the year's tables are put in their place when the text is complete (also where
// a code written into the statement holds a placeholder, as it always has).
//
// A StatementWriter holds the evaluation's wildcard and date delimiter; it reads nothing else,
// runs nothing and may be used from any thread. Writing a date without a delimiter throws (see
// DateLiteral).
#ifndef TALLYWEAVE_ENGINE_STATEMENT_WRITER_H_
#define TALLYWEAVE_ENGINE_STATEMENT_WRITER_H_

#include <string>
#include <string_view>
#include <vector>

namespace tallyweave::engine {

struct EvaluationSettings;

// The names of one year's tables as the engine writes them ("D2007Subject" ...).
struct YearTables {
  YearTables() = default;
  explicit YearTables(int year);
  std::string subjectTable;
  std::string voucherTable;      // replaces "@kkk"
  std::string voucherLineTable;  // replaces "@iii"
};

enum class Side { kDebit, kCredit };

// The dimensions of the filters, in the order their conditions are written.
enum class Dimension { kProject, kDepartment, kCompany, kGoods, kCurrency };

// One dimension condition. For a code dimension whose code table holds the code with a node
// path, `node` is that path and the condition takes the node and every node below it; otherwise
// (the currency too) the voucher line's column equals the code.
struct DimensionFilter {
  Dimension dimension = Dimension::kProject;
  std::string code;
  std::string node;
};

// The date conditions of the figure statements; all test the voucher.
enum class DateCondition {
  kOpeningEntries,    // numbered -1 and dated 1900-01-01
  kBeforeStart,       // dated before periodStart
  kInPeriod,          // dated from periodStart up to, not including, periodEnd
  kInPeriodWith1900,  // in the period, or dated 1900-01-01 and not numbered -1
  kBeforeEnd,         // dated before periodEnd
  kYearToDate,        // before periodEnd, not numbered -1, dated after 1900
  kEntries1900,       // dated 1900-01-01 and not numbered -1
  kOpeningYear,       // dated in 1900 and numbered -1
};

enum class FigureForm {
  // The balance of the lines: debit minus credit money for Side::kDebit, credit minus debit for
  // Side::kCredit.
  kBalance,
  // The amount column over the lines of one side, the side told by its money column being not 0.
  kSide,
  // The money column of one side.
  kOneSideMoney,
};

// The column the side form sums.
enum class AmountColumn { kQuantity, kOriginalAmount };

// How the positive-balance statements group their lines.
enum class Grouping { kNone, kSubject, kSubjectAndCompany };

// One figure statement of a subject, as the figures describe it.
struct FigureStatement {
  YearTables tables;
  FigureForm form = FigureForm::kBalance;
  Side side = Side::kDebit;
  AmountColumn amount = AmountColumn::kOriginalAmount;  // of the side form
  std::string subjectCode;                              // the lines whose subject begins with it
  DateCondition date = DateCondition::kBeforeEnd;
  std::string periodStart;  // inclusive; a date text as the request gave or formed it
  std::string periodEnd;    // exclusive
  std::vector<DimensionFilter> dimensions;
  // The to-subjects of the carry-down rules that matched: the vouchers dated after 1900 that post
  // to one of them are left out.
  std::vector<std::string> carryDownToCodes;
  Grouping grouping = Grouping::kNone;
};

// The cash-flow statement of a subject: its credit (inflow) or debit (outflow) money, or the net
// of both, in the vouchers of the period that post to a cash subject.
struct CashFlowStatement {
  YearTables tables;
  bool inflow = true;
  bool net = false;
  std::string subjectCode;
  std::vector<std::string> cashCodes;  // in list order
  std::string periodStart;
  std::string periodEnd;
  std::vector<DimensionFilter> dimensions;
};

// The columns of a lines statement, by position.
enum class LineColumn {
  kContribution,
  kVoucherId,
  kSubject,
  kDebit,
  kCredit,
  kProject,
  kDepartment,
  kCompany,
  kGoods,
  kCurrency,
  kVoucherNo,
  kVoucherDate,
  kSummary,  // only when the books keep one
};

// What the lines statements take from the books besides the schema's names: the voucher's
// summary column ("" when the books keep none) and the name under which the voucher-line table
// gives the place each row is stored in ("" when it gives none; data/catalog.h, StoragePosition).
struct LineListing {
  std::string summary;
  std::string position;
};

class StatementWriter {
 public:
  StatementWriter(std::string likeAllChr, std::string DateBrackets);
  explicit StatementWriter(const EvaluationSettings& settings);

  // The figure statement, complete, with the year's tables in place.
  std::string Figure(const FigureStatement& statement) const;
  // Its table list and conditions (" from @iii,@kkk where ..."), placeholders still in: another
  // select list over the very same lines.
  std::string FromWhere(const FigureStatement& statement) const;
  // The cash-flow statement, complete, with the year's tables in place.
  std::string CashFlow(const CashFlowStatement& statement) const;

  // The voucher lines behind a figure or cash-flow statement: the very same tables and
  // conditions, selecting for each line what the sum adds up (its contribution, before the sign
  // of the statement) and then the line's columns in the order of LineColumn, the voucher's
  // summary last when the books keep one. The lines come in voucher date order, then by voucher
  // number, then in the order they are stored in (when the table gives it), so that the same
  // books list the same lines in the same order on every database.
  std::string Lines(const FigureStatement& statement, const LineListing& listing) const;
  std::string CashFlowLines(const CashFlowStatement& statement, const LineListing& listing) const;
  // The groups of a grouped figure statement: each group's sum, its subject and (grouped by
  // company) its company.
  std::string Groups(const FigureStatement& statement) const;

  // The dimension conditions in their fixed order, each beginning with " and ", the columns
  // qualified with "@iii"; and the carry-down exclusions, each beginning with " and " and ending
  // with a blank.
  std::string DimensionClause(const std::vector<DimensionFilter>& dimensions) const;
  std::string CarryDownClause(const std::vector<std::string>& toCodes) const;
  // The date condition of a figure statement as its statement writes it, beginning with " and ",
  // the columns qualified with "@kkk".
  std::string DateClause(const FigureStatement& statement) const;
  // The days the date condition compares the voucher's date with, in the order it writes them,
  // each as its date literal holds it ("2007-03-01").
  std::vector<std::string> DateDays(const FigureStatement& statement) const;
  // The vouchers a carry-down exclusion leaves out: the sub-select of CarryDownClause for one
  // to-code, placeholders still in.
  std::string CarryDownVouchers(std::string_view toCode) const;

  // The wildcard and the date delimiter the writer writes with.
  const std::string& likeAllChr() const { return likeAllChr_; }
  const std::string& DateBrackets() const { return DateBrackets_; }

  // The lookups, which need neither the wildcard nor a date.
  // The subject row of a code: its code, name and balance direction.
  static std::string SubjectLookup(const std::string& subjectTable, std::string_view Sid);
  // Every subject's code and name.
  static std::string SubjectNames(const std::string& subjectTable);
  // Every subject's code, name and balance direction: the chart of a trial balance.
  static std::string Chart(const std::string& subjectTable);
  // Every code of a dimension's code table (not the currency).
  static std::string CodeList(Dimension dimension);
  // The distinct codes of a dimension (the currency too) on the lines of a voucher-line table.
  static std::string LineCodes(Dimension dimension, const std::string& voucherLineTable);
  // A statement that names the year's subject table and reads no row.
  static std::string YearProbe(const std::string& subjectTable);
  // The counterparty flag of a subject.
  static std::string CounterpartyFlag(const std::string& subjectTable,
                                      std::string_view subjectCode);
  // Every carry-down rule whose from- and to-subject are not empty.
  static std::string CarryDownRules();
  // The node path of a code in its dimension's code table (not the currency).
  static std::string NodeLookup(Dimension dimension, std::string_view code);
  // The code itself from its dimension's code table, when the table holds it.
  static std::string LiteralCodeCheck(Dimension dimension, std::string_view code);
  // The cash-subject setting, and the subjects named as cash subjects in code order.
  static std::string CashSubjectSetting();
  // The value of the setting `name`.
  static std::string Setting(std::string_view name);
  static std::string CashSubjectsByName(const std::string& subjectTable);
  // The number of subjects whose code begins with Sid.
  std::string SubjectChildCount(const std::string& subjectTable, std::string_view Sid) const;

  // A date literal: the calendar day (yyyy-mm-dd when the text reads as a date) between the date
  // delimiter. Throws error_number::kNotCreated when there is no delimiter (Create has not been
  // called on the thread): the date would be written bare, which SQLite reads as a subtraction
  // (2007-03-01 is 2003) and compares with the date column without a word.
  std::string DateLiteral(std::string date) const;
  // Throws as DateLiteral does without a delimiter: for a caller that must fail where a dated
  // statement is decided on, before it runs the statements that come first.
  void RequireDateDelimiter() const;

 private:
  void AppendDate(std::string& out, std::string_view date) const;
  void AppendLike(std::string& out, std::string_view code) const;
  void AppendSelectList(std::string& out, const FigureStatement& statement) const;
  void AppendSummed(std::string& out, const FigureStatement& statement) const;
  void AppendLineColumns(std::string& out, bool qualified, const std::string& summary) const;
  void AppendLineOrder(std::string& out, const LineListing& listing) const;
  void AppendGrouping(std::string& out, const FigureStatement& statement) const;
  void AppendCashFlowFromWhere(std::string& out, const CashFlowStatement& statement) const;
  void AppendDateTest(std::string& out, const FigureStatement& statement,
                      std::vector<std::string>* days = nullptr) const;
  void AppendFromWhere(std::string& out, const FigureStatement& statement) const;
  void AppendDimensions(std::string& out, const std::vector<DimensionFilter>& dimensions) const;
  void AppendCarryDown(std::string& out, const std::vector<std::string>& toCodes) const;
  void AppendCarryDownVouchers(std::string& out, std::string_view toCode) const;

  std::string likeAllChr_;
  std::string DateBrackets_;
};

// A text between single quotes with every quote inside doubled.
std::string Quoted(std::string_view text);

// Replaces every "@iii" by the voucher-line table and every "@kkk" by the voucher table.
std::string ReplacePlaceholders(std::string sql, const YearTables& tables);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_STATEMENT_WRITER_H_
