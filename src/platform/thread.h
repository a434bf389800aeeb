#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/expected.h"

namespace bolk {

// Starts a detached thread with the given stack size. Fails with the system's text when the
// thread cannot be created.
Expected<bool> start_detached_thread(std::function<void()> body, std::size_t stack_bytes);

// Starts a thread with the given stack size and waits for it to end. Returns false and sets
// `error` when the thread cannot be created.
bool run_on_thread_and_join(std::function<void()> body, std::size_t stack_bytes,
                            std::string* error);

}  // namespace bolk
