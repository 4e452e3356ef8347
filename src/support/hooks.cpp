// The per-thread platform hooks.
#include "tallyweave/hooks.h"

#include <utility>

namespace tallyweave {
namespace {

// Each thread keeps its own hooks, as it keeps its own application context.
thread_local PlatformHooks t_hooks;

}  // namespace

// Installs the hooks for the calling thread only, handing back the ones they replace so a caller
// can restore them.
PlatformHooks SetThreadHooks(PlatformHooks hooks) {
  return std::exchange(t_hooks, std::move(hooks));
}

// The calling thread's hooks; empty members mean the defaults.
const PlatformHooks& ThreadHooks() { return t_hooks; }

}  // namespace tallyweave
