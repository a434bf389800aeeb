#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "runtime/pool.h"

namespace bolk {

// How a blocking job ended: its value, or the runtime's description of why it has none.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::string failure;
};

// The command runtime: command bodies run as tasks on one growing pool, blocking work (HTTP
// exchanges) on another, so neither the thread that delivers page calls nor a command task ever
// waits on the network.
class Runtime {
public:
    Runtime();

    // Runs `task` on a worker. Returns false with the system's text if it could not be started.
    bool spawn(std::function<void()> task, std::string* error);

    // Runs `job` on the blocking pool, then `done` with its outcome on the same thread. `done` is
    // called exactly once, also when the job throws or cannot be started.
    template <class T>
    void spawn_blocking(std::function<T()> job, std::function<void(Outcome<T>)> done) {
        const std::uint64_t id = next_task_id();
        auto shared_done = std::make_shared<std::function<void(Outcome<T>)>>(std::move(done));
        std::string err;
        bool started = blocking_.submit(
            [id, job = std::move(job), shared_done] {
                Outcome<T> out;
                try {
                    out.value.emplace(job());
                } catch (const std::exception& e) {
                    out.failure = panic_text(id, e.what());
                } catch (...) {
                    out.failure = panic_text(id, nullptr);
                }
                (*shared_done)(std::move(out));
            },
            &err);
        if (!started) {
            Outcome<T> out;
            out.failure = "task " + std::to_string(id) + " was cancelled: " + err;
            (*shared_done)(std::move(out));
        }
    }

    std::uint64_t next_task_id() { return ++task_ids_; }

    // "task N panicked" or "task N panicked with message \"...\"".
    static std::string panic_text(std::uint64_t id, const char* message);

    const GrowingPool& workers() const { return workers_; }
    const GrowingPool& blocking() const { return blocking_; }

private:
    GrowingPool workers_;
    GrowingPool blocking_;
    std::atomic<std::uint64_t> task_ids_{0};
};

// The process's runtime, created on first use and never destroyed (detached threads may still
// be waiting on it when the process exits).
Runtime& runtime();

}  // namespace bolk
