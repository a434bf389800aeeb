#include "core/core_life.h"

#include <chrono>

#include "platform/system_proxy.h"

namespace bolk {
namespace {
// A core asked to stop gets this long to undo its system proxy and TUN set-up itself ...
constexpr std::chrono::milliseconds kGrace{3000};
// ... then it is killed; one that survives even that is given up on (and reaped in the
// background), so that the state lock is never held forever.
constexpr std::chrono::milliseconds kKillWait{2000};
}  // namespace

void stop_core(CoreState& state) {
    std::unique_ptr<ChildProcess> child = std::move(state.child);
    if (!child) return;
    if (!child->try_wait()) {
        bool ended = child->request_stop() && child->wait_for(kGrace);
        if (!ended) {
            child->kill();
            child->wait_for(kKillWait);
        }
    }
    if (state.system_proxy) clear_system_proxy();
    child.reset();
}

void stop_core_at_exit() {
    auto guard = app_state().lock();
    if (guard.poisoned()) return;
    stop_core(*guard);
}

}  // namespace bolk
