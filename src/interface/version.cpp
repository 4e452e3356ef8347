// The library's version (see tallyweave/version.h), from the project's version in the build.
#include "tallyweave/version.h"

#include <string_view>

namespace tallyweave {

#define TW_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define TW_VERSION_TEXT(major, minor, patch) TW_VERSION_TEXT_(major, minor, patch)

std::string_view Version() {
  static constexpr const char kVersion[] =
      TW_VERSION_TEXT(TW_PROJECT_VERSION_MAJOR, TW_PROJECT_VERSION_MINOR, TW_PROJECT_VERSION_PATCH);
  return kVersion;
}

#undef TW_VERSION_TEXT
#undef TW_VERSION_TEXT_

}  // namespace tallyweave
