// A header of periods: a template's column written once and filled once per period.
//
//   =期间(1-12, 月)    a column per month, January to December
//   =期间(1-12, 季)    a column per calendar quarter
//   =期间(4-9, 月)     a column per month, April to September
//   =期间(1-3)         one column for months 1 to 3
//
// The header cell stands above the column's formulas. Filled, it repeats its column into the
// columns to its right, once per period, each titled with its period ("1月", "二季度", "4-9月"):
// every formula cell below it (a figure call, arithmetic, a check formula, in a workbook also a
// formula of the spreadsheet's) is copied into each period's column as a spreadsheet fills a
// formula to the right (a relative reference moves with its column, a "$" one stays), and the
// figure calls of each copy take that period's months, M1 and M2, where they name none (a call
// that names M1, such as 累计's 本年累计 with M1=1, keeps it and takes the period's M2). Texts
// and numbers below the header stay in the header's own column. The columns it repeats into
// must hold nothing in the rows it fills. All periods' figures are asked for in the fill's one
// whole-report call.
#ifndef TALLYWEAVE_TEMPLATE_PERIOD_HEADER_H_
#define TALLYWEAVE_TEMPLATE_PERIOD_HEADER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/trial_balance.h"
#include "template/template_formulas.h"

namespace tallyweave::templates {

// Whether a cell's text is a header of periods: "=期间(" (blanks allowed around the name).
bool IsPeriodHeader(std::string_view text);

// The periods of a header, in order; nothing, with `*error` ending with the character position
// of the fault, for a header that names none (months outside 1 to 12, the first after the last,
// a unit other than 月 or 季).
std::optional<std::vector<TrialBalancePeriod>> ParsePeriodHeader(std::string_view text,
                                                                 std::string* error);

// What makes a figure call of a period's column take the period's months where it names none.
CallAdjust PeriodMonths(const TrialBalancePeriod& period);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_PERIOD_HEADER_H_
