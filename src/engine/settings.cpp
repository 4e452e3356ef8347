// The settings an evaluation takes from the application context (see settings.h).
#include "engine/settings.h"

#include <memory>

#include "context/app_context.h"

namespace tallyweave::engine {

EvaluationSettings SettingsOf(const MyAppClone& app) {
  EvaluationSettings settings;
  settings.AccountYear = app.AccountYear();
  settings.likeAllChr = app.likeAllChr();
  settings.DateBrackets = app.DateBrackets();
  settings.DBConnectionString = app.DBConnectionString();
  settings.AccountSubject = app.AccountSubject();
  settings.Finance = app.Finance();
  return settings;
}

// These two are the only places where the engine reaches the thread's context.
EvaluationSettings ThreadSettings() { return SettingsOf(*modReportDataInterface::App()); }

int16_t ThreadAccountYear() { return modReportDataInterface::App()->AccountYear(); }

}  // namespace tallyweave::engine
