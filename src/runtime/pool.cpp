#include "runtime/pool.h"

#include <algorithm>

#include "platform/thread.h"

namespace bolk {

ThreadPool::ThreadPool(std::size_t max_threads, std::size_t stack_bytes,
                       std::chrono::milliseconds linger)
    : max_threads_(max_threads), stack_bytes_(stack_bytes), linger_(linger) {}

bool ThreadPool::submit(std::function<void()> job, std::string* error) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        if (idle_ > 0) cv_.notify_one();
        return true;  // a thread that finishes its job takes the next in order
    }
    // The new thread is created under the lock so that a failure can take back exactly this
    // job; the thread itself waits for the lock before it looks at the queue.
    auto started = start_detached_thread([this] { worker(); }, stack_bytes_);
    if (started) {
        ++threads_;
        peak_ = std::max(peak_, threads_);
        return true;
    }
    if (threads_ > 0) {
        if (idle_ > 0) cv_.notify_one();
        return true;  // a running thread takes it, later rather than now
    }
    queue_.pop_back();
    if (error) *error = started.error();
    return false;
}

void ThreadPool::worker() {
    std::unique_lock lk(mu_);
    for (;;) {
        if (queue_.empty()) {
            ++idle_;
            bool got = cv_.wait_for(lk, linger_, [this] { return !queue_.empty(); });
            --idle_;
            if (!got) {
                --threads_;
                return;
            }
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        job();
        job = nullptr;  // release captures before waiting again
        lk.lock();
    }
}

std::size_t ThreadPool::threads() const {
    std::lock_guard lk(mu_);
    return threads_;
}

std::size_t ThreadPool::peak_threads() const {
    std::lock_guard lk(mu_);
    return peak_;
}

}  // namespace bolk
