// Fuzzes the evaluation of GetReportData over a small set of SQLite books: fuzzed subject codes
// (plain and composite), dimension filters, currency, dates, months, years and report data types,
// and Create's wildcard and date delimiter. Every input must end in a figure without a crash or a
// leak. Create must refuse, with one warning, every delimiter but "'" and "#". No statement may
// hold caller text outside its quotes: the driver's refusal of a statement that would change the
// books, or of a second statement after the first, is a finding. A date that is given and is none
// makes the figure 0. Where no filter is composite, the dates are sound and no warning but those
// of a wrong subject code was shown, the figure of a composite subject code must equal a plain
// left-to-right model of it: trim, a numeric code with a sign counts 0, another numeric code is a
// plain request, otherwise split at the last "+" or "-" and combine the figures of the two parts;
// and the code must have given one warning exactly when the model met an empty operand or a sign.
// The period's own warnings come once per call: one for each month given outside 1 to 12 and one
// for a period without a day, wherever a plain evaluation of a year with tables reaches them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/query_context.h"
#include "support.h"
#include "support/text.h"
#include "tallyweave/dev.h"

using namespace tallyweave;

namespace {

bool HoldsOperator(std::string_view text) { return text.find_first_of("+-") != text.npos; }

size_t Operators(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += c == '+' || c == '-';
  return count;
}

// Composite codes in several arguments multiply: every part of one is evaluated with every part
// of the others. A request may so ask for any number of evaluations; the target leaves out those
// that ask for many, whose cost is what they asked for.
bool AsksForFewEvaluations(const ReportRequest& r) {
  size_t evaluations = Operators(r.Sid) + 1;
  for (std::string_view code : {support::FirstToken(r.Project), support::FirstToken(r.Department),
                                support::FirstToken(r.Goods), support::FirstToken(r.Company),
                                support::TrimBlanks(r.ForeignCur)}) {
    evaluations *= Operators(code) + 1;
    if (evaluations > 256) return false;
  }
  return true;
}

class Model {
 public:
  // `period_warnings`: the warnings a plain request of `base` gives of its period.
  Model(Dev& dev, const ReportRequest& base, fuzz::QuietHooks& hooks, int period_warnings)
      : dev_(dev), base_(base), hooks_(hooks), period_warnings_(period_warnings) {}

  // The figure of `sid` by the model; empty when a plain figure could not be had cleanly.
  std::optional<Money> Figure(std::string_view sid, int depth = 0) {
    if (depth > 400) return std::nullopt;
    const std::string_view code = support::TrimBlanks(sid);
    if (code.empty()) return Money();
    if (const auto number = support::ReadNumericText(code)) {
      if (!number->has_sign && !number->in_parentheses) return Plain(std::string(code));
      faulty = true;
      return Money();
    }
    const size_t at = code.find_last_of("+-");
    if (at == code.npos) return Money();
    if (support::TrimBlanks(code.substr(0, at)).empty() ||
        support::TrimBlanks(code.substr(at + 1)).empty()) {
      faulty = true;
    }
    const auto left = Figure(code.substr(0, at), depth + 1);
    const auto right = Figure(code.substr(at + 1), depth + 1);
    if (!left || !right) return std::nullopt;
    return code[at] == '+' ? left->TryAdd(*right) : left->TrySubtract(*right);
  }

  // Whether the code has an empty operand or an operand with a sign.
  bool faulty = false;
  // Whether a part is a plain request.
  bool plain = false;

 private:
  std::optional<Money> Plain(const std::string& code) {
    plain = true;
    if (auto found = plain_.find(code); found != plain_.end()) return found->second;
    ReportRequest request = base_;
    request.Sid = code;
    const int before = hooks_.warnings;
    const int before_period = hooks_.empty_period_warnings;
    const Money figure = dev_.GetReportData(request);
    if (hooks_.warnings - before != hooks_.empty_period_warnings - before_period ||
        hooks_.empty_period_warnings - before_period > period_warnings_) {
      return std::nullopt;
    }
    plain_[code] = figure;
    return figure;
  }

  Dev& dev_;
  const ReportRequest& base_;
  fuzz::QuietHooks& hooks_;
  int period_warnings_;
  std::map<std::string, Money> plain_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& books = fuzz::FuzzBooks::Get();
  FuzzedDataProvider input(data, size);
  fuzz::QuietHooks hooks;

