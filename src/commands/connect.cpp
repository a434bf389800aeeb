// connect: replaces whatever core runs with a new one started from the page's configuration,
// and reports the core's own words when it does not survive its first 1.5 seconds.
#include <string>

#include "commands/args.h"
#include "commands/commands.h"
#include "core/config_policy.h"
#include "core/secret.h"
#include "core/supervisor.h"

namespace bolk {
namespace {

// The one place where the page's text becomes the text the core is started on: the policy
// answers before anything is written or a new core started, and the secret it adds keeps the
// control API to this program.
Expected<std::string> config_for_core(const std::string& page_config) {
    return prepare_core_config(page_config, control_api_secret());
}

}  // namespace

void cmd_connect(Call call) {
    std::string config = arg_string(call, "config");
    bool tun = arg_bool(call, "tun");
    auto prepared = config_for_core(config);
    if (!prepared) {
        // As after every failed connect, no core is left running: the page shows "disconnected".
        (void)core_supervisor().stop();
        call.respond(Reply::failure(prepared.error()));
        return;
    }
    auto started = core_supervisor().start(*prepared, tun);
    call.respond(started ? Reply::success(nullptr) : Reply::failure(started.error()));
}

}  // namespace bolk
