// The page that `tallyweave serve` gives at /, built into the binary from tools/serve_page/: its
// HTML, its script and its style sheet, each served from the same origin (the page's content
// security policy allows nothing else).
#ifndef TALLYWEAVE_TOOLS_SERVE_PAGE_H_
#define TALLYWEAVE_TOOLS_SERVE_PAGE_H_

#include <string_view>

namespace tallyweave::tool {

extern const std::string_view kPageHtml;
extern const std::string_view kPageScript;
extern const std::string_view kPageStyle;

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_SERVE_PAGE_H_
