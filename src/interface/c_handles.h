// The handles of the C interface and what every entry point does with them: the live-handle
// table, the status of an exception, the checks of a Dev, a connection and a request handle, and
// copying a text out. Internal to libtallyweave.so: c_api.cpp (Dev, connections, requests, lines)
// and the template layer's c_template.cpp (templates and fills) share it, so that every handle is
// checked the same way. Not installed; no host sees it.
#ifndef TALLYWEAVE_INTERFACE_C_HANDLES_H_
#define TALLYWEAVE_INTERFACE_C_HANDLES_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/errors.h"
#include "tallyweave/caught_error.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "tallyweave/money.h"
#include "tallyweave/report_line.h"
#include "tallyweave/tallyweave.h"
#include "tallyweave/trial_balance.h"

// A Dev handle. The Dev is held by shared ownership so that a host that releases the handle (or
// closes a connection) from its event callback while an evaluation on it is under way does not
// pull the object from under that evaluation: the evaluation keeps its own reference until it
// returns.
struct tw_dev_t {
  std::shared_ptr<tallyweave::Dev> dev;
};

struct tw_connection_t {
  std::shared_ptr<tallyweave::Connection> connection;
};

// A line lent to the host's callback: a view of the walk's line, valid during the callback.
struct tw_line_t {
  const tallyweave::ReportLine* line;
};

namespace tallyweave::c_interface {

// What a request object holds: the parameters (dCN unused: a call is given its connection) and
// the answer of the last call (its Sid, YY, M1 and M2 are written back into `request`).
struct RequestBody {
  tallyweave::ReportRequest request;
  std::string books;  // "Books": the books of a group it is read from (a group's calls only)
  tallyweave::Money value;
  std::vector<std::string> warnings;
  bool failed = false;
};

}  // namespace tallyweave::c_interface

// A request handle. The body is held by shared ownership so that a call keeps it while the host
// frees the handle from its event callback; the call's answer then goes to a body nobody sees.
struct tw_request_t {
  std::shared_ptr<tallyweave::c_interface::RequestBody> body;
};

namespace tallyweave::c_interface {

// What a trial-balance object holds: the options (YY, M1 and M2 written back by a call), and the
// result of the last call, or the error that left it without one.
struct TrialBalanceBody {
  tallyweave::TrialBalanceOptions options;
  std::string books;  // "Books": the books of a group it adds up (a group's calls only)
  tallyweave::TrialBalance result;
  tallyweave::CaughtError error;
};

}  // namespace tallyweave::c_interface

// A trial-balance handle, held as a request handle is.
struct tw_trial_balance_t {
  std::shared_ptr<tallyweave::c_interface::TrialBalanceBody> body;
};

namespace tallyweave::c_interface {

// The handles alive in the process: every handle the library has handed out and the host has not
// yet released or closed. Each entry point finds its handle here before it reads the handle, so
// that a handle released already (or a pointer the library never handed out) is refused with
// TW_ERROR_MISUSE instead of being read as freed memory. Only the handle's address is compared:
// a stale pointer whose address a newer handle has taken is the newer handle, which is why the
// header calls the check a best effort. tw_can_unload_now counts the entries.
//
// Thread-safe: one mutex guards the tables and is held for a hash probe, never while a Dev or a
// connection does any work.
class LiveHandles {
 public:
  void AddDev(const tw_dev_t* handle, std::thread::id owner) {
    const std::lock_guard<std::mutex> lock(mutex_);
    devs_.emplace(handle, owner);
  }

  // TW_OK when `handle` is a live Dev of the calling thread, TW_ERROR_WRONG_THREAD when it is
  // another thread's, TW_ERROR_MISUSE when it is not alive. A Dev is released only on its own
  // thread, so one found here on its own thread stays alive until this thread releases it.
  [[nodiscard]] tw_status FindDev(const tw_dev_t* handle) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return StatusOf(handle);
  }

  // Takes a live Dev of the calling thread out of the table; the status as FindDev gives it.
  [[nodiscard]] tw_status RemoveDev(const tw_dev_t* handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const tw_status status = StatusOf(handle);
    if (status == TW_OK) devs_.erase(handle);
    return status;
  }

  void AddConnection(const tw_connection_t* handle) { Add(connections_, handle); }

  // The connection of a live handle, or null when the handle is not alive. The reference is
  // taken under the lock, so a close on another thread cannot free the handle while it is read.
  std::shared_ptr<Connection> FindConnection(const tw_connection_t* handle) const {
    return Find(connections_, handle, &tw_connection_t::connection);
  }

