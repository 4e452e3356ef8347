// GET /api/lines: the voucher lines behind one figure, as JSON or as CSV written as it is read.
#ifndef TALLYWEAVE_TOOLS_SERVE_LINES_H_
#define TALLYWEAVE_TOOLS_SERVE_LINES_H_

#include <httplib.h>

#include "tallyweave/connection.h"
#include "tallyweave/dev.h"

namespace tallyweave::tool {

// Answers the lines of `request`'s figure on `res`: JSON, or CSV with `csv`.
void ServeLines(Dev& dev, Connection& connection, const ReportRequest& request, bool csv,
                httplib::Response& res);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_SERVE_LINES_H_