  ReportRequest request;
  request.dCN = &books.connection();
  request.rdt = static_cast<ReportDataType>(input.ConsumeIntegralInRange<int32_t>(-1, 24));
  request.M1 = input.ConsumeIntegralInRange<int16_t>(-1, 13);
  request.M2 = input.ConsumeIntegralInRange<int16_t>(-1, 13);
  static constexpr int16_t kYears[] = {0, 2007, 2006, 0};
  request.YY = kYears[input.ConsumeIntegralInRange<int>(0, 3)];
  request.isQuantity = input.ConsumeBool();
  request.isFCur2RMB = input.ConsumeBool();
  request.isIgnoreACL = input.ConsumeBool();
  // The host's event hook may, at one turn, release its other Dev and make a new one with the same
  // settings, and at another ask for a figure of its own: neither may change this figure.
  const int release_turn = input.ConsumeIntegralInRange<int>(0, 15);
  const int nested_turn = input.ConsumeIntegralInRange<int>(0, 15);
  request.Project = input.ConsumeRandomLengthString(24);
  request.Department = input.ConsumeRandomLengthString(12);
  request.Goods = input.ConsumeRandomLengthString(12);
  request.Company = input.ConsumeRandomLengthString(12);
  request.ForeignCur = input.ConsumeRandomLengthString(12);
  request.Dx1 = input.ConsumeRandomLengthString(16);
  request.Dx2 = input.ConsumeRandomLengthString(16);
  request.Sid = input.ConsumeRandomLengthString(160);
  // Read last, so that inputs made before they were fuzzed keep their meaning: without bytes
  // left they are the defaults.
  const std::string like = input.remaining_bytes() > 0 ? input.ConsumeRandomLengthString(4) : "%";
  const std::string brackets =
      input.remaining_bytes() > 0 ? input.ConsumeRandomLengthString(8) : "'";
  const std::string sid = request.Sid;
  if (!AsksForFewEvaluations(request)) return 0;

  books.connection().SetStatementObserver([](const StatementTrace& trace) {
    for (const char* escaped : {"would change the database", "after the end of the statement"}) {
      if (trace.error.find(escaped) != std::string::npos) {
        fuzz::Fail("caller text reached a statement: " + trace.sql);
      }
    }
  });
  Dev dev;
  dev.Create(Variant(int32_t{2007}), Variant(books.connection_string()),
             Variant(books.connection_string()), like, brackets);
  if (hooks.warnings != (Dev::AcceptsDateBrackets(brackets) ? 0 : 1)) {
    fuzz::Fail("Create's warnings do not follow its delimiter");
  }
  // Create's refusal of a delimiter, here and from the event hook, is no warning of the request's.
  hooks.warnings = 0;
  hooks.request_warnings = 0;
  const ReportRequest base = [&] {
    ReportRequest copy = request;
    if (copy.YY == 0) copy.YY = 2007;
    if (copy.M1 < 1 || copy.M1 > 12) copy.M1 = 6;
    if (copy.M2 < 1 || copy.M2 > 12) copy.M2 = 6;
    return copy;
  }();
  // The period's warnings of a call whose plain evaluation reaches its months (its year has
  // tables: the probe of a year without them ends it first).
  const auto given_outside = [](int16_t month) { return month != 0 && (month < 1 || month > 12); };
  const int16_t given_M1 = request.M1;
  const int16_t given_M2 = request.M2;
  const int month_warnings = given_outside(given_M1) + given_outside(given_M2);
  const int empty_period =
      engine::EmptyPeriod(base.Dx1, base.Dx2, base.YY, base.M1, base.M2).has_value() ? 1 : 0;