  // Takes a connection handle out of the table; false when it was not alive.
  bool RemoveConnection(const tw_connection_t* handle) { return Remove(connections_, handle); }

  // The same for request handles and their bodies, and for trial-balance handles.
  void AddRequest(const tw_request_t* handle) { Add(requests_, handle); }
  std::shared_ptr<RequestBody> FindRequest(const tw_request_t* handle) const {
    return Find(requests_, handle, &tw_request_t::body);
  }
  bool RemoveRequest(const tw_request_t* handle) { return Remove(requests_, handle); }

  void AddTrialBalance(const tw_trial_balance_t* handle) { Add(trial_balances_, handle); }
  std::shared_ptr<TrialBalanceBody> FindTrialBalance(const tw_trial_balance_t* handle) const {
    return Find(trial_balances_, handle, &tw_trial_balance_t::body);
  }
  bool RemoveTrialBalance(const tw_trial_balance_t* handle) {
    return Remove(trial_balances_, handle);
  }

  // The template and fill handles (c_template.cpp), by address.
  void AddObject(const void* handle) { Add(objects_, handle); }
  bool FindObject(const void* handle) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return objects_.count(handle) != 0;
  }
  bool RemoveObject(const void* handle) { return Remove(objects_, handle); }

  bool Empty() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return devs_.empty() && connections_.empty() && requests_.empty() && trial_balances_.empty() &&
           objects_.empty();
  }

 private:
  template <typename Handle>
  void Add(std::unordered_set<const Handle*>& set, const Handle* handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    set.insert(handle);
  }

  // What `handle` holds in `held`, taken under the lock, or null when it is not in `set`.
  template <typename Handle, typename Held>
  Held Find(const std::unordered_set<const Handle*>& set, const Handle* handle,
            Held Handle::*held) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (set.count(handle) == 0) return nullptr;
    return handle->*held;
  }

  template <typename Handle>
  bool Remove(std::unordered_set<const Handle*>& set, const Handle* handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return set.erase(handle) != 0;
  }

  [[nodiscard]] tw_status StatusOf(const tw_dev_t* handle) const {
    const auto found = devs_.find(handle);
    if (found == devs_.end()) return TW_ERROR_MISUSE;
    return found->second == std::this_thread::get_id() ? TW_OK : TW_ERROR_WRONG_THREAD;
  }

  mutable std::mutex mutex_;
  std::unordered_map<const tw_dev_t*, std::thread::id> devs_;  // with each Dev's own thread
  std::unordered_set<const tw_connection_t*> connections_;
  std::unordered_set<const tw_request_t*> requests_;
  std::unordered_set<const tw_trial_balance_t*> trial_balances_;
  std::unordered_set<const void*> objects_;
};

// The one table of live handles (never destroyed; see c_handles.cpp).
LiveHandles& Live();

// Runs one entry point's body and turns anything it throws into a status, so that no exception
// reaches the host: the error the library makes of the exception decides which (out of memory,
// or any other failure inside the library).
template <typename Body>
[[nodiscard]] tw_status CatchAsStatus(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    const tallyweave::CaughtError error = tallyweave::support::CurrentCaughtError();
    return error.Number == tallyweave::error_number::kOutOfMemory ? TW_ERROR_OUT_OF_MEMORY
                                                                  : TW_ERROR_INTERNAL;
  }
}

// Checks a Dev handle for a call: present, alive and on its own thread.
[[nodiscard]] tw_status CheckDev(const tw_dev_t* handle);
// Whether a NUL-terminated text is well-formed UTF-8.
bool IsUtf8(const char* text);
// Copies `text` and its terminating NUL into the caller's buffer when it fits; `*needed` (when
// given) is the size that holds it.
[[nodiscard]] tw_status CopyOut(const std::string& text, char* buffer, size_t size, size_t* needed);
// Hands a message to the caller as a string it releases with tw_free.
void SetErrorText(char** errptr, const std::string& text);
// The live body of a request handle, or the status that refuses it.
tw_status FindRequestBody(const tw_request_t* request, std::shared_ptr<RequestBody>* body);
// The live connection of a handle for a call, or the status that refuses it.
tw_status FindCallConnection(tw_connection_t* handle, std::shared_ptr<Connection>* connection);

}  // namespace tallyweave::c_interface

#endif  // TALLYWEAVE_INTERFACE_C_HANDLES_H_
