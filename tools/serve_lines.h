// GET /api/lines: the voucher lines behind one figure, as JSON or as CSV written as it is read.
#ifndef TALLYWEAVE_TOOLS_SERVE_LINES_H_
#define TALLYWEAVE_TOOLS_SERVE_LINES_H_

#include <functional>
#include <string>

#include "serve_http.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "template/group.h"

namespace tallyweave::tool {

// Answers the lines of `request`'s figure on `res`: JSON, or CSV with `csv`, streamed as the
// books' cursor gives them. A walk that fails ends the answer so that it cannot pass for a whole
// one (see the definition); `log` gets the reason.
void ServeLines(Dev& dev, Connection& connection, const ReportRequest& request, bool csv,
                http::Response& res, std::function<void(const std::string&)> log);

// The same across the books of `books` on `group` (every book when empty), each line with its
// book's name: JSON as `lines --format json` writes each, CSV with the column "book" first.
void ServeGroupLines(templates::Group& group, const ReportRequest& request,
                     const std::string& books, bool csv, http::Response& res,
                     std::function<void(const std::string&)> log);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_SERVE_LINES_H_
