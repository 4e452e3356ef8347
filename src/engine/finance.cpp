// clsFinance: the cash-subject list of an application context.
#include "engine/finance.h"

#include <exception>
#include <memory>
#include <string>

#include "context/app_context.h"
#include "data/connection.h"
#include "data/schema.h"
#include "engine/errors.h"
#include "engine/query_context.h"
#include "support/convert.h"
#include "support/reporting.h"
#include "support/text.h"

namespace tallyweave {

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

std::string ReadCashSubjects(const MyAppClone& app) {
  const std::unique_ptr<data::Connection> cn = data::Open(app.DBConnectionString());
  std::string list;
  {
    data::Recordset rs;
    rs.Open(std::string("select [value] from sys_setting where [var]='") +
                schema::kCashSubjectsSetting + "'",
            *cn);
    if (!rs.Eof()) list = support::ToTextOrEmpty(rs.Fields(0));
    rs.Close();
  }
  if (NamesNothing(list)) {
    data::Recordset rs;
    rs.Open(std::string("select ") + schema::kSubjectCode + "," + schema::kSubjectName + " from " +
                app.AccountSubject() + " where " + schema::kSubjectName + "='" + schema::kCashName +
                "' or " + schema::kSubjectName + "='" + schema::kBankName + "' or " +
                schema::kSubjectName + "='" + schema::kOtherFundsName + "' order by " +
                schema::kSubjectCode,
            *cn);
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
std::string clsFinance::GetCashSbj(const MyAppClone& app) const {
  try {
    return ReadCashSubjects(app);
  } catch (const CaughtError& err) {
    support::ShowError(err, "GetCashSbj()");
  } catch (const std::exception& err) {
    support::ShowError(engine::FromException(err), "GetCashSbj()");
  }
  return std::string();
}

// Tells whether the context year's subject table holds the subject and at least one code under
// it. Failures are reported by the single-value read and count as no children.
bool clsFinance::isSubjectHaveChild(const MyAppClone& app, const std::string& Sid) const {
  support::ProcessHostEvents();
  try {
    const std::string sql = "select count(*) from " + app.AccountSubject() + " where " +
                            schema::kSubjectCode + " like " +
                            engine::Quoted(Sid + app.likeAllChr());
    const std::string count = support::GetOneValueFromDB(sql, app.DBConnectionString(), false);
    const auto number = support::ParseNumericText(count);
    return number.has_value() && *number >= 2;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tallyweave
