#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace bolk {

// A thread pool that grows with the demand up to `max_threads`: a job that finds no idle thread
// gets a new one while there is room, and waits its turn in order otherwise; threads that stay
// idle for `linger` leave. The bound is what keeps the page from making the program create
// threads in proportion to what it sends.
class ThreadPool {
  public:
    ThreadPool(std::size_t max_threads, std::size_t stack_bytes, std::chrono::milliseconds linger);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues the job. Returns false with the system's text only when the pool has no thread at
    // all and none could be created.
    bool submit(std::function<void()> job, std::string* error);

    std::size_t max_threads() const { return max_threads_; }
    std::size_t threads() const;
    std::size_t peak_threads() const;

  private:
    void worker();

    const std::size_t max_threads_;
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
