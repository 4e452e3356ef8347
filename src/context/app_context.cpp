// MyAppClone and modReportDataInterface (see app_context.h).
#include "context/app_context.h"

#include <vector>

#include "reporting/reporting.h"
#include "support/numbers.h"
#include "support/settings.h"
#include "support/text.h"

namespace tallyweave {

// Every stored value starts empty; the finance object is created, and a failure to create it
// leaves Finance empty.
MyAppClone::MyAppClone() {
  try {
    Finance_ = std::make_shared<clsFinance>();
  } catch (...) {
    Finance_.reset();
  }
}

// Releases the finance object, and its cash-subject list with it.
MyAppClone::~MyAppClone() = default;

void MyAppClone::ClearCashSubjects() {
  if (Finance_ != nullptr) Finance_->gstrChashFluxSbjs.clear();
}

std::string MyAppClone::AccessDBPassword() const { return support::AccessDBPasswordSetting(); }

// The caller keeps the rewritten text.
std::string MyAppClone::FormatDateWithBrackets(std::string& mydate) const {
  return support::FormatDateWithBrackets(mydate, DateBrackets_);
}

std::string MyAppClone::GetTempConnectionString(const std::string& FileName) const {
  return support::GetTempConnectionString(FileName);
}

std::optional<std::string> MyAppClone::GetOneValueFromConnection(
    const std::string& sql, data::Connection* Conn, bool isForceToReturnNumeric) const {
  return support::GetOneValueFromConnection(sql, Conn, isForceToReturnNumeric);
}

std::string MyAppClone::GetOneValueFromDB(const std::string& sql, const std::string& cnString,
                                          bool isForceToReturnNumeric) const {
  return support::GetOneValueFromDB(sql, cnString, isForceToReturnNumeric);
}

void MyAppClone::ShowError(const CaughtError& myErr, const std::string& Ttl) const {
  support::ShowError(myErr, Ttl);
}

// The raised error would end inside this routine, under its own rule of ignoring errors, so
// there is nothing to do.
void MyAppClone::RaiseError(int32_t, const std::string&, const std::string&) const {}

std::string MyAppClone::FormatNum(std::string& Num, int32_t Digi) const {
  return support::FormatNum(Num, Digi);
}

double MyAppClone::ForceVarToNumeric(const Variant& v) const {
  return support::ForceVarToNumeric(v);
}

int32_t MyAppClone::LenByChar(const std::string& SS) const { return support::LenByChar(SS); }

Date MyAppClone::GoToSunday(Date keyDate) const { return support::GoToSunday(keyDate); }

// Splits like the host's text functions do: the delimiter is appended first, so a non-empty
// delimiter always gives a last, empty piece.
std::string MyAppClone::GetSplitValue(const std::string& SplitString, int16_t WitchOne,
                                      const std::string& Delimiter) const {
  try {
    if (WitchOne < 0) return std::string();
    const std::string text = SplitString + Delimiter;
    std::vector<std::string_view> pieces;
    if (Delimiter.empty()) {
      if (!text.empty()) pieces.push_back(text);
    } else {
      const std::string_view view(text);
      size_t start = 0;
      for (;;) {
        const size_t at = view.find(Delimiter, start);
        if (at == std::string_view::npos) {
          pieces.push_back(view.substr(start));
          break;
        }
        pieces.push_back(view.substr(start, at - start));
        start = at + Delimiter.size();
      }
    }
    if (static_cast<size_t>(WitchOne) >= pieces.size()) return std::string();
    return std::string(support::TrimBlanks(pieces[static_cast<size_t>(WitchOne)]));
  } catch (...) {
    return std::string();
  }
}

double MyAppClone::Round45(const Variant& Numer, int32_t DigitsNum) const {
  return support::Round45(Numer, DigitsNum);
}

std::string MyAppClone::FormatNumber(Money& Num) const { return support::FormatNumber(Num); }

std::string MyAppClone::GetLastDateOfMonth(int16_t mYear, int16_t mMonth) const {
  return support::GetLastDateOfMonth(mYear, mMonth);
}

namespace modReportDataInterface {
namespace {
thread_local std::shared_ptr<MyAppClone> thread_app;
}  // namespace

std::shared_ptr<MyAppClone> App() {
  if (thread_app == nullptr) thread_app = std::make_shared<MyAppClone>();
  return thread_app;
}

// The reference is emptied before the context goes, so that anything the context's destruction
// runs already finds the thread without one.
void Release() {
  std::shared_ptr<MyAppClone> released;
  released.swap(thread_app);
}

}  // namespace modReportDataInterface

}  // namespace tallyweave
