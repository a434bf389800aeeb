#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/expected.h"
#include "base/json.h"
#include "platform/process.h"

namespace bolk {

inline constexpr const char* POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

struct CoreStatus {
    bool running = false;
    bool tun = false;
};

// The one owner of the core's life: the child process, its mode, its work folder and log, the
// record of the running core, and whether its system proxy must be cleared when it ends. Every
// change happens under one lock that is poisoned for the rest of the run when a holder leaves
// it by an exception, so that nobody acts on a half-changed state; a poisoned state is left
// exactly as it was, its core included.
//
// The core's end is noticed the moment it happens, by a watcher of the platform layer: the
// supervisor then reaps it, clears the system proxy in proxy mode and tells the exit listener.
class CoreSupervisor {
  public:
    // Stops whatever core runs, writes `config_text` as the mode's config.json (user-only) and
    // starts the core on it. The core must still run after 1.5 seconds; when it does not, the
    // system proxy it may have set is cleared and the failure is "Ядро остановилось:\n" with the
    // end of its log (plus, in TUN mode, how to grant the rights when it lacked them).
    Expected<bool> start(const std::string& config_text, bool tun);

    // Stops the stored core: a clean stop request, 3 s for it to undo its set-up, then a kill.
    Expected<bool> stop();

    // Whether a core runs and in which mode; a core found ended is cleaned up here as well.
    Expected<CoreStatus> status();

    // The exit path: stops the stored core unless the state is poisoned. Never fails.
    void stop_at_exit();

    // Called, on any thread, when the stored core ended on its own (never when the program
    // stopped or replaced it), after it was reaped and its proxy cleared. The payload is
    // {"mode":"proxy"|"tun","code":<exit code, or null when a signal ended it>}.
    void set_exit_listener(std::function<void(const Json& payload)> listener);

    // Called, on the starting thread, after each start that succeeded (whoever asked for it), so
    // that a page that did not ask learns of the core at once. The payload is
    // {"mode":"proxy"|"tun"}; the core may have ended again by the time it is heard.
    void set_start_listener(std::function<void(const Json& payload)> listener);

    // The stored core's process id; 0 when none is stored (or the state is poisoned).
    long core_pid();

    // Runs `body` holding the state lock; an exception leaving `body` poisons the state.
    void run_locked(const std::function<void()>& body);

  private:
    struct State {
        std::unique_ptr<ChildProcess> child;
        bool tun = false;
        // Counts the cores started, so that a late report from an earlier core is ignored.
        unsigned long generation = 0;
    };
    class Guard;

    Expected<bool> start_guarded(const std::string& config_text, bool tun);
    void stop_locked(State& state);
    // The stored core ended on its own: reap, clean up, and return the listener's payload.
    Json ended_locked(State& state);
    void on_core_exit(unsigned long generation);
    using Listener = std::function<void(const Json&)>;
    void notify(Listener CoreSupervisor::*which, const Json& payload);

    std::mutex mu_;
    State state_;
    bool poisoned_ = false;
    std::mutex listener_mu_;
    Listener exit_listener_;
    Listener start_listener_;
};

// The program's one supervisor, never destroyed (the exit path and watchers may still reach it
// while the process ends).
CoreSupervisor& core_supervisor();

// The exit path of the program and of the test driver.
void stop_core_at_exit();

// Called first thing at start: when the record of an earlier run's core is found and that very
// core still runs (same id, start time and program file), it is stopped; either way the system
// proxy such a core may have left on our port is cleared and the record removed. Does nothing
// without a record, so a start never touches another copy's proxy on a guess.
void stop_recorded_core();

}  // namespace bolk
