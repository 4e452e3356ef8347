// Settings of the library that do not come from the host through Create: read from the
// environment of the process.
#ifndef TALLYWEAVE_SUPPORT_SETTINGS_H_
#define TALLYWEAVE_SUPPORT_SETTINGS_H_

#include <string>

namespace tallyweave::support {

// The password of the accounting database files, from TALLYWEAVE_ACCESS_DB_PASSWORD; empty when
// it is not set. There is no built-in value, and the library never logs or shows it.
std::string AccessDBPasswordSetting();

// The system's multibyte code page for LenByChar, from TALLYWEAVE_CODE_PAGE; "GBK" by default.
std::string CodePageSetting();

}  // namespace tallyweave::support

#endif  // TALLYWEAVE_SUPPORT_SETTINGS_H_
