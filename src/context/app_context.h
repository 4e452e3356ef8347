// MyAppClone: the application context of one thread, and modReportDataInterface, the module that
// holds it.
//
// The context keeps the settings that Dev::Create writes and the evaluation reads (year, the
// year's table names, connection strings, LIKE wildcard, date delimiter), the finance object with
// its cash-subject list, and the library's small shared services. Properties that nothing in the
// library reads are kept as stored values so that the context is complete.
//
// Ownership: modReportDataInterface holds one shared reference per thread; every operation that
// works with the context holds its own reference until it returns, so releasing the context in
// the middle of an evaluation (a Dev destroyed from a host event) never frees it under that
// evaluation. The context is never shared between threads and needs no lock.
#ifndef TALLYWEAVE_CONTEXT_APP_CONTEXT_H_
#define TALLYWEAVE_CONTEXT_APP_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "context/finance.h"
#include "tallyweave/caught_error.h"
#include "tallyweave/date.h"
#include "tallyweave/money.h"
#include "tallyweave/variant.h"

namespace tallyweave {

namespace data {
class Connection;
}

// A stored property: a read returns the value, a write (vData, by value) stores it.
#define TW_PROPERTY(Type, Name)                         \
 public:                                                \
  const Type& Name() const { return Name##_; }          \
  void Name(Type vData) { Name##_ = std::move(vData); } \
                                                        \
 private:                                               \
  Type Name##_{};

class MyAppClone {
 public:
  MyAppClone();
  ~MyAppClone();
  MyAppClone(const MyAppClone&) = delete;
  MyAppClone& operator=(const MyAppClone&) = delete;

  // The configured database password (read only; see Dev::AccessDBPassword).
  std::string AccessDBPassword() const;

  TW_PROPERTY(std::string, SysConnectionString)
  TW_PROPERTY(std::string, DatabaseType)
  TW_PROPERTY(std::string, LikeOneChr)
  TW_PROPERTY(std::string, likeAllChr)
  TW_PROPERTY(std::string, DBConnectionString)
  TW_PROPERTY(std::string, AccountName)
  TW_PROPERTY(int16_t, AccountYear)
  TW_PROPERTY(std::string, AccountSubject)
  TW_PROPERTY(std::string, AccountCredence)
  TW_PROPERTY(std::string, AccountCredenceItem)
  TW_PROPERTY(std::string, AccountBalance)
  TW_PROPERTY(std::string, DateBrackets)
  TW_PROPERTY(std::string, TempConnectionString)
  TW_PROPERTY(bool, IsShowPrintDlg)
  TW_PROPERTY(int32_t, MaxReportRow)
  TW_PROPERTY(int32_t, MaxReportCol)
  TW_PROPERTY(std::string, Companyid)
  TW_PROPERTY(std::string, zAdsText)
  TW_PROPERTY(std::string, AccountCredenceItemRela)
  TW_PROPERTY(std::string, AccountBalanceMix)
  TW_PROPERTY(std::string, AppPath)
  TW_PROPERTY(std::string, Path_Config)
  TW_PROPERTY(std::string, AppVersion)
  TW_PROPERTY(std::string, Path_Data)

 public:
  // The finance object; empty only when creating it failed.
  const std::shared_ptr<clsFinance>& Finance() const { return Finance_; }
  void Finance(std::shared_ptr<clsFinance> object) { Finance_ = std::move(object); }
  // Empties the finance object's cash-subject list, so that the next cash-flow figure reads it
  // again (Dev::Create does when the books or the year change). Nothing without a finance object.
  void ClearCashSubjects();

  // Rewrites `mydate` as "yyyy-mm-dd" when it reads as a date, and returns it between the
  // context's DateBrackets.
  std::string FormatDateWithBrackets(std::string& mydate) const;
  std::string GetTempConnectionString(const std::string& FileName) const;
  [[nodiscard]] std::optional<std::string> GetOneValueFromConnection(
      const std::string& sql, data::Connection* Conn, bool isForceToReturnNumeric = false) const;
  std::string GetOneValueFromDB(const std::string& sql, const std::string& cnString,
                                bool isForceToReturnNumeric = false) const;
  void ShowError(const CaughtError& myErr, const std::string& Ttl = "") const;
  // Raises an error and absorbs it at once: the call has no effect its caller can observe, so it
  // does nothing. Kept because it is one of the context's services.
  void RaiseError(int32_t n, const std::string& src, const std::string& sWhy) const;
  std::string FormatNum(std::string& Num, int32_t Digi = 2) const;
  double ForceVarToNumeric(const Variant& v) const;
  int32_t LenByChar(const std::string& SS) const;
  Date GoToSunday(Date keyDate) const;
  // Piece `WitchOne` (from 0) of SplitString cut at every Delimiter, trimmed of blanks; empty
  // text for any piece that does not exist.
  std::string GetSplitValue(const std::string& SplitString, int16_t WitchOne = 0,
                            const std::string& Delimiter = " ") const;
  double Round45(const Variant& Numer, int32_t DigitsNum) const;
  std::string FormatNumber(Money& Num) const;
  std::string GetLastDateOfMonth(int16_t mYear, int16_t mMonth) const;

 private:
  std::shared_ptr<clsFinance> Finance_;
};

#undef TW_PROPERTY

// The module that holds each thread's context.
namespace modReportDataInterface {
// The calling thread's context, created fresh when there is none. The caller holds the returned
// reference for as long as it works with the context.
std::shared_ptr<MyAppClone> App();
// Empties the calling thread's reference; the context goes when its last holder lets go.
void Release();
}  // namespace modReportDataInterface

}  // namespace tallyweave

#endif  // TALLYWEAVE_CONTEXT_APP_CONTEXT_H_