  const Variant books_string(books.connection_string());
  auto other = std::make_unique<Dev>();
  std::unique_ptr<Dev> replacement;
  int turns = 0;
  bool nested = false;
  Money nested_figure;
  hooks.on_events = [&] {
    ++turns;
    if (turns == release_turn) {
      other.reset();
      replacement = std::make_unique<Dev>();
      const int warnings_before = hooks.warnings;
      const int request_warnings_before = hooks.request_warnings;
      replacement->Create(Variant(int32_t{2007}), books_string, books_string, like, brackets);
      hooks.warnings = warnings_before;
      hooks.request_warnings = request_warnings_before;
    }
    if (turns == nested_turn && !nested) {
      nested = true;
      ReportRequest inner;
      inner.dCN = &books.connection();
      inner.Sid = "1001";
      inner.rdt = ReportDataType::期末;
      inner.M1 = 1;
      inner.M2 = 12;
      nested_figure = dev.GetReportData(inner);
      nested = false;
      if (like == "%" && brackets == "'" && nested_figure != Money::FromUnits(12602500)) {
        fuzz::Fail("a figure asked for from the event hook is " + nested_figure.ToString());
      }
    }
  };
  const Money figure = dev.GetReportData(request);
  hooks.on_events = nullptr;
  const int warnings = hooks.warnings;
  const int period_warnings = hooks.month_warnings + hooks.empty_period_warnings;
  const int request_warnings = hooks.request_warnings - period_warnings;
  const bool clean = warnings == 0;
  if (hooks.month_warnings > month_warnings || hooks.empty_period_warnings > empty_period) {
    fuzz::Fail("the period gave " + std::to_string(period_warnings) + " warnings in one call");
  }

  // A date given and no date, or an end whose next day is past 9999-12-31, refuses every plain
  // evaluation: nothing can add up to more than 0.
  const auto refused = [](const std::string& text, bool end) {
    if (support::TrimBlanks(text).empty()) return false;
    const auto date = support::ParseDateText(text);
    return !date || (end && date->civil() == CivilDate{9999, 12, 31});
  };
  const bool dates_refused = refused(request.Dx1, false) || refused(request.Dx2, true);
  if (dates_refused && !figure.IsZero()) {
    fuzz::Fail("a request with a date that is refused gave " + figure.ToString());
  }

  if (request.Sid != support::TrimBlanks(sid)) fuzz::Fail("Sid not written back trimmed");
  const int32_t rdt = static_cast<int32_t>(request.rdt);
  if (clean && (rdt < 0 || rdt > 22 || (rdt >= 10 && rdt <= 18)) && !figure.IsZero()) {
    fuzz::Fail("a type without a figure gave " + figure.ToString());
  }

  const bool composite_filter = HoldsOperator(support::FirstToken(request.Project)) ||
                                HoldsOperator(support::FirstToken(request.Department)) ||
                                HoldsOperator(support::FirstToken(request.Goods)) ||
                                HoldsOperator(support::FirstToken(request.Company)) ||
                                HoldsOperator(support::TrimBlanks(request.ForeignCur));
  // Whether the parts of a composite code see isFCur2RMB is the evaluation's own choice; the
  // model only runs where the flag cannot matter.
  const bool flag_matters = request.isFCur2RMB && !support::TrimBlanks(request.ForeignCur).empty();
  if (warnings == request_warnings + period_warnings && !dates_refused && !composite_filter &&
      !flag_matters) {
    Model model(dev, base, hooks, empty_period);
    // The model's own requests may warn of their period; nothing else.
    const int others_before = hooks.warnings - hooks.empty_period_warnings;
    const auto expected = model.Figure(sid);
    const bool has_tables = base.YY == 2007;
    if (model.plain && has_tables && period_warnings != month_warnings + empty_period) {
      const auto shown = [](const std::string& text) {
        std::string out;
        for (const unsigned char c : text) {
          out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                       : "\\x" + std::to_string(c) + ";";
        }
        return out;
      };
      fuzz::Fail("'" + shown(sid) + "' of M1 " + std::to_string(given_M1) + ", M2 " +
                 std::to_string(given_M2) + ", Dx1 '" + shown(base.Dx1) + "', Dx2 '" +
                 shown(base.Dx2) + "' gave " + std::to_string(period_warnings) +
                 " warnings of its period, not " + std::to_string(month_warnings + empty_period) +
                 " (" + hooks.last_warning + ")");
    }
    if (expected && hooks.warnings - hooks.empty_period_warnings == others_before) {
      if (*expected != figure) {
        fuzz::Fail("composite '" + sid + "' gave " + figure.ToString() + ", parts give " +
                   expected->ToString());
      }
      if (request_warnings != (model.faulty ? 1 : 0)) {
        fuzz::Fail("composite '" + sid + "' gave " + std::to_string(request_warnings) +
                   " warnings about its operands");
      }
    }
  }
  books.connection().SetStatementObserver(nullptr);
  return 0;
}
