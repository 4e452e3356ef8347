// How a period of months is named where a report shows one column group per period: the trial
// balance's columns per month or quarter, and a template's header of periods (=期间(1-12, 月)).
#ifndef TALLYWEAVE_TEMPLATE_PERIODS_H_
#define TALLYWEAVE_TEMPLATE_PERIODS_H_

#include <cstdint>
#include <string>

namespace tallyweave::templates {

// "3月" for one month, "二季度" for a whole calendar quarter (months 4 to 6), "1-12月" for any
// other run of months.
std::string PeriodLabel(int16_t M1, int16_t M2);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_PERIODS_H_
