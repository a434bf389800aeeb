#pragma once

#include <exception>
#include <memory>
#include <mutex>

#include "platform/process.h"

namespace bolk {

inline constexpr const char* POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

struct CoreState {
    // The core that `connect` started and stored; empty when none is stored.
    std::unique_ptr<ChildProcess> child;
    // The stored core runs in proxy mode, so the system proxy it set must be cleared when it ends.
    bool system_proxy = false;
};

// The program's one shared state: a lock around CoreState that is poisoned for the rest of the
// run when a holder leaves it by an exception, so that nobody acts on a half-changed state.
class AppState {
public:
    class Guard {
    public:
        explicit Guard(AppState& s)
            : s_(s), lock_(s.mu_), exceptions_(std::uncaught_exceptions()) {}
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) s_.poisoned_ = true;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        bool poisoned() const { return s_.poisoned_; }
        CoreState& operator*() { return s_.core_; }
        CoreState* operator->() { return &s_.core_; }

    private:
        AppState& s_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // Always acquires; callers check `poisoned()` and back off.
    Guard lock() { return Guard(*this); }

private:
    std::mutex mu_;
    CoreState core_;
    bool poisoned_ = false;
};

// The one registered instance.
AppState& app_state();

}  // namespace bolk
