// The lines behind a figure, over HTTP.
#include "serve_lines.h"

#include <nlohmann/json.hpp>

namespace tallyweave::tool {

// The lines of a figure are not read by this build yet: the answer says so (501), and the page
// shows it in its lines panel.
void ServeLines(Dev&, Connection&, const ReportRequest&, bool, httplib::Response& res) {
  res.status = 501;
  res.set_content(nlohmann::json{{"error", "the lines of a figure are not served yet"}}.dump() + "\n",
                  "application/json; charset=utf-8");
}

}  // namespace tallyweave::tool
