#pragma once

#include "core/app_state.h"

namespace bolk {

// Takes the stored core out of `state`, terminates and awaits it unless it already ended, and
// clears the system proxy when it ran in proxy mode. Never fails; leaves the slot empty.
void stop_core(CoreState& state);

// The exit path: stops the stored core unless the state lock is poisoned.
void stop_core_at_exit();

}  // namespace bolk
