// Platform hooks: how the library reaches the host's user interface and clock.
//
// The library shows a warning through `message_box` (modal: the call returns once the user has
// dismissed it), lets the host run one turn of its event loop through `process_events` at the
// start of each evaluation, and reads the current month through `current_month` for month
// defaults. A hook left empty takes the default: warnings go to standard error as one block, no
// events are processed, the month comes from the system clock (local time).
//
// Hooks are kept per thread, like the application context, because every object of the library
// lives in the thread that created it; they are not discarded when a Dev is released. A host that
// calls the library from several threads installs its hooks on each of them.
#ifndef TALLYWEAVE_HOOKS_H_
#define TALLYWEAVE_HOOKS_H_

#include <functional>
#include <string>

namespace tallyweave {

struct PlatformHooks {
  std::function<void(const std::string& message)> message_box;
  std::function<void()> process_events;
  std::function<int()> current_month;  // 1 to 12
};

// Replaces the calling thread's hooks and returns the previous ones.
PlatformHooks SetThreadHooks(PlatformHooks hooks);
// The calling thread's hooks.
const PlatformHooks& ThreadHooks();

// Installs hooks for the lifetime of the object and restores the previous ones afterwards.
class ScopedHooks {
 public:
  explicit ScopedHooks(PlatformHooks hooks) : previous_(SetThreadHooks(std::move(hooks))) {}
  ~ScopedHooks() { SetThreadHooks(std::move(previous_)); }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

 private:
  PlatformHooks previous_;
};

}  // namespace tallyweave

#endif  // TALLYWEAVE_HOOKS_H_
