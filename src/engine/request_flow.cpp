// The evaluation behind Dev::GetReportData.
//
// A composite code (codes joined by "+" and "-") is evaluated left to right: the code is split at
// its last operator, the left part and then the right part are evaluated as whole requests of
// their own, and the two figures are combined. Every such part is a full evaluation: it processes
// the host's events once, trims its code, may find its part composite again (in the subject or
// in a dimension), takes its own defaults and ends its own errors.
//
// The left parts form a spine as long as the code has operators, so the spine is walked in a
// loop rather than by recursion: each spine level runs the opening steps of its evaluation in
// turn, the innermost left part is evaluated, and then the right parts are evaluated and
// combined from the innermost level outwards. This runs the same evaluations, statements, event
// turns and warnings in the same order as the recursive definition, for codes of any length. A
// right part holds no operator in the argument that was split, so only a later dimension can
// split it again and the nesting of right parts stays shallow.
//
// Every part is a piece of the caller's texts, so the parts are views into one copy of them.
#include "engine/request_flow.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "data/connection.h"
#include "data/schema.h"
#include "engine/cash_flow.h"
#include "engine/errors.h"
#include "engine/figures.h"
#include "engine/query_context.h"
#include "support/convert.h"
#include "support/reporting.h"
#include "support/text.h"

