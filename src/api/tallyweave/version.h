// The library's version, the one the C interface's tw_version gives and the command, the server
// and the Python package show.
#ifndef TALLYWEAVE_VERSION_H_
#define TALLYWEAVE_VERSION_H_

#include <string_view>

namespace tallyweave {

// "major.minor.patch", a static text; safe from any thread.
std::string_view Version();

}  // namespace tallyweave

#endif  // TALLYWEAVE_VERSION_H_
