/*
 * Routes one call from the page: the access gate first, then the framework commands by their
 * prefix, and otherwise the program's dispatcher.
 */
#include "shell/calls.h"

#include "commands/dispatch.h"
#include "shell/access_gate.h"
#include "shell/framework_commands.h"

namespace bolk::shell {

void route_call(const ShellParts& parts, Call call, const PageOrigin& origin) {
    const std::string& label = parts.config.window.label;
    // The single window's label is passed as both the window name and the webview name.
    Admission a = admit_call(parts.config.access, call.cmd, label, label, origin);
    if (!a.admitted) {
        call.respond(Reply::failure(a.refusal));
        return;
    }
    if (call.cmd.rfind(FRAMEWORK_PREFIX, 0) == 0) {
        run_framework_command(parts, std::move(call), a.grants);
        return;
    }
    // The responder and the name are kept before dispatching, so that a not-found answer can still
    // be sent and can name the command.
    Responder respond = call.respond;
    const std::string name = call.cmd;
    if (!dispatch_command(call)) respond(Reply::failure(not_found_text(name)));
}

}  // namespace bolk::shell
