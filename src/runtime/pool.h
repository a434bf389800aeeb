#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace bolk {

// A thread pool that grows to the demand: a job that finds no idle thread gets a new one, and
// threads that stay idle for `linger` leave. The page's delay test sends hundreds of relays at
// once, each waiting up to seconds on the network; a fixed-size pool would run them in batches.
class GrowingPool {
public:
    GrowingPool(std::size_t stack_bytes, std::chrono::milliseconds linger);
    GrowingPool(const GrowingPool&) = delete;
    GrowingPool& operator=(const GrowingPool&) = delete;

    // Queues the job. Returns false with the system's text when it needed a new thread and none
    // could be created and no thread is idle to take it.
    bool submit(std::function<void()> job, std::string* error);

    std::size_t threads() const;
    std::size_t peak_threads() const;

private:
    void worker();

    const std::size_t stack_bytes_;
    const std::chrono::milliseconds linger_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
    std::size_t peak_ = 0;
};

}  // namespace bolk
