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
//
// The thread's application context is read (engine/settings.h) at three points of a plain
// evaluation, each after the host code that may have re-created or released it: the year, once
// the evaluation's own event turn is over; the cash-flow figure's settings, after that figure's
// own event turn (engine/cash_flow.cpp); and the settings of the query context and the figure,
// after the cash-flow figure (or the year probe). The settings are one EvaluationSettings value,
// handed down; nothing below the request flow reads the context.
//
// A request that is wrong says so. A plus or minus in a subject code is always an operator: no
// subject code has a sign, so a numeric code that carries one ("-1002", "1002+", "(1002)") is
// refused without a lookup and counts 0 (its year and months take their defaults all the same,
// as the plain request it stands for would). An operand that is empty ("1002++1001", "-1001+1002",
// "1001+", a project "P1-") counts 0 as an empty part always has, and is reported. A year below 0,
// a date that is given and is no date, and a period that the statements could not bound end the
// plain evaluation with 0. Each is a warning (error_number::kInvalidArgument, located in
// GetReportData()). A code gives at most one per call, where the walk first meets its fault,
// however many parts meet it again. A refused year or period gives one per call, and the later
// plain evaluations of the call, which share them, end with 0 at once. The other parts are
// evaluated as before. Two faults of the period warn without changing the figure: a month that
// is given (not 0, which is a month left out) and is outside 1 to 12, as the current month
// replaces it (also where a refused subject code takes the defaults), and a period that holds
// no day (M1 after M2, or the dates likewise), whose figure is what its statements give; each
// once per call.
#include "engine/request_flow.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "data/connection.h"
#include "engine/cash_flow.h"
#include "engine/figures.h"
#include "engine/lines.h"
#include "engine/query_context.h"
#include "engine/settings.h"
#include "engine/statement_runner.h"
#include "engine/statement_writer.h"
#include "reporting/reporting.h"
#include "support/convert.h"
#include "support/errors.h"
#include "support/text.h"

