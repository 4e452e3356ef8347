// Checking requests against the books (see check.h).
#include "engine/check.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/connection.h"
#include "engine/query_context.h"
#include "engine/statement_writer.h"
#include "reporting/reporting.h"
#include "support/convert.h"
#include "support/text.h"
#include "tallyweave/caught_error.h"

namespace tallyweave::engine {

namespace {

using Codes = std::set<std::string, std::less<>>;

// The first column of every row of a statement, trimmed, nulls left out.
Codes ReadCodes(data::Connection& cn, const std::string& sql) {
  // Trimming can make two rows equal and the set keeps one of them. Its order is needed too:
  // CheckRequests searches it by prefix with lower_bound.
  Codes codes;
  data::Recordset rs;
  rs.Open(sql, cn);
  while (!rs.Eof()) {
    const Variant value = rs.Fields(0);
    if (!value.is_null()) codes.emplace(support::TrimBlanks(support::ToTextOrEmpty(value)));
    rs.MoveNext();
  }
  rs.Close();
  return codes;
}

// The parts of a composite code, each trimmed; empty parts left out (the figure reports them).
std::vector<std::string> Parts(std::string_view code) {
  // Signs are dropped, since only the existence of each code matters here: "1001 + 1002-" gives
  // "1001" and "1002".
  std::vector<std::string> parts;
  size_t begin = 0;
  // Runs one step past the last character, so that the end of the text closes the last part just
  // as an operator does.
  for (size_t at = 0; at <= code.size(); ++at) {
    if (at == code.size() || code[at] == '+' || code[at] == '-') {
      const std::string_view part = support::TrimBlanks(code.substr(begin, at - begin));
      if (!part.empty()) parts.emplace_back(part);
      begin = at + 1;
    }
  }
  return parts;
}

bool HasOperator(std::string_view text) { return text.find_first_of("+-") != text.npos; }

// What the books hold, each read once when first needed.
class Chart {
 public:
  // Keeps a reference, so the connection must outlive the chart.
  explicit Chart(data::Connection& cn) : cn_(cn) {}

  // The subject codes of a year, or nothing when the year has no subject table.
  const std::optional<Codes>& Subjects(int year) {
    // A missing table is remembered as nullopt, so later requests for that year run no second
    // statement. An existing but empty table gives an empty set instead, and its subjects are then
    // checked and reported one by one.
    auto found = subjects_.find(year);
    if (found == subjects_.end()) {
      std::optional<Codes> codes;
      try {
        codes = ReadCodes(cn_, StatementWriter::SubjectNames(YearTables(year).subjectTable));
      } catch (const CaughtError& err) {
        // Any other failure leaves before the emplace below, so a failed read is never remembered
        // as a missing table.
        if (err.Number != error_number::kNoSuchObject) throw;
      }
      found = subjects_.emplace(year, std::move(codes)).first;
    }
    return found->second;
  }

  // The codes of a dimension's code table (none for the currency, or when it has no table).
  const Codes& CodeTable(Dimension dimension) {
    // The currency is stored as an empty set without a statement, so callers need no case of their
    // own for it.
    auto found = tables_.find(dimension);
    if (found == tables_.end()) {
      Codes codes;
      if (dimension != Dimension::kCurrency) {
        try {
          codes = ReadCodes(cn_, StatementWriter::CodeList(dimension));
        } catch (const CaughtError& err) {
          if (err.Number != error_number::kNoSuchObject) throw;
        }
      }
      found = tables_.emplace(dimension, std::move(codes)).first;
    }
    return found->second;
  }

  // The codes of a dimension on a year's lines.
  const Codes& OnLines(Dimension dimension, int year) {
    // The year is part of the key because each year has its own voucher line table. When that
    // table is missing the set is empty, and a code can then pass only through its code table.
    const auto key = std::make_pair(dimension, year);
    auto found = lines_.find(key);
    if (found == lines_.end()) {
      Codes codes;
      try {
        codes = ReadCodes(cn_,
                          StatementWriter::LineCodes(dimension, YearTables(year).voucherLineTable));
      } catch (const CaughtError& err) {
        if (err.Number != error_number::kNoSuchObject) throw;
      }
      found = lines_.emplace(key, std::move(codes)).first;
    }
    return found->second;
  }

