#include "runtime/runtime.h"

namespace bolk {
namespace {
// Command bodies and blocking jobs need little stack.
constexpr std::size_t kStack = 512 * 1024;
// Longer than the page's slowest regular call (the status check every 10 s), so an idle program
// reuses one waiting thread instead of creating a thread for every check.
constexpr std::chrono::milliseconds kLinger{60'000};
}  // namespace

Runtime::Runtime()
    : workers_(kCommandThreads, kStack, kLinger), blocking_(kBlockingThreads, kStack, kLinger) {}

bool Runtime::spawn(std::function<void()> task, std::string* error) {
    return workers_.submit(std::move(task), error);
}

std::string Runtime::panic_text(std::uint64_t id, const char* message) {
    std::string text = "task " + std::to_string(id) + " panicked";
    if (message) {
        text += " with message \"";
        text += message;
        text += "\"";
    }
    return text;
}

Runtime& runtime() {
    static Runtime* rt = new Runtime();
    return *rt;
}

}  // namespace bolk
