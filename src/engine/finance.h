// The operations of the finance object: reading the list of cash subjects that the cash inflow
// and outflow figures use, and the sub-subject count.
//
// The list itself is data of the application context (clsFinance in context/finance.h); reading
// it is accounting work, so it lives here. Both operations open a connection of their own from the
// settings' DBConnectionString and read the context year's subject table (AccountSubject),
// whatever year a request names. They take the evaluation's settings instead of reaching the
// thread's context. Used from one thread; nothing is kept between calls.
#ifndef TALLYWEAVE_ENGINE_FINANCE_H_
#define TALLYWEAVE_ENGINE_FINANCE_H_

#include <string>

#include "engine/settings.h"

namespace tallyweave::engine {

// clsFinance.GetCashSbj: the "现金科目" setting, or, when it names nothing, the subjects named
// 现金, 银行存款 and 其他货币资金 ("code name" lines, CR LF after each). Empty text after a
// warning when the read fails.
std::string GetCashSbj(const EvaluationSettings& settings);

// clsFinance.isSubjectHaveChild: whether the subject table holds two or more codes beginning with
// Sid. Lets the host process its events once first. A failing read is reported by the
// single-value read and counts as no children.
bool isSubjectHaveChild(const EvaluationSettings& settings, const std::string& Sid);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_FINANCE_H_
