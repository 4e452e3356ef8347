// GET /api/lines: the voucher lines behind one figure, as JSON or CSV written as it is read, a
// page of them (filtered, in an order, with a running balance), or an xlsx workbook of them all.
#ifndef TALLYWEAVE_TOOLS_SERVE_LINES_H_
#define TALLYWEAVE_TOOLS_SERVE_LINES_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "serve_http.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "template/group.h"

namespace tallyweave::tool {

// One page of a figure's lines: the lines that the filter finds, in `order` (by voucher date, or
// by the size of the amount whatever its sign), from `offset` on, at most `limit` of them. The
// running balance is the total of the lines found up to each one in voucher-date order, so the last
// line's in date order is the figure where nothing is filtered out.
struct LinesPage {
  enum class Order { kDate, kDateDescending, kAmount, kAmountDescending };
  size_t offset = 0;
  size_t limit = 200;
  std::string filter;  // found in the 摘要, the voucher number or the company, letter case aside
  Order order = Order::kDate;

  // The most lines a page holds, and the furthest a page in any order but date order may reach
  // (offset and limit): those orders keep the lines up to the page's end while they walk.
  static constexpr size_t kMaxLimit = 1000;
  static constexpr size_t kMaxSortedReach = 20000;
};

enum class LinesForm { kJson, kCsv, kXlsx };

// The page asked for by the query's offset, limit, q and sort (date, -date, amount, -amount);
// nothing when none of them is given; nothing with `*error` set when one is wrong.
std::optional<LinesPage> ParseLinesPage(const http::Params& params, std::string* error);

// Answers the lines of `request`'s figure on `res`: the whole set as JSON or CSV streamed as the
// books' cursor gives them, or as an xlsx workbook; or, with `page`, that page as JSON. A walk
// that fails ends the answer so that it cannot pass for a whole one (see the definition); `log`
// gets the reason.
void ServeLines(Dev& dev, Connection& connection, const ReportRequest& request, LinesForm form,
                const std::optional<LinesPage>& page, http::Response& res,
                std::function<void(const std::string&)> log);

// The same across the books of `books` on `group` (every book when empty), each line with its
// book's name: JSON as `lines --format json` writes each, CSV and xlsx with the column "book"
// first, a page as for one book.
void ServeGroupLines(templates::Group& group, const ReportRequest& request,
                     const std::string& books, LinesForm form, const std::optional<LinesPage>& page,
                     http::Response& res, std::function<void(const std::string&)> log);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_SERVE_LINES_H_
