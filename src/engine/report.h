// The whole-report evaluation behind Dev::GetReport: many requests in, one answer each out.
//
// This is the one seam between the whole-report call and the way its figures are computed. The
// caller (Dev::GetReport) holds a snapshot of the books on the connection for the whole call and
// turns anything thrown into failed answers; what happens inside may change (each request on its
// own, or requests grouped by what their statements share), but every inside gives exactly the
// answers that evaluating each request alone with GetReportData on the same snapshot gives:
// the same figure, the same Sid, YY, M1 and M2 written back, the same warnings in the same order.
#ifndef TALLYWEAVE_ENGINE_REPORT_H_
#define TALLYWEAVE_ENGINE_REPORT_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "tallyweave/dev.h"

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

class StatementPool;

// One answer per request (see tallyweave/dev.h).
using ReportAnswer = ::tallyweave::ReportAnswer;

// Called after each request with the count done and the total.
using ReportProgress = std::function<void(size_t done, size_t total)>;

// Evaluates every request on `connection` with the calling thread's application context, in
// request order; the requests' own dCN is not read and `requests` is not written. The warnings
// of each request are kept in its answer and not shown; a warning shown by host code that the
// event hook runs (a GetReportData of its own) goes through the message box as usual. The host's
// events are processed at least once per request. Throws only what it cannot answer (out of
// memory); the caller ends that.
// With a pool (engine/statement_pool.h), the statements over the lines and vouchers may run on
// its connections at once.
std::vector<ReportAnswer> EvaluateReport(data::Connection& connection,
                                         const std::vector<ReportRequest>& requests,
                                         const ReportProgress& progress,
                                         StatementPool* pool = nullptr);

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_REPORT_H_
