// Checking requests against the books before their figures are asked for: the codes of every
// request (each part of a composite code) against the year's chart of accounts and the code
// tables, the figure types and parameters against their ranges, and each year against its
// tables. A request that fails a check gives 0, mostly without a warning.
//
// The books are read in bulk: each year's subject codes once, each code table once and each
// dimension's codes on the year's lines once, however many requests name them. Every statement
// runs on the caller's connection and thread; nothing is kept after the call.
#ifndef TALLYWEAVE_ENGINE_CHECK_H_
#define TALLYWEAVE_ENGINE_CHECK_H_

#include <cstdint>
#include <vector>

#include "tallyweave/dev.h"
#include "tallyweave/request_check.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

// The findings of `requests` (their dCN is not read), in request order. A year of 0 is
// `AccountYear`. Throws on a failing read other than a missing year table.
std::vector<RequestFinding> CheckRequests(data::Connection& cn,
                                          const std::vector<ReportRequest>& requests,
                                          int16_t AccountYear);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_CHECK_H_
