// disconnect, status and core_log: the page's view of the core that connect started.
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
// files' sizes.
void cmd_core_log(Call call) {
    auto proxy_dir = data_dir();
    if (!proxy_dir) return call.respond(Reply::failure(proxy_dir.error()));
    auto a = tail_lines(*proxy_dir / "sing-box.log");
    if (!a) return call.respond(Reply::failure(a.error()));
    auto tun = tun_dir();
    if (!tun) return call.respond(Reply::failure(tun.error()));
    auto b = tail_lines(*tun / "sing-box.log");
    if (!b) return call.respond(Reply::failure(b.error()));
    call.respond(Reply::success(*a + "\n" + *b));
}

}  // namespace bolk
