#include "runtime/pool.h"

#include <algorithm>

#include "platform/thread.h"

namespace bolk {

GrowingPool::GrowingPool(std::size_t stack_bytes, std::chrono::milliseconds linger)
    : stack_bytes_(stack_bytes), linger_(linger) {}

bool GrowingPool::submit(std::function<void()> job, std::string* error) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size()) {
        cv_.notify_one();
        return true;
    }
    // The new thread is created under the lock so that a failure can take back exactly this
    // job; the thread itself waits for the lock before it looks at the queue.
    auto started = start_detached_thread([this] { worker(); }, stack_bytes_);
    if (started) {
        ++threads_;
        peak_ = std::max(peak_, threads_);
        return true;
    }
    if (idle_ > 0) {
        cv_.notify_one();  // an idle thread can still take it, later rather than now
        return true;
    }
    queue_.pop_back();
    if (error) *error = started.error();
    return false;
}

void GrowingPool::worker() {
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

std::size_t GrowingPool::threads() const {
    std::lock_guard lk(mu_);
    return threads_;
}

std::size_t GrowingPool::peak_threads() const {
    std::lock_guard lk(mu_);
    return peak_;
}

}  // namespace bolk
