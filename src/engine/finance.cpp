// clsFinance: the cash-subject list of an application context.
#include "engine/finance.h"

#include "context/app_context.h"

namespace tallyweave {

// Placeholder until the cash-subject read lands: no cash subjects.
std::string clsFinance::GetCashSbj(const MyAppClone& /*app*/) const { return std::string(); }

// Placeholder until the subject-tree probe lands: no subject has children.
bool clsFinance::isSubjectHaveChild(const MyAppClone& /*app*/, const std::string& /*Sid*/) const {
  return false;
}

}  // namespace tallyweave
