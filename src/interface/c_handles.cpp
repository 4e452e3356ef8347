// The handle table and the checks every entry point of the C interface shares.
#include "interface/c_handles.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "support/text.h"

namespace tallyweave::c_interface {

// The one table of live handles. It is built on first use and never destroyed, so that a host
// that releases its handles from its own static destructors, or from an exit handler, still finds
// it.
LiveHandles& Live() {
  alignas(LiveHandles) static unsigned char storage[sizeof(LiveHandles)];
  static LiveHandles* const live = ::new (storage) LiveHandles();
  return *live;
}

// Checks a Dev handle for a call: present, alive and on its own thread.
tw_status CheckDev(const tw_dev_t* handle) {
  if (handle == nullptr) return TW_ERROR_NULL_HANDLE;
  return Live().FindDev(handle);
}

bool IsUtf8(const char* text) { return tallyweave::support::IsValidUtf8(std::string_view(text)); }

// Copies `text` and its terminating NUL into the caller's buffer when it fits.
tw_status CopyOut(const std::string& text, char* buffer, size_t size, size_t* needed) {
  if (needed != nullptr) *needed = text.size() + 1;
  if (buffer == nullptr) return size == 0 ? TW_ERROR_BUFFER_TOO_SMALL : TW_ERROR_NULL_ARGUMENT;
  if (text.size() + 1 > size) {
    if (size > 0) buffer[0] = '\0';
    return TW_ERROR_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return TW_OK;
}

// Hands a message to the caller as a string it releases with tw_free.
void SetErrorText(char** errptr, const std::string& text) {
  if (errptr == nullptr) return;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  *errptr = copy;
}

// The live body of a request handle for a getter of its answer.
tw_status FindRequestBody(const tw_request_t* request, std::shared_ptr<RequestBody>* body) {
  if (request == nullptr) return TW_ERROR_NULL_HANDLE;
  *body = Live().FindRequest(request);
  return *body ? TW_OK : TW_ERROR_MISUSE;
}

// The live connection of a handle for a call, or the status that refuses it.
tw_status FindCallConnection(tw_connection_t* handle, std::shared_ptr<Connection>* connection) {
  if (handle == nullptr) return TW_ERROR_NULL_HANDLE;
  *connection = Live().FindConnection(handle);
  return *connection ? TW_OK : TW_ERROR_MISUSE;
}

}  // namespace tallyweave::c_interface
