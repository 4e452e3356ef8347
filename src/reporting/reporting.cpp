// Error reporting and single-value queries (see reporting.h).
#include "reporting/reporting.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

#include "data/connection.h"
#include "support/convert.h"
#include "support/errors.h"
#include "support/text.h"
#include "tallyweave/hooks.h"

namespace tallyweave::support {
namespace {

constexpr const char* kCrLf = "\r\n";

// The calling thread's warning capture (see WarningCapture); none by default.
thread_local std::vector<std::string>* t_warning_sink = nullptr;
thread_local bool t_warning_also_show = false;

CaughtError NotOpenError() {
  return CaughtError(error_number::kObjectClosed, "tallyweave", "对象关闭时，不允许操作。");
}

// The own message of GetOneValueFromDB for a failure of its first stage.
std::string OneValueFromDBMessage(const CaughtError& err) {
  if (err.Number == error_number::kCannotOpen) {
    return "取值错误：" + std::to_string(err.Number) + " 不能打开数据库！";
  }
  return "错误：" + std::to_string(err.Number) + kCrLf + err.Description;
}

void ShowOneValueFromDBFailure(const std::exception& err) {
  try {
    ShowMessage(OneValueFromDBMessage(ToCaughtError(err)));
  } catch (...) {
  }
}

// The value of a single-value read: the first field of the first row as text, "0" in place of
// a non-numeric value when asked for a number.
std::string FirstValue(data::Recordset& rs, bool isForceToReturnNumeric) {
  std::string value;
  if (!rs.Eof()) value = ToTextOrEmpty(rs.Fields(0));
  if (isForceToReturnNumeric && !IsNumericText(value)) value = "0";
  return value;
}

}  // namespace

WarningCapture::WarningCapture(std::vector<std::string>* sink, bool also_show)
    : previous_sink_(std::exchange(t_warning_sink, sink)),
      previous_also_show_(std::exchange(t_warning_also_show, also_show)) {}

WarningCapture::~WarningCapture() {
  t_warning_sink = previous_sink_;
  t_warning_also_show = previous_also_show_;
}

// Keeps the message for a capture, and shows it through the thread's message-box hook (or on
// standard error when there is none) unless a capture keeps it alone.
void ShowMessage(const std::string& message) {
  try {
    if (t_warning_sink != nullptr) {
      t_warning_sink->push_back(message);
      if (!t_warning_also_show) return;
    }
    const PlatformHooks& hooks = ThreadHooks();
    if (hooks.message_box) {
      const auto show = hooks.message_box;  // the hook may replace the hooks while it runs
      show(message);
      return;
    }
    const std::string block = message + "\n";
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // A failure while showing the message is ignored.
  }
}

std::string WarningText(const CaughtError& myErr, const std::string& Ttl) {
  if (myErr.Number == 0) return std::string();
  if (AsciiUppered(myErr.Description) == "END") return std::string();
  std::string message = myErr.Number == error_number::kModuleNotFound
                            ? std::string("组件不存在或者Regsvr失败。")
                            : std::to_string(myErr.Number) + " " + myErr.Description;
  if (!Ttl.empty()) message += kCrLf + std::string("位置:") + Ttl;
  return message;
}

void ShowError(const CaughtError& myErr, const std::string& Ttl) {
  try {
    const std::string message = WarningText(myErr, Ttl);
    if (!message.empty()) ShowMessage(message);
  } catch (...) {
    // ShowError never fails towards its caller.
  }
}

// One recordset on the caller's connection; a failure is shown and gives no value, except that
// a value already read survives a failing close.
std::optional<std::string> GetOneValueFromConnection(const std::string& sql, data::Connection* Conn,
                                                     bool isForceToReturnNumeric) {
  std::optional<std::string> value;
  try {
    if (Conn == nullptr || !Conn->IsOpen()) throw NotOpenError();
    data::Recordset rs;
    rs.Open(sql, *Conn);
    value = FirstValue(rs, isForceToReturnNumeric);
    rs.Close();
  } catch (const std::exception& err) {
    ShowError(ToCaughtError(err), "GetOneValueFromConnection()");
  }
  return value;
}

// Stage one (open the connection, open the statement) reports each failure with its own message
// and goes on; stage two reads what there is and ignores its failures.
std::string GetOneValueFromDB(const std::string& sql, const std::string& cnString,
                              bool isForceToReturnNumeric) {
  std::string result;
  std::unique_ptr<data::Connection> cn;
  data::Recordset rs;
  try {
    cn = data::Open(cnString);
  } catch (const std::exception& err) {
    ShowOneValueFromDBFailure(err);
    result.clear();
  }
  try {
    if (cn == nullptr) throw NotOpenError();
    rs.Open(sql, *cn);
  } catch (const std::exception& err) {
    ShowOneValueFromDBFailure(err);
    result.clear();
  }
  try {
    if (rs.IsOpen() && !rs.Eof()) result = ToTextOrEmpty(rs.Fields(0));
  } catch (...) {
  }
  if (isForceToReturnNumeric && !IsNumericText(result)) result = "0";
  try {
    rs.Close();
  } catch (...) {
  }
  try {
    if (cn != nullptr) cn->Close();
  } catch (...) {
  }
  return result;
}

std::string GetTempConnectionString(const std::string& FileName) {
  try {
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + FileName +
           ";Persist Security Info=False";
  } catch (const std::exception& err) {
    ShowError(ToCaughtError(err), "GetTempConnectionString()");
  }
  return std::string();
}

// A failing event hook is ignored: the evaluation goes on.
void ProcessHostEvents() {
  try {
    const PlatformHooks& hooks = ThreadHooks();
    if (hooks.process_events) {
      const auto process = hooks.process_events;  // the host may replace the hooks meanwhile
      process();
    }
  } catch (...) {
  }
}

// The clock hook's month, or the system clock's (local time) when there is no hook or it gives
// no month from 1 to 12.
int CurrentMonth() {
  try {
    const PlatformHooks& hooks = ThreadHooks();
    if (hooks.current_month) {
      const auto month_of = hooks.current_month;
      const int month = month_of();
      if (month >= 1 && month <= 12) return month;
    }
  } catch (...) {
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 1;
  return local.tm_mon + 1;
}

}  // namespace tallyweave::support