 private:
  data::Connection& cn_;
  // Callers hold references into these maps while further reads insert entries; std::map keeps
  // them valid, which a container that moves its elements would not.
  std::map<int, std::optional<Codes>> subjects_;
  std::map<Dimension, Codes> tables_;
  std::map<std::pair<Dimension, int>, Codes> lines_;
};

// The finding of a year whose subject table is missing: its figures are all 0, silently.
std::string NoYearTables(int year) {
  return fmt::format("no tables for year {} in these books", year);
}

// Must agree with the types that PlanFigure and the cash-flow figure serve: 0 to 7 and 19 to 22
// have a plan, 8 and 9 a cash-flow statement.
bool HasFigure(ReportDataType rdt) {
  const int type = static_cast<int>(rdt);
  return (type >= 0 && type <= 9) || (type >= 19 && type <= 22);
}

struct DimensionArgument {
  const char* field;
  const char* name;  // as a message names the dimension
  Dimension dimension;
  // A pointer to member lets one loop read all five arguments from any request.
  const std::string ReportRequest::*argument;
};

// The order here is the order of a request's dimension findings.
constexpr DimensionArgument kDimensions[] = {
    {"Project", "project", Dimension::kProject, &ReportRequest::Project},
    {"Department", "department", Dimension::kDepartment, &ReportRequest::Department},
    {"Goods", "goods", Dimension::kGoods, &ReportRequest::Goods},
    {"Company", "company", Dimension::kCompany, &ReportRequest::Company},
    {"ForeignCur", "currency", Dimension::kCurrency, &ReportRequest::ForeignCur},
};

}  // namespace

// A subject code must be a subject of the year itself: the figure looks the code up as it
// stands and is 0 when there is no such row, even where subjects begin with it.
std::vector<RequestFinding> CheckRequests(data::Connection& cn,
                                          const std::vector<ReportRequest>& requests,
                                          int16_t AccountYear) {
  std::vector<RequestFinding> findings;
  Chart chart(cn);
  for (size_t index = 0; index < requests.size(); ++index) {
    const ReportRequest& request = requests[index];
    const auto find = [&](const char* field, std::string code, std::string message) {
      findings.push_back({index, field, std::move(code), std::move(message)});
    };
    if (!HasFigure(request.rdt)) {
      const int type = static_cast<int>(request.rdt);
      find("rdt", std::to_string(type),
           fmt::format("figure type {} has no figure of its own: it is always 0", type));
    }
    // The months as the figure takes them: one left out (0) or outside 1 to 12 is the current
    // month, and one outside is a finding; then the period they bound with the dates.
    int16_t months[2] = {request.M1, request.M2};
    for (int i = 0; i < 2; ++i) {
      const char* field = i == 0 ? "M1" : "M2";
      int16_t& month = months[i];
      if (month >= 1 && month <= 12) continue;
      const int16_t given = month;
      month = static_cast<int16_t>(support::CurrentMonth());
      if (given != 0) find(field, std::to_string(given), MonthReplaced(field, given, month));
    }
    const int year = request.YY == 0 ? AccountYear : request.YY;
    if (year < 0) {
      find("YY", std::to_string(request.YY), fmt::format("year {} names no tables", year));
      continue;
    }
    if (const std::optional<std::string> empty =
            EmptyPeriod(request.Dx1, request.Dx2, year, months[0], months[1])) {
      const bool from_date = !support::TrimBlanks(request.Dx1).empty();
      find(from_date ? "Dx1" : "M1", from_date ? request.Dx1 : std::to_string(months[0]), *empty);
    }
    const std::optional<Codes>& subjects = chart.Subjects(year);
    if (!subjects) {
      find("YY", std::to_string(year), NoYearTables(year));
      continue;
    }
    for (const std::string& part : Parts(request.Sid)) {
      if (subjects->count(part) > 0) continue;
      const auto prefix = subjects->lower_bound(part);
      const bool begins = prefix != subjects->end() && prefix->starts_with(part);
      find("Sid", part,
           begins
               ? fmt::format("subject {} is not in the chart of {} (subjects begin with it, "
                             "but the figure needs the subject itself): the figure is 0",
                             part, year)
               : fmt::format("subject {} is not in the chart of {}: the figure is 0", part, year));
    }
    for (const DimensionArgument& dimension : kDimensions) {
      const std::string& argument = request.*(dimension.argument);
      const std::string_view code = dimension.dimension == Dimension::kCurrency
                                        ? support::TrimBlanks(argument)
                                        : support::FirstToken(argument);
      if (code.empty()) continue;
      const Codes& table = chart.CodeTable(dimension.dimension);
      std::vector<std::string> parts;
      if (HasOperator(code) && !table.contains(code)) {
        parts = Parts(code);
      } else {
        parts.emplace_back(code);
      }
      for (const std::string& part : parts) {
        if (table.contains(part) || chart.OnLines(dimension.dimension, year).contains(part)) {
          continue;
        }
        find(dimension.field, part,
             fmt::format("{} {} is {}on no line of {}: the figure is 0", dimension.name, part,
                         dimension.dimension == Dimension::kCurrency ? "" : "in no code table and ",
                         year));
      }
    }
  }
  return findings;
}

}  // namespace tallyweave::engine
