#include "core/app_state.h"

namespace bolk {

AppState& app_state() {
    // Never destroyed: the exit path and detached tasks may still reach it while the process ends.
    static AppState* state = new AppState();
    return *state;
}

}  // namespace bolk
