// The operations of the finance object.
#include "engine/finance.h"

#include <exception>
#include <memory>
#include <string>

#include "data/connection.h"
#include "engine/schema.h"
#include "engine/statement_writer.h"
#include "reporting/reporting.h"
#include "support/convert.h"
#include "support/errors.h"
#include "support/text.h"

namespace tallyweave::engine {

namespace {

// Whether a cash-subject setting names nothing: empty once its line breaks are taken out and
// its blanks trimmed.
bool NamesNothing(const std::string& list) {
  std::string joined;
  for (size_t at = 0; at < list.size();) {
    if (list.compare(at, 2, "\r\n") == 0) {
      at += 2;
    } else {
      joined += list[at++];
    }
  }
  return support::TrimBlanks(joined).empty();
}

std::string ReadCashSubjects(const EvaluationSettings& settings) {
  const StatementWriter writer(settings);
  const std::unique_ptr<data::Connection> cn = data::Open(settings.DBConnectionString);
  std::string list;
  {
    data::Recordset rs;
    rs.Open(writer.CashSubjectSetting(), *cn);
    if (!rs.Eof()) list = support::ToTextOrEmpty(rs.Fields(0));
    rs.Close();
  }
  if (NamesNothing(list)) {
    data::Recordset rs;
    rs.Open(writer.CashSubjectsByName(settings.AccountSubject), *cn);
    while (!rs.Eof()) {
      list += support::ToTextOrEmpty(rs.Fields(schema::kSubjectCode)) + " " +
              support::ToTextOrEmpty(rs.Fields(schema::kSubjectName)) + "\r\n";
      rs.MoveNext();
    }
    rs.Close();
  }
  cn->Close();
  return list;
}

}  // namespace

// Reads the cash subjects from the setting, or by their names when the setting names none, on a
// connection of its own that is closed on every path. A failure is shown and gives empty text.
std::string GetCashSbj(const EvaluationSettings& settings) {
  try {
    return ReadCashSubjects(settings);
  } catch (const CaughtError& err) {
    support::ShowError(err, "GetCashSbj()");
  } catch (const std::exception& err) {
    support::ShowError(support::ToCaughtError(err), "GetCashSbj()");
  }
  return std::string();
}

// Tells whether the subject table holds the subject and at least one code under it.
bool isSubjectHaveChild(const EvaluationSettings& settings, const std::string& Sid) {
  support::ProcessHostEvents();
  try {
    const std::string sql =
        StatementWriter(settings).SubjectChildCount(settings.AccountSubject, Sid);
    const std::string count = support::GetOneValueFromDB(sql, settings.DBConnectionString, false);
    const auto number = support::ParseNumericText(count);
    return number.has_value() && *number >= 2;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tallyweave::engine
