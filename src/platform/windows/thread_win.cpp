#include <windows.h>
// after windows.h
#include <process.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/thread.h"
#include "platform/windows/win_text.h"

namespace bolk {
namespace {

unsigned __stdcall trampoline(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return 0;
}

// The C runtime's own thread start, so that its per-thread state is set up and released; the
// size is a reservation, committed as the stack grows.
HANDLE start(std::function<void()> body, std::size_t stack_bytes, std::string* error) {
    auto* heap = new std::function<void()>(std::move(body));
    unsigned id = 0;
    ::SetLastError(0);
    auto h = reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes),
                                                       trampoline, heap,
                                                       STACK_SIZE_PARAM_IS_A_RESERVATION, &id));
    if (!h) {
        // A failed thread creation leaves the system's code; a failure inside the C runtime
        // (no memory for its bookkeeping) only sets errno.
        DWORD err = ::GetLastError();
        int crt = errno;
        delete heap;
        if (error) *error = err != 0 ? os_error_text(err) : std::string(std::strerror(crt));
    }
    return h;
}

}  // namespace

Expected<bool> start_detached_thread(std::function<void()> body, std::size_t stack_bytes) {
    std::string error;
    HANDLE h = start(std::move(body), stack_bytes, &error);
    if (!h) return Expected<bool>::failure(error);
    ::CloseHandle(h);
    return true;
}

bool run_on_thread_and_join(std::function<void()> body, std::size_t stack_bytes,
                            std::string* error) {
    HANDLE h = start(std::move(body), stack_bytes, error);
    if (!h) return false;
    ::WaitForSingleObject(h, INFINITE);
    ::CloseHandle(h);
    return true;
}

}  // namespace bolk
