// clsFinance: the finance object of an application context, which keeps the list of cash
// subjects that the cash inflow and outflow figures use.
//
// This is the data half of the finance object: the list and the switch for net cash-flow
// figures. Reading the list from the accounting database (GetCashSbj) and the sub-subject count
// (isSubjectHaveChild) are accounting work and live in the engine (engine/finance.h), which
// reaches this object through the evaluation's settings; the context empties the list through
// MyAppClone::ClearCashSubjects. The list is filled the first time a cash-flow figure needs it
// while it is empty, and kept for the life of the context.
//
// Owned by MyAppClone (shared, so that an evaluation holding it survives the context's release);
// used from the context's thread only, without a lock.
#ifndef TALLYWEAVE_CONTEXT_FINANCE_H_
#define TALLYWEAVE_CONTEXT_FINANCE_H_

#include <string>

namespace tallyweave {

class clsFinance {
 public:
  // The cash-subject list: lines separated by CR LF, each a code optionally followed by a blank
  // and a name. Empty until first read.
  std::string gstrChashFluxSbjs;
  // True makes cash-flow figures net; nothing in the library sets it.
  bool isChashFluxAfterCalc = false;
};

}  // namespace tallyweave

#endif  // TALLYWEAVE_CONTEXT_FINANCE_H_
