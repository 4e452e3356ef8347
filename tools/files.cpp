// Temporary files beside their targets.
#include "files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace tallyweave::tool {

std::optional<std::string> CreateTemporaryBeside(const std::string& target, std::string* error) {
  const std::filesystem::path path(target);
  const std::string pattern =
      (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    if (error) *error = fmt::format("cannot create a file beside {}: {}", target, strerror(errno));
    return std::nullopt;
  }
  // mkstemp makes the file private; give it the mode of any new file instead.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  return std::string(name.data());
}

}  // namespace tallyweave::tool
