// clsFinance: the finance object of an application context, which keeps the list of cash
// subjects that the cash inflow and outflow figures use.
//
// The list is read from the accounting database (the "现金科目" setting, or the subjects named
// 现金, 银行存款 and 其他货币资金) the first time a cash-flow figure needs it while it is empty,
// and kept for the life of the context. Owned by MyAppClone; used from its thread only.
#ifndef TALLYWEAVE_ENGINE_FINANCE_H_
#define TALLYWEAVE_ENGINE_FINANCE_H_

#include <string>

namespace tallyweave {

class MyAppClone;

class clsFinance {
 public:
  // The cash-subject list: lines separated by CR LF, each a code optionally followed by a blank
  // and a name. Empty until first read.
  std::string gstrChashFluxSbjs;
  // True makes cash-flow figures net; nothing in the library sets it.
  bool isChashFluxAfterCalc = false;

  // Reads the cash-subject list on a connection of its own from the context's
  // DBConnectionString; empty text (after a warning) when the read fails.
  std::string GetCashSbj(const MyAppClone& app) const;
  // Whether the context year's subject table holds two or more codes beginning with Sid.
  bool isSubjectHaveChild(const MyAppClone& app, const std::string& Sid) const;
};

}  // namespace tallyweave

#endif  // TALLYWEAVE_ENGINE_FINANCE_H_
