// Temporary files next to their target, for writing a file whole or not at all.
#ifndef TALLYWEAVE_TOOLS_FILES_H_
#define TALLYWEAVE_TOOLS_FILES_H_

#include <optional>
#include <string>

namespace tallyweave::tool {

// Creates a new, empty file in the folder of `target` under a name no other file has
// (".NAME.XXXXXX"), so that nothing already there, a link included, is written through. Its mode
// is what a new file gets under the process's umask. Nothing, with the reason in `*error`, when
// it cannot be created.
std::optional<std::string> CreateTemporaryBeside(const std::string& target, std::string* error);

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_FILES_H_
