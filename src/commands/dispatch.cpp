/*
 * Maps a call's command name to its handler and runs that handler as a runtime task of its own;
 * `platform` alone is answered inline. The responder is wrapped so that only the first reply
 * reaches the page. Exceptions thrown by a handler become failure replies.
 */
#include "commands/dispatch.h"

#include <atomic>
#include <memory>
#include <string_view>

#include "commands/args.h"
#include "commands/commands.h"
#include "runtime/runtime.h"

namespace bolk {
namespace {

using CommandFn = void (*)(Call);

struct Entry {
    std::string_view name;
    CommandFn fn;
};

constexpr Entry kCommands[] = {
    {"fetch_sub", cmd_fetch_sub}, {"connect", cmd_connect},   {"disconnect", cmd_disconnect},
    {"status", cmd_status},       {"core_log", cmd_core_log}, {"clash", cmd_clash},
};

// Guarantees one answer per call even when a command throws after handing its responder on.
Responder once(Responder inner) {
    // Every copy of the returned responder shares this flag, and exchange lets exactly one caller,
    // on any thread, through; later replies are dropped.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto target = std::make_shared<Responder>(std::move(inner));
    return [done, target](Reply r) {
        if (!done->exchange(true)) (*target)(std::move(r));
    };
}

// The responder is copied before the call is moved into the handler, so the catch arms can still
// answer. ArgError text goes out unchanged, while any other exception becomes panic text carrying
// the task id.
void run_task(CommandFn fn, Call call, std::uint64_t id) {
    Responder respond = call.respond;
    try {
        fn(std::move(call));
    } catch (const ArgError& e) {
        respond(Reply::failure(e.what()));
    } catch (const std::exception& e) {
        respond(Reply::failure(Runtime::panic_text(id, e.what())));
    } catch (...) {
        respond(Reply::failure(Runtime::panic_text(id, nullptr)));
    }
}

}  // namespace

const char* platform_name() {
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

std::string not_found_text(const std::string& cmd) {
    return "command " + cmd + " not found";
}

bool dispatch_command(Call& call) {
    if (call.cmd == "platform") {
        call.respond(Reply::success(platform_name()));
        return true;
    }
    for (const Entry& e : kCommands) {
        if (call.cmd != e.name) continue;
        // Wrapped before the copy is taken, so the task and the cancellation path below share one
        // flag.
        call.respond = once(std::move(call.respond));
        Responder respond = call.respond;
        Runtime& rt = runtime();
        const std::uint64_t id = rt.next_task_id();
        std::string err;
        if (!rt.spawn(
                [fn = e.fn, c = std::move(call), id]() mutable { run_task(fn, std::move(c), id); },
                &err)) {
            respond(Reply::failure("task " + std::to_string(id) + " was cancelled: " + err));
        }
        return true;
    }
    // An unknown name leaves the call, and its responder, untouched for the caller to reject.
    return false;
}

}  // namespace bolk
