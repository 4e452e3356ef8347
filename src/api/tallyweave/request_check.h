// RequestFinding: what Dev::CheckRequests finds wrong with a request before any figure is asked
// for. A plain value, safe to copy and to move between threads.
#ifndef TALLYWEAVE_REQUEST_CHECK_H_
#define TALLYWEAVE_REQUEST_CHECK_H_

#include <cstddef>
#include <string>

namespace tallyweave {

// One fault of one request: a code (or one part of a composite code) that matches nothing in the
// books, a figure type or parameter out of its range, or a year whose tables are missing. Such a
// request gives 0, mostly without a warning, which is why it is worth finding.
struct RequestFinding {
  size_t request = 0;   // the index of the request in the list checked
  std::string field;    // the parameter: "Sid", "Project", "Department", "Goods", "Company",
                        // "ForeignCur", "rdt", "M1", "M2", "YY" (a year below 0 or without
                        // tables) or "Dx1" (with "M1": a period without a day)
  std::string code;     // the code or value found wrong, as the request has it
  std::string message;  // a sentence that says what is wrong ("subject 9999 is not in ..."); for
                        // a month or period, the very text the figure warns with
};

}  // namespace tallyweave

#endif  // TALLYWEAVE_REQUEST_CHECK_H_
