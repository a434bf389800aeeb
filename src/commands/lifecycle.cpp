// disconnect, status and core_log: the page's view of the core that connect started.
#include <optional>
#include <string>

#include "commands/args.h"
#include "commands/commands.h"
#include "core/supervisor.h"
#include "core/work_dirs.h"

namespace bolk {

void cmd_disconnect(Call call) {
    auto stopped = core_supervisor().stop();
    call.respond(stopped ? Reply::success(nullptr) : Reply::failure(stopped.error()));
}

void cmd_status(Call call) {
    auto status = core_supervisor().status();
    if (!status) return call.respond(Reply::failure(status.error()));
    Json out = Json::object();
    out["running"] = status->running;
    out["tun"] = status->tun;
    call.respond(Reply::success(std::move(out)));
}

// Both modes' logs, each read from its end only, so that the answer costs the same whatever the
// files' sizes. Without "mode": both tails joined by a newline. With "mode" ("proxy" or "tun"):
// that mode's tail alone, since in the joined text nothing marks where the first tail ends.
void cmd_core_log(Call call) {
    std::optional<std::string> mode = arg_opt_string(call, "mode");
    if (mode && *mode != "proxy" && *mode != "tun") {
        return call.respond(Reply::failure("core_log: mode must be \"proxy\" or \"tun\""));
    }
    std::string a, b;
    if (!mode || *mode == "proxy") {
        auto proxy_dir = data_dir();
        if (!proxy_dir) return call.respond(Reply::failure(proxy_dir.error()));
        auto tail = tail_lines(*proxy_dir / "sing-box.log");
        if (!tail) return call.respond(Reply::failure(tail.error()));
        if (mode) return call.respond(Reply::success(*tail));
        a = std::move(*tail);
    }
    auto tun = tun_dir();
    if (!tun) return call.respond(Reply::failure(tun.error()));
    auto tail = tail_lines(*tun / "sing-box.log");
    if (!tail) return call.respond(Reply::failure(tail.error()));
    b = std::move(*tail);
    call.respond(Reply::success(mode ? b : a + "\n" + b));
}

}  // namespace bolk
