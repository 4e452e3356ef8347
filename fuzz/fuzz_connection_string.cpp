// Fuzzes the reading of connection strings (Create's str_AccDB reaches it through the library's
// own connection for the cash subjects) and their redaction for error texts. Every text gets a
// driver decision without a crash; where libpq reads a password out of what the PostgreSQL
// driver is given, the redacted text holds that password fewer times than the original.
#include <cstddef>
#include <cstdint>
#include <string>

#include "data/connection_string.h"
#include "support.h"

#ifdef TALLYWEAVE_WITH_POSTGRES
#include <libpq-fe.h>
#endif

using namespace tallyweave;

namespace {

#ifdef TALLYWEAVE_WITH_POSTGRES
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The password that libpq reads out of a keyword string or URI; empty when there is none.
std::string LibpqPassword(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return "";
  std::string password;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && std::string(o->keyword) == "password") password = o->val;
  }
  PQconninfoFree(options);
  return password;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  const data::ConnectionTarget target = data::ParseConnectionString(text);
  (void)data::SplitProviderPairs(text);
  const std::string redacted = data::RedactConnectionString(text);
#ifdef TALLYWEAVE_WITH_POSTGRES
  if (target.kind == data::ConnectionKind::kPostgres && text.find('\0') == std::string::npos) {
    const std::string password = LibpqPassword(target.target);
    // A password written with quotes, escapes or percent signs reads differently from how it is
    // written; only one that is written as it reads can be counted in the text.
    if (password.size() >= 4 && password.find_first_of("*\"'\\%+") == std::string::npos) {
      const size_t before = Occurrences(text, password);
      if (before > 0 && Occurrences(redacted, password) >= before) {
        fuzz::Fail("the password survives redaction: " + redacted);
      }
    }
  }
#else
  (void)target;
  (void)redacted;
#endif
  return 0;
}
