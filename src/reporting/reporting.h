// Error reporting and single-value queries: how a caught error becomes the user's warning, and
// how one value is read with one statement.
//
// The warning is shown through the calling thread's message-box hook (tallyweave/hooks.h). None
// of these routines lets an error reach its caller.
#ifndef TALLYWEAVE_REPORTING_REPORTING_H_
#define TALLYWEAVE_REPORTING_REPORTING_H_

#include <optional>
#include <string>
#include <vector>

#include "tallyweave/caught_error.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::support {

// Shows a message as a modal warning and returns once it has been dismissed; a failing hook is
// ignored. While a WarningCapture with a sink is alive on the thread, the message is kept there
// instead (and also shown when the capture says so).
void ShowMessage(const std::string& message);

// Keeps the warnings of the calling thread for the caller while the object lives: every message
// that ShowMessage is given is appended to `*sink`, and goes on to the message-box hook only when
// `also_show` is set. A null sink shows every message through the hook again, for a call that is
// nested inside a captured one (a host's event callback that asks for a figure of its own).
// Captures nest; the destructor restores the one before. Per thread, like the hooks.
class WarningCapture {
 public:
  explicit WarningCapture(std::vector<std::string>* sink, bool also_show = false);
  ~WarningCapture();
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

 private:
  std::vector<std::string>* previous_sink_;
  bool previous_also_show_;
};

// The warning text of a caught error: the number (signed decimal) and description, or the text
// for a missing component, then CR LF, "位置:" and the location when there is one. Empty when
// the error is not shown at all (number 0, or description "END" in any letter case).
std::string WarningText(const CaughtError& myErr, const std::string& Ttl = "");

// Shows the warning of a caught error with a location text (nothing for the errors above).
void ShowError(const CaughtError& myErr, const std::string& Ttl = "");

// The first field of the first row of `sql` on an open connection, as text (no row or null:
// empty). With isForceToReturnNumeric a non-numeric value becomes "0". A failure is shown with
// the location "GetOneValueFromConnection()" and gives no value.
[[nodiscard]] std::optional<std::string> GetOneValueFromConnection(
    const std::string& sql, data::Connection* Conn, bool isForceToReturnNumeric = false);

// The same on a connection of its own, opened from `cnString` and closed again. A failure to
// open the connection or the statement shows its own message and the next step still runs.
std::string GetOneValueFromDB(const std::string& sql, const std::string& cnString,
                              bool isForceToReturnNumeric = false);

// "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + FileName + ";Persist Security Info=False".
std::string GetTempConnectionString(const std::string& FileName);

// One turn of the host's event processing, and the current month (1 to 12) of the clock hook.
void ProcessHostEvents();
int CurrentMonth();

}  // namespace tallyweave::support

#endif  // TALLYWEAVE_REPORTING_REPORTING_H_