namespace tallyweave::engine {

namespace {

constexpr const char* kLocation = "GetReportData()";

// The arguments of one evaluation. The texts are views into the caller's copy.
struct Arguments {
  data::Connection* dCN = nullptr;
  std::string_view Sid;
  ReportDataType rdt = ReportDataType::本月;
  std::string_view Project;
  std::string_view Department;
  std::string_view Goods;
  std::string_view Company;
  std::string_view ForeignCur;
  bool isQuantity = false;
  bool isIgnoreACL = false;
  std::string_view Dx1;
  std::string_view Dx2;
  bool isFCur2RMB = false;
  // Where the trimmed Sid is written back; only the caller's own evaluation has one.
  std::string* sid_writeback = nullptr;
};

// The caller's year and months, which every evaluation of a call shares: a default written by
// one plain evaluation is what the next one receives and what the caller finds afterwards.
struct SharedPeriod {
  int16_t& YY;
  int16_t& M1;
  int16_t& M2;
};

// The argument that a composite code was found in.
enum class Part { kSid, kProject, kDepartment, kGoods, kCompany, kForeignCur };

// What the opening steps of an evaluation decided.
struct Opening {
  enum class Road { kZero, kPlain, kSplit };
  Road road = Road::kZero;
  std::string_view sid;  // trimmed
  std::string_view projectCode;
  std::string_view departmentCode;
  std::string_view goodsCode;
  std::string_view companyCode;
  std::string_view foreignCurrency;
  // For a split: the argument, its two parts and the operator between them.
  Part part = Part::kSid;
  std::string_view left;
  std::string_view right;
  char op = '+';
};

bool HoldsOperator(std::string_view text) { return text.find_first_of("+-") != text.npos; }

// Whether a subject code reads as one number. A number holds at most three signs (before or
// after it and in its exponent), so a text with more "+" or "-" is not numeric; counting them
// from the end stops after the last few operands of a long composite code.
bool IsNumericCode(std::string_view text) {
  int signs = 0;
  for (size_t at = text.size(); at-- > 0;) {
    if ((text[at] == '+' || text[at] == '-') && ++signs > 3) return false;
  }
  return support::IsNumericText(text);
}

// Whether a dimension code holding an operator is itself a code of its code table, in which case
// it is not split. A failing lookup has shown its own warning and the code counts as composite.
bool IsLiteralCode(data::Connection* dCN, const char* table, std::string_view code) {
  const std::string sql = std::string("select [") + schema::kCodeColumn + "] from [" + table +
                          "] where [" + schema::kCodeColumn + "]=" + Quoted(code);
  std::optional<std::string> value;
  if (dCN == nullptr) {
    support::ShowError(NoConnectionError(), "GetOneValueFromConnection()");
  } else {
    value = support::GetOneValueFromConnection(sql, dCN, false);
  }
  return value.has_value() && support::TrimBlanks(*value) == code;
}

// The opening steps of one evaluation: normalises the dimension codes, lets the host process its
// events once, trims Sid (writing it back for the caller's own evaluation) and decides the road:
// 0, a plain request, or a split of the first composite code.
Opening Open(const Arguments& args) {
  Opening opening;
  opening.projectCode = support::FirstToken(args.Project);
  opening.departmentCode = support::FirstToken(args.Department);
  opening.companyCode = support::FirstToken(args.Company);
  opening.goodsCode = support::FirstToken(args.Goods);
  opening.foreignCurrency = support::TrimBlanks(args.ForeignCur);

  support::ProcessHostEvents();

  opening.sid = support::TrimBlanks(args.Sid);
  if (args.sid_writeback != nullptr) *args.sid_writeback = std::string(opening.sid);

  const auto split = [&opening](Part part, std::string_view text) {
    const size_t at = text.find_last_of("+-");
    opening.road = Opening::Road::kSplit;
    opening.part = part;
    opening.left = text.substr(0, at);
    opening.right = text.substr(at + 1);
    opening.op = text[at];
  };

  if (!IsNumericCode(opening.sid)) {
    if (!opening.sid.empty() && HoldsOperator(opening.sid)) split(Part::kSid, opening.sid);
    return opening;
  }

  struct Candidate {
    Part part;
    std::string_view code;
    const char* table;  // of the literal check; none for the currency
  };
  const Candidate candidates[] = {
      {Part::kProject, opening.projectCode, schema::kProjectTable},
      {Part::kDepartment, opening.departmentCode, schema::kDepartmentTable},
      {Part::kGoods, opening.goodsCode, schema::kGoodsTable},
      {Part::kCompany, opening.companyCode, schema::kCompanyTable},
      {Part::kForeignCur, opening.foreignCurrency, nullptr},
  };
  for (const Candidate& candidate : candidates) {
    if (candidate.code.empty() || !HoldsOperator(candidate.code)) continue;
    if (candidate.table != nullptr && IsLiteralCode(args.dCN, candidate.table, candidate.code)) {
      continue;
    }
    split(candidate.part, candidate.code);
    return opening;
  }
  opening.road = Opening::Road::kPlain;
  return opening;
}

// The arguments of a nested evaluation: the caller's, with one part in place of the argument
// that was split.
Arguments WithPart(const Arguments& args, const Opening& opening, std::string_view text) {
  Arguments nested = args;
  nested.sid_writeback = nullptr;
  nested.Sid = opening.sid;
  switch (opening.part) {
    case Part::kSid:
      nested.Sid = text;
      break;
    case Part::kProject:
      nested.Project = text;
      break;
    case Part::kDepartment:
      nested.Department = text;
      break;
    case Part::kGoods:
      nested.Goods = text;
      break;
    case Part::kCompany:
      nested.Company = text;
      break;
    case Part::kForeignCur:
      nested.ForeignCur = text;
      break;
  }
  return nested;
}

// The end of an evaluation that failed: a missing table gives 0 silently; any other error is
// shown with the location and the last statement, and the figure stored so far stands.
Money ErrorOutcome(const CaughtError& err, const std::string& last_sql, Money figure) {
  if (err.Number == error_number::kNoSuchObject) return Money();
  support::ShowError(err, kLocation + last_sql);
  return figure;
}

// Steps 7 to 13 of an evaluation: defaults, year probe, cash flow, query context and figure.
Money EvaluatePlain(const Arguments& args, const Opening& opening, SharedPeriod& period) {
  Money figure;
  std::string last_sql;
  try {
    PlainRequest request;
    request.dCN = args.dCN;
    request.Sid = std::string(opening.sid);
    request.rdt = args.rdt;
    request.codes.projectCode = std::string(opening.projectCode);
    request.codes.departmentCode = std::string(opening.departmentCode);
    request.codes.goodsCode = std::string(opening.goodsCode);
    request.codes.companyCode = std::string(opening.companyCode);
    request.codes.foreignCurrency = std::string(opening.foreignCurrency);
    request.isQuantity = args.isQuantity;
    request.isFCur2RMB = args.isFCur2RMB;
    request.Dx1 = std::string(args.Dx1);
    request.Dx2 = std::string(args.Dx2);

    {
      const std::shared_ptr<MyAppClone> app = modReportDataInterface::App();
      if (period.YY == 0) period.YY = app->AccountYear();
      request.YY = period.YY;
      if (request.YY != app->AccountYear()) {
        const YearTables tables(request.YY);
        RequireConnection(args.dCN).Execute(std::string("select ") + schema::kSubjectCode +
                                            " from " + tables.subjectTable + " where " +
                                            schema::kSubjectCode + " is null");
      }
    }
    if (period.M1 < 1 || period.M1 > 12) period.M1 = static_cast<int16_t>(support::CurrentMonth());
    if (period.M2 < 1 || period.M2 > 12) period.M2 = static_cast<int16_t>(support::CurrentMonth());
    request.M1 = period.M1;
    request.M2 = period.M2;

    if (request.rdt == ReportDataType::流入 || request.rdt == ReportDataType::流出) {
      figure = getReportCashFluxData(
          request.dCN, request.Sid, request.rdt, request.M1, request.M2, request.YY,
          request.codes.companyCode, request.codes.departmentCode, request.codes.projectCode,
          request.codes.foreignCurrency, request.codes.goodsCode, request.Dx1, request.Dx2);
    }

    // The context is reached afresh: the cash-flow figure lets the host process its events.
    const std::shared_ptr<MyAppClone> app = modReportDataInterface::App();
    const std::optional<QueryContext> context = BuildQueryContext(request, *app);
    if (!context) return Money();
    ComputeFigure(RequireConnection(request.dCN), *app, *context, request.rdt, request.M1, figure,
                  last_sql);
    return figure;
  } catch (const CaughtError& err) {
    return ErrorOutcome(err, last_sql, figure);
  } catch (const std::exception& err) {
    return ErrorOutcome(FromException(err), last_sql, figure);
  }
}

// The combination of a composite evaluation: its two part figures added or subtracted. A result
// beyond the range of money is that evaluation's error, which leaves its figure at 0.
Money Combine(Money left, char op, Money right) {
  try {
    return op == '+' ? support::CheckedAdd(left, right) : support::CheckedSubtract(left, right);
  } catch (const CaughtError& err) {
    return ErrorOutcome(err, std::string(), Money());
  }
}

// One whole evaluation (see the top of this file for how a composite code is walked).
Money Evaluate(const Arguments& args, SharedPeriod& period) {
  struct Pending {
    char op;
    Arguments right;
  };
  std::vector<Pending> pending;
  Arguments level = args;
  Money figure;
  for (;;) {
    const Opening opening = Open(level);
    if (opening.road == Opening::Road::kZero) break;
    if (opening.road == Opening::Road::kPlain) {
      figure = EvaluatePlain(level, opening, period);
      break;
    }
    pending.push_back({opening.op, WithPart(level, opening, opening.right)});
    level = WithPart(level, opening, opening.left);
  }
  while (!pending.empty()) {
    const Pending next = std::move(pending.back());
    pending.pop_back();
    const Money right = Evaluate(next.right, period);
    figure = Combine(figure, next.op, right);
  }
  return figure;
}

}  // namespace

Money GetReportData(ReportRequest& request) {
  try {
    // The caller's texts, copied once: every part of a composite code is a view into them.
    const std::string Sid = request.Sid;
    const std::string Project = request.Project;
    const std::string Department = request.Department;
    const std::string Goods = request.Goods;
    const std::string Company = request.Company;
    const std::string ForeignCur = request.ForeignCur;
    const std::string Dx1 = request.Dx1;
    const std::string Dx2 = request.Dx2;

    Arguments args;
    args.dCN = request.dCN != nullptr ? &request.dCN->internal() : nullptr;
    args.Sid = Sid;
    args.rdt = request.rdt;
    args.Project = Project;
    args.Department = Department;
    args.Goods = Goods;
    args.Company = Company;
    args.ForeignCur = ForeignCur;
    args.isQuantity = request.isQuantity;
    args.isIgnoreACL = request.isIgnoreACL;
    args.Dx1 = Dx1;
    args.Dx2 = Dx2;
    args.isFCur2RMB = request.isFCur2RMB;
    args.sid_writeback = &request.Sid;

    SharedPeriod period{request.YY, request.M1, request.M2};
    return Evaluate(args, period);
  } catch (const std::exception&) {
    // Only copying the caller's texts can fail here (out of memory); nothing leaves the call.
    return Money();
  }
}

}  // namespace tallyweave::engine
