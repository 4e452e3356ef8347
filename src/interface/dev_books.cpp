// What the books say of themselves (see tallyweave/dev.h): a setting (Dev::GetBooksSetting) and
// the chart of a year (Dev::GetChart), each one statement.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "data/connection.h"
#include "engine/settings.h"
#include "engine/statement_writer.h"
#include "engine/trial_balance.h"
#include "support/convert.h"
#include "support/errors.h"
#include "tallyweave/dev.h"

namespace tallyweave {

// A books without the settings table have no setting: that is an answer, not a failure.
std::optional<std::string> Dev::GetBooksSetting(Connection& connection, const std::string& name,
                                                CaughtError* error) {
  // Cleared first because an absent setting also comes back as nullopt: the error left here is
  // what tells a reported failure from that answer.
  if (error != nullptr) *error = CaughtError();
  try {
    data::Recordset rs;
    rs.Open(engine::StatementWriter::Setting(name), data::ConnectionAccess::Driver(connection));
    std::optional<std::string> value;
    // No row leaves the value unset, while a row found always gives a text, even an empty one, so
    // the caller can tell the two apart.
    if (!rs.Eof()) value = support::ToTextOrEmpty(rs.Fields(0));
    rs.Close();
    return value;
  } catch (const CaughtError& err) {
    // The missing table leaves the error clear, so the caller sees the same result as for a table
    // without this row.
    if (err.Number != error_number::kNoSuchObject && error != nullptr) *error = err;
  } catch (const std::exception& err) {
    if (error != nullptr) *error = support::ToCaughtError(err);
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::vector<ChartEntry>> Dev::GetChart(Connection& connection, int16_t YY,
                                                     CaughtError* error) {
  if (error != nullptr) *error = CaughtError();
  try {
    // A YY of 0 takes the account year of the calling thread's context.
    const int year = YY != 0 ? YY : engine::ThreadAccountYear();
    const std::vector<engine::ChartSubject> chart =
        engine::ReadChart(data::ConnectionAccess::Driver(connection), year);
    std::vector<ChartEntry> entries;
    entries.reserve(chart.size());
    for (const engine::ChartSubject& subject : chart) {
      ChartEntry entry;
      entry.code = subject.code;
      entry.name = subject.name;
      entry.side = subject.side;
      entry.level = subject.level;
      // The engine gives the parent as an index into its own list, negative for none; the host
      // gets a code instead. With parent 2 the entry takes chart[2].code; with -1 its parent stays
      // as constructed. Reading from chart, not entries, works even when the parent comes later.
      if (subject.parent >= 0) entry.parent = chart[static_cast<size_t>(subject.parent)].code;
      entry.has_children = subject.has_children;
      entries.push_back(std::move(entry));
    }
    // A year without subjects gives an empty list, not nullopt.
    return entries;
  } catch (const std::exception& err) {
    if (error != nullptr) *error = support::ToCaughtError(err);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace tallyweave
