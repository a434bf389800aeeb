#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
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

// The command runtime: command bodies run as tasks on one pool, blocking work on another, so that
// a flood of slow jobs never keeps a `status` waiting for a thread. Both pools are bounded
// (kCommandThreads, kBlockingThreads): whatever the page sends, the runtime never holds more
// than their sum of threads; what finds no thread waits its turn in order. HTTP exchanges hold
// no thread of either while they wait on the network (see net/http_exchange.h).
class Runtime {
  public:
    // Command bodies mostly take a lock and answer; the ones that wait (a core starting, a core
    // stopping) are one at a time behind the state's lock anyway.
    static constexpr std::size_t kCommandThreads = 8;
    static constexpr std::size_t kBlockingThreads = 8;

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

    const ThreadPool& workers() const { return workers_; }
    const ThreadPool& blocking() const { return blocking_; }

  private:
    ThreadPool workers_;
    ThreadPool blocking_;
    std::atomic<std::uint64_t> task_ids_{0};
};

// The process's runtime, created on first use and never destroyed (detached threads may still
// be waiting on it when the process exits).
Runtime& runtime();

}  // namespace bolk
