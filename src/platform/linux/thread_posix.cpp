/*
 * Runs a callable on a new POSIX thread with a chosen stack size. start moves the callable to the
 * heap and hands its pointer to trampoline. The two public functions then either detach that
 * thread or join it.
 */
#include <pthread.h>

#include <cstring>
#include <memory>

#include "platform/thread.h"

namespace bolk {
namespace {

void* trampoline(void* arg) {
    // Takes ownership of the heap copy made in start, so that copy is deleted when the body
    // returns.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

bool start(std::function<void()> body, std::size_t stack_bytes, bool detached, pthread_t* out,
           std::string* error) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* heap = new std::function<void()>(std::move(body));
    int rc = pthread_create(out, &attr, trampoline, heap);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The thread never started, so this copy has no other owner.
        delete heap;
        if (error) *error = std::strerror(rc);
        return false;
    }
    return true;
}

}  // namespace

Expected<bool> start_detached_thread(std::function<void()> body, std::size_t stack_bytes) {
    pthread_t t;
    std::string error;
    if (!start(std::move(body), stack_bytes, true, &t, &error)) {
        return Expected<bool>::failure(error);
    }
    return true;
}

bool run_on_thread_and_join(std::function<void()> body, std::size_t stack_bytes,
                            std::string* error) {
    pthread_t t;
    if (!start(std::move(body), stack_bytes, false, &t, error)) return false;
    pthread_join(t, nullptr);
    return true;
}

}  // namespace bolk
