// Settings read from the process environment.
#include "support/settings.h"

#include <cstdlib>

namespace tallyweave::support {
namespace {

// The value of an environment variable; empty when it is unset.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

// The password comes only from the environment so that no copy of it lives in the library.
std::string AccessDBPasswordSetting() { return Environment("TALLYWEAVE_ACCESS_DB_PASSWORD"); }

// The code page that byte lengths are measured in; GBK unless the environment names another.
std::string CodePageSetting() {
  std::string page = Environment("TALLYWEAVE_CODE_PAGE");
  return page.empty() ? std::string("GBK") : page;
}

}  // namespace tallyweave::support
