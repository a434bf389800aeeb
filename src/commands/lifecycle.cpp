// disconnect, status and core_log: the page's view of the core that connect started.
#include "commands/args.h"
#include "commands/commands.h"
#include "core/app_state.h"
#include "core/core_life.h"
#include "platform/system_proxy.h"
#include "core/work_dirs.h"

namespace bolk {

void cmd_disconnect(Call call) {
    {
        auto guard = app_state().lock();
        if (guard.poisoned()) return call.respond(Reply::failure(POISONED_LOCK_TEXT));
        stop_core(*guard);
    }
    call.respond(Reply::success(nullptr));
}

void cmd_status(Call call) {
    bool running = false, tun = false;
    {
        auto guard = app_state().lock();
        if (guard.poisoned()) return call.respond(Reply::failure(POISONED_LOCK_TEXT));
        CoreState& core = *guard;
        if (core.child) {
            if (core.child->try_wait()) {
                // The core died on its own: nobody else notices, so reap it and undo what it
                // left behind here.
                core.child.reset();
                if (core.system_proxy) clear_system_proxy();
            } else {
                running = true;
                tun = !core.system_proxy;
            }
        }
    }
    Json status = Json::object();
    status["running"] = running;
    status["tun"] = tun;
    call.respond(Reply::success(std::move(status)));
}

// Without "mode": both tails joined by a newline. With "mode" ("proxy" or "tun"): that mode's tail
// alone, since in the joined text nothing marks where the first tail ends.
void cmd_core_log(Call call) {
    std::optional<std::string> mode = arg_opt_string(call, "mode");
    if (mode && *mode != "proxy" && *mode != "tun") {
        return call.respond(Reply::failure("core_log: mode must be \"proxy\" or \"tun\""));
    }
    std::string a, b;
    if (!mode || *mode == "proxy") {
        auto proxy_dir = data_dir();
        if (!proxy_dir) return call.respond(Reply::failure(proxy_dir.error()));
        a = tail_lines(*proxy_dir / "sing-box.log");
        if (mode) return call.respond(Reply::success(a));
    }
    auto tun = tun_dir();
    if (!tun) return call.respond(Reply::failure(tun.error()));
    b = tail_lines(*tun / "sing-box.log");
    call.respond(Reply::success(mode ? b : a + "\n" + b));
}

}  // namespace bolk
