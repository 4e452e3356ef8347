// EvaluationSettings: what an evaluation takes from the application context, as one value.
//
// The request flow reads the calling thread's context into this value at the points where an
// evaluation reaches the context (see engine/request_flow.cpp), and hands the value down to the
// query context, the figures and the cash flow, which never reach the context themselves. So a
// figure function can be read and run with a settings value and a connection alone, and a host
// event that releases or re-creates the context in the middle of an evaluation changes only what
// the next reading sees.
//
// A plain value, owned by the evaluation that read it; the finance object it points to is the
// context's own (shared, so it outlives a release of the context). Used on one thread.
#ifndef TALLYWEAVE_ENGINE_SETTINGS_H_
#define TALLYWEAVE_ENGINE_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "context/finance.h"

namespace tallyweave {
class MyAppClone;
}

namespace tallyweave::engine {

struct EvaluationSettings {
  // The context year: the default of YY, and the year that needs no year-table probe.
  int16_t AccountYear = 0;
  // The wildcard written after a code in a LIKE pattern.
  std::string likeAllChr;
  // The text written before and after every date; empty before Create (no dated statement is
  // written then).
  std::string DateBrackets;
  // The books' connection string, on which the cash-subject reads open their own connection.
  std::string DBConnectionString;
  // The context year's subject table as Create stored it ("D2007subject"), which the cash-subject
  // fallback and the sub-subject count read whatever year a request names.
  std::string AccountSubject;
  // The context's finance object, holding the cash-subject list; empty when the context could not
  // create one.
  std::shared_ptr<clsFinance> Finance;
};

// The settings of a context.
EvaluationSettings SettingsOf(const MyAppClone& app);

// The settings of the calling thread's context, reached afresh (a fresh context is created when
// the thread has none, as every use of the context does).
EvaluationSettings ThreadSettings();
// Its AccountYear alone, reached the same way: all that the year default and the year-table probe
// need, without copying the rest.
int16_t ThreadAccountYear();

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_SETTINGS_H_