namespace tallyweave::engine {

namespace {

constexpr const char* kLocation = "GetReportData()";

// The arguments of one evaluation. The texts are views into the caller's copy.
struct Arguments {
  data::Connection* dCN = nullptr;
  // The runner of the figure statements; none for the plain runner.
  FigureRunner* runner = nullptr;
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
  // Whether Sid is an operand of the caller's composite subject code rather than the whole code.
  bool sid_is_operand = false;
  // Whether the part's figure enters the caller's with a minus (the right part of a "-", or a
  // part of one); only the lines read it.
  bool negative = false;
};

// The argument that a composite code was found in.
enum class Part { kSid, kProject, kDepartment, kGoods, kCompany, kForeignCur };
constexpr int kParts = 6;

// What every evaluation of one call shares. The caller's year and months: a default written by
// one plain evaluation is what the next one receives and what the caller finds afterwards. The
// codes as the caller wrote them (trimmed; a dimension's text before its first blank), which a
// warning about a part names. And what has been reported, so that a wrong argument gives one
// warning per call.
struct Call {
  int16_t& YY;
  int16_t& M1;
  int16_t& M2;
  std::string_view codes[kParts];
  bool reported[kParts] = {};
  // Set once a plain evaluation was refused for its year or period; every later one of the call
  // shares them and is refused too, silently.
  bool period_refused = false;
  // Set once the call has said that its period is empty.
  bool empty_period_reported = false;
  // For a walk over the lines (VisitLines): where each plain part hands its lines.
  LineWalk* lines = nullptr;
};

// The name of an argument as a warning gives it.
const char* ArgumentName(Part part) {
  switch (part) {
    case Part::kSid:
      return "Sid";
    case Part::kProject:
      return "Project";
    case Part::kDepartment:
      return "Department";
    case Part::kGoods:
      return "Goods";
    case Part::kCompany:
      return "Company";
    case Part::kForeignCur:
      return "ForeignCur";
  }
  return "";
}

// What the opening steps of an evaluation decided.
struct Opening {
  enum class Road { kZero, kPlain, kSplit };
  Road road = Road::kZero;
  // A 0 for a numeric code that is refused: the code stands where a plain request would, so the
  // year and months take their defaults as a plain request's do.
  bool refused_code = false;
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

// How a subject code reads as one number, or nothing when it does not. A number holds at most
// three signs (before or after it and in its exponent), so a text with more "+" or "-" is not
// numeric; counting them from the end stops after the last few operands of a long composite code.
std::optional<support::NumericText> ReadNumericCode(std::string_view text) {
  int signs = 0;
  for (size_t at = text.size(); at-- > 0;) {
    if ((text[at] == '+' || text[at] == '-') && ++signs > 3) return std::nullopt;
  }
  return support::ReadNumericText(text);
}

// Shows a warning about an argument the first time the call meets it; `describe` words it and
// runs only then, so that a long code is not copied again for every part that meets it.
template <typename Describe>
void ReportOnce(Call& call, Part part, Describe describe) {
  bool& reported = call.reported[static_cast<int>(part)];
  if (reported) return;
  reported = true;
  support::ShowError(CaughtError(error_number::kInvalidArgument, "GetReportData", describe()),
                     kLocation);
}

// Reports an empty operand of a composite code, naming the whole code.
void ReportEmptyOperand(Call& call, Part part) {
  ReportOnce(call, part, [&] {
    return std::string(ArgumentName(part)) + " \"" +
           std::string(call.codes[static_cast<int>(part)]) +
           "\" has an empty operand, which counts 0";
  });
}

// Whether a dimension code holding an operator is itself a code of its code table, in which case
// it is not split. A failing lookup has shown its own warning and the code counts as composite.
bool IsLiteralCode(data::Connection* dCN, Dimension dimension, std::string_view code) {
  const std::string sql = StatementWriter::LiteralCodeCheck(dimension, code);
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
// 0 (also for a subject code with a sign, which is reported), a plain request, or a split of the
// first composite code (reporting an empty operand on either side).
Opening Open(const Arguments& args, Call& call) {
  Opening opening;
  opening.projectCode = support::FirstToken(args.Project);
  opening.departmentCode = support::FirstToken(args.Department);
  opening.companyCode = support::FirstToken(args.Company);
  opening.goodsCode = support::FirstToken(args.Goods);
  opening.foreignCurrency = support::TrimBlanks(args.ForeignCur);

  support::ProcessHostEvents();

  opening.sid = support::TrimBlanks(args.Sid);
  if (args.sid_writeback != nullptr) *args.sid_writeback = std::string(opening.sid);

  const auto split = [&opening, &call](Part part, std::string_view text) {
    const size_t at = text.find_last_of("+-");
    opening.road = Opening::Road::kSplit;
    opening.part = part;
    opening.left = text.substr(0, at);
    opening.right = text.substr(at + 1);
    opening.op = text[at];
    if (support::TrimBlanks(opening.left).empty() || support::TrimBlanks(opening.right).empty()) {
      ReportEmptyOperand(call, part);
    }
  };

  const std::optional<support::NumericText> number = ReadNumericCode(opening.sid);
  if (!number) {
    if (!opening.sid.empty() && HoldsOperator(opening.sid)) split(Part::kSid, opening.sid);
    return opening;
  }
  // No subject code has a sign: a "+" or "-" at the edge of an operand is an operator with an
  // empty operand beside it, and a whole code with a sign or in parentheses is refused.
  if (number->has_sign || number->in_parentheses) {
    if (args.sid_is_operand && number->has_sign) {
      ReportEmptyOperand(call, Part::kSid);
    } else {
      ReportOnce(call, Part::kSid, [&] {
        std::string text = "Sid \"" + std::string(call.codes[static_cast<int>(Part::kSid)]) + "\" ";
        if (args.sid_is_operand) {
          text += "has the operand \"" + std::string(opening.sid) + "\", which ";
        }
        return text + "counts 0: a subject code has no sign";
      });
    }
    opening.refused_code = true;
    return opening;
  }

  struct Candidate {
    Part part;
    std::string_view code;
    Dimension dimension;  // a currency has no literal check
  };
  const Candidate candidates[] = {
      {Part::kProject, opening.projectCode, Dimension::kProject},
      {Part::kDepartment, opening.departmentCode, Dimension::kDepartment},
      {Part::kGoods, opening.goodsCode, Dimension::kGoods},
      {Part::kCompany, opening.companyCode, Dimension::kCompany},
      {Part::kForeignCur, opening.foreignCurrency, Dimension::kCurrency},
  };
  for (const Candidate& candidate : candidates) {
    if (candidate.code.empty() || !HoldsOperator(candidate.code)) continue;
    if (candidate.dimension != Dimension::kCurrency &&
        IsLiteralCode(args.dCN, candidate.dimension, candidate.code)) {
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
      nested.sid_is_operand = true;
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

// Ends a plain evaluation that its year or period refuses: the first one of a call shows the
// warning, and the others of the call, which share the year, months and dates, end at once.
Money RefusePeriod(Call& call, const CaughtError& err) {
  call.period_refused = true;
  support::ShowError(err, kLocation);
  return Money();
}

// The part of a composite request that a plain evaluation stands for, as its lines name it.
std::string PartLabel(const Arguments& args, const PlainRequest& request) {
  std::string label = (args.negative ? "-" : "+") + request.Sid;
  const std::pair<const char*, const std::string*> codes[] = {
      {"project", &request.codes.projectCode},
      {"department", &request.codes.departmentCode},
      {"company", &request.codes.companyCode},
      {"goods", &request.codes.goodsCode},
      {"currency", &request.codes.foreignCurrency}};
  for (const auto& [name, code] : codes) {
    if (!code->empty()) label += fmt::format(" {}={}", name, *code);
  }
  return label;
}

// The defaults, written back into the call's variables: year 0 is the context's year (read after
// the evaluation's own event turn; DefaultYear gives it), a month outside 1 to 12 the current
// month. A month that was given (not 0) and is no month is a wrong request: each one is reported
// as it is replaced, which is once per call, as the later evaluations of the call receive the
// month written back.
int16_t DefaultYear(Call& call) {
  const int16_t AccountYear = ThreadAccountYear();
  if (call.YY == 0) call.YY = AccountYear;
  return AccountYear;
}
void DefaultMonths(Call& call) {
  const auto take = [](const char* name, int16_t& month) {
    if (month >= 1 && month <= 12) return;
    const int16_t given = month;
    month = static_cast<int16_t>(support::CurrentMonth());
    if (given != 0) {
      support::ShowError(CaughtError(error_number::kInvalidArgument, "GetReportData",
                                     MonthReplaced(name, given, month)),
                         kLocation);
    }
  };
  take("M1", call.M1);
  take("M2", call.M2);
}

// Steps 7 to 13 of an evaluation: defaults, year probe, cash flow, query context and figure.
// Walking the lines, each statement's lines go to the walk, which computes its sum from them.
Money EvaluatePlain(const Arguments& args, const Opening& opening, Call& call) {
  if (call.period_refused) return Money();
  if (call.lines != nullptr && call.lines->stopped()) return Money();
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
      // The context is reached after this evaluation's own event turn, for the year.
      const int16_t AccountYear = DefaultYear(call);
      request.YY = call.YY;
      if (request.YY < 0) {
        return RefusePeriod(
            call, CaughtError(error_number::kInvalidArgument, "GetReportData",
                              fmt::format("year {} cannot name year tables", request.YY)));
      }
      if (request.YY != AccountYear) {
        RequireConnection(args.dCN).Execute(
            StatementWriter::YearProbe(YearTables(request.YY).subjectTable));
      }
    }
    DefaultMonths(call);
    request.M1 = call.M1;
    request.M2 = call.M2;

    // The bounds are checked once here, before the cash-flow figure and the query context read
    // them (the cash-flow figure would report a failure as its own).
    try {
      PeriodStart(request.Dx1, request.YY, request.M1);
      PeriodEnd(request.Dx2, request.YY, request.M2);
    } catch (const CaughtError& err) {
      if (err.Number != error_number::kInvalidArgument) throw;
      return RefusePeriod(call, err);
    }
    // A period without a day is said once per call; the figure is what its statements give.
    if (!call.empty_period_reported) {
      if (const std::optional<std::string> empty =
              EmptyPeriod(request.Dx1, request.Dx2, request.YY, request.M1, request.M2)) {
        call.empty_period_reported = true;
        support::ShowError(CaughtError(error_number::kInvalidArgument, "GetReportData", *empty),
                           kLocation);
      }
    }

    const bool cash_flow =
        request.rdt == ReportDataType::流入 || request.rdt == ReportDataType::流出;
    if (call.lines != nullptr) {
      // The walk computes the part's figure as below, listing the lines behind it. The cash-flow
      // figure comes before the query context, which may then drop it (a code without a subject
      // row gives 0, a missing table 0 silently) or keep it (any other failure): the query
      // context is built first, its failure kept for its turn, so that the cash-flow lines are
      // listed exactly where the figure keeps them.
      const EvaluationSettings settings = ThreadSettings();
      std::optional<QueryContext> context;
      std::optional<CaughtError> context_failure;
      try {
        context = BuildQueryContext(request, settings);
      } catch (const CaughtError& err) {
        if (!cash_flow) throw;
        context_failure = err;
      } catch (const std::exception& err) {
        if (!cash_flow) throw;
        context_failure = support::ToCaughtError(err);
      }
      const std::string part = PartLabel(args, request);
      if (cash_flow) {
        const bool kept = context_failure ? context_failure->Number != error_number::kNoSuchObject
                                          : context.has_value();
        figure = kept ? call.lines->CashFlow(request.dCN, settings, request, args.negative, part)
                      : getReportCashFluxData(
                            request.dCN, request.Sid, request.rdt, request.M1, request.M2,
                            request.YY, request.codes.companyCode, request.codes.departmentCode,
                            request.codes.projectCode, request.codes.foreignCurrency,
                            request.codes.goodsCode, request.Dx1, request.Dx2);
        if (context_failure) throw *context_failure;
        return context ? figure : Money();
      }
      if (!context) return Money();
      call.lines->Figure(RequireConnection(request.dCN), settings, *context, request.rdt,
                         request.M1, args.negative, part, figure, last_sql);
      return figure;
    }
    if (cash_flow) {
      figure = getReportCashFluxData(
          request.dCN, request.Sid, request.rdt, request.M1, request.M2, request.YY,
          request.codes.companyCode, request.codes.departmentCode, request.codes.projectCode,
          request.codes.foreignCurrency, request.codes.goodsCode, request.Dx1, request.Dx2);
    }

    // The context is reached afresh for the rest of the evaluation: the cash-flow figure lets the
    // host process its events, and host code (the clock, the statement observer) has run since
    // the year was read.
    const EvaluationSettings settings = ThreadSettings();
    const std::optional<QueryContext> context = BuildQueryContext(request, settings);
    if (!context) return Money();
    if (args.runner != nullptr) {
      ComputeFigure(RequireConnection(request.dCN), settings, *context, request.rdt, request.M1,
                    figure, last_sql, *args.runner);
    } else {
      ComputeFigure(RequireConnection(request.dCN), settings, *context, request.rdt, request.M1,
                    figure, last_sql);
    }
    return figure;
  } catch (const CaughtError& err) {
    return ErrorOutcome(err, last_sql, figure);
  } catch (const std::exception& err) {
    return ErrorOutcome(support::ToCaughtError(err), last_sql, figure);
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
Money Evaluate(const Arguments& args, Call& call) {
  struct Pending {
    char op;
    Arguments right;
  };
  std::vector<Pending> pending;
  Arguments level = args;
  Money figure;
  for (;;) {
    const Opening opening = Open(level, call);
    if (opening.road == Opening::Road::kZero) {
      if (opening.refused_code) {
        try {
          DefaultYear(call);
          DefaultMonths(call);
        } catch (const std::exception&) {
          // The defaults read the context and the clock hook, which never fail the request.
        }
      }
      break;
    }
    if (opening.road == Opening::Road::kPlain) {
      figure = EvaluatePlain(level, opening, call);
      break;
    }
    Arguments right = WithPart(level, opening, opening.right);
    if (opening.op == '-') right.negative = !right.negative;
    pending.push_back({opening.op, std::move(right)});
    level = WithPart(level, opening, opening.left);
  }
  while (!pending.empty()) {
    const Pending next = std::move(pending.back());
    pending.pop_back();
    const Money right = Evaluate(next.right, call);
    figure = Combine(figure, next.op, right);
  }
  return figure;
}

// The evaluation of a request on `driver` (the driver of its connection, or nothing), its
// figure statements summed by `runner` (none: the plain runner) or, with a walk, for its lines.
Money EvaluateRequest(ReportRequest& request, data::Connection* driver, FigureRunner* runner,
                      LineWalk* lines) {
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
    args.dCN = driver;
    args.runner = runner;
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

    Call call{request.YY, request.M1, request.M2, {}};
    call.lines = lines;
    call.codes[static_cast<int>(Part::kSid)] = support::TrimBlanks(Sid);
    call.codes[static_cast<int>(Part::kProject)] = support::FirstToken(Project);
    call.codes[static_cast<int>(Part::kDepartment)] = support::FirstToken(Department);
    call.codes[static_cast<int>(Part::kGoods)] = support::FirstToken(Goods);
    call.codes[static_cast<int>(Part::kCompany)] = support::FirstToken(Company);
    call.codes[static_cast<int>(Part::kForeignCur)] = support::TrimBlanks(ForeignCur);
    return Evaluate(args, call);
  } catch (const std::exception&) {
    // Only copying the caller's texts can fail here (out of memory); nothing leaves the call.
    return Money();
  }
}

// The driver connection behind a host's connection, or none.
data::Connection* DriverOf(Connection* connection) {
  return connection != nullptr ? &data::ConnectionAccess::Driver(*connection) : nullptr;
}

}  // namespace

Money GetReportData(ReportRequest& request) {
  return EvaluateRequest(request, DriverOf(request.dCN), nullptr, nullptr);
}

Money GetReportData(data::Connection* dCN, ReportRequest& request) {
  return EvaluateRequest(request, dCN, nullptr, nullptr);
}

Money GetReportData(ReportRequest& request, data::Connection& driver, FigureRunner& runner) {
  return EvaluateRequest(request, &driver, &runner, nullptr);
}

// Each part of the walk gives its figure, so the combination of the parts is the figure; a walk
// that was stopped gives what it handed on.
Money VisitLines(ReportRequest& request, const LineVisitor& visitor, bool* stopped) {
  LineWalk walk(visitor);
  const Money figure = EvaluateRequest(request, DriverOf(request.dCN), nullptr, &walk);
  if (stopped != nullptr) *stopped = walk.stopped();
  return walk.stopped() ? walk.HandedTotal() : figure;
}

}  // namespace tallyweave::engine
