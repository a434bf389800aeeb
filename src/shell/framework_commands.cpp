/*
 * Carries out the framework commands that the gate has already admitted: listening for events,
 * stopping, emitting, opening a link and toggling maximise. run_framework_command picks a handler
 * by the exact command text, and each handler answers through the call's responder. A bad argument
 * throws ArgError and any other failure throws std::exception; both are caught and turned into a
 * failure answer. The opener handler checks the URL against the grants that admitted the call, and
 * answers only when opening finishes.
 */
#include "shell/framework_commands.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "commands/args.h"
#include "shell/access_gate.h"

namespace bolk::shell {
namespace {

// Listener and handler ids travel as JSON numbers; anything but a non-negative integer that
// fits is a caller's mistake.
std::uint32_t arg_id(const Call& call, const char* key) {
    auto it = call.args.find(key);
    if (it == call.args.end())
        throw ArgError("invalid arguments for command " + call.cmd + ": missing required key " +
                       key);
    // The value is checked as 64 bits before narrowing, so 4294967296 is refused rather than
    // wrapping to 0; negative numbers and fractions fail the unsigned test.
    if (!it->is_number_unsigned() ||
        it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        throw ArgError("invalid arguments for command " + call.cmd + ": key " + key +
                       " must be a non-negative integer");
    return it->get<std::uint32_t>();
}

std::string arg_event_name(const Call& call) {
    std::string name = arg_string(call, "event");
    if (!valid_event_name(name))
        throw ArgError("invalid arguments for command " + call.cmd +
                       ": event names may only hold letters, digits, -, /, : and _");
    return name;
}

void event_listen(const ShellParts& parts, Call& call) {
    const std::string name = arg_event_name(call);
    const std::uint32_t handler = arg_id(call, "handler");
    // The answer is the new listener's id, which the page later passes back as "eventId".
    call.respond(Reply::success(parts.events.listen(name, handler)));
}

void event_unlisten(const ShellParts& parts, Call& call) {
    const std::string name = arg_event_name(call);
    const std::uint32_t id = arg_id(call, "eventId");
    auto handler = parts.events.unlisten(name, id);
    // The answer is null when no listener has that id under that name.
    call.respond(Reply::success(handler ? Json(*handler) : Json(nullptr)));
}

void event_emit(const ShellParts& parts, Call& call) {
    const std::string name = arg_event_name(call);
    auto payload = call.args.find("payload");
    // A missing payload is delivered as null.
    parts.events.emit(name, payload == call.args.end() ? Json(nullptr) : *payload);
    call.respond(Reply::success(nullptr));
}

void opener_open_url(const ShellParts& parts, Call& call,
                     const std::vector<const CommandGrant*>& grants) {
    const std::string url = arg_string(call, "url");
    const std::optional<std::string> with_app = arg_opt_string(call, "with");
    // The URL and the optional "with" application are checked against the grants that admitted
    // this call and against the list's scopes before anything is opened.
    if (!url_allowed(parts.config.access, grants, url, with_app)) {
        call.respond(Reply::failure(url_refusal_text(url)));
        return;
    }
    // The call is not answered here: the responder is copied into the completion, which answers
    // with success on an empty error text and with a failure carrying the error text otherwise.
    Responder respond = call.respond;
    parts.shell.open_url(url, [respond](const std::string& error) {
        respond(error.empty() ? Reply::success(nullptr) : Reply::failure(error));
    });
}

void window_toggle_maximize(const ShellParts& parts, Call& call) {
    const std::string label = arg_string(call, "label");
    // Only the one window's label is accepted; any other label is answered as not found.
    if (label != parts.config.window.label) {
        call.respond(Reply::failure("window not found: " + label));
        return;
    }
    parts.shell.toggle_maximize();
    call.respond(Reply::success(nullptr));
}

}  // namespace

void run_framework_command(const ShellParts& parts, Call call,
                           const std::vector<const CommandGrant*>& grants) {
    const std::string_view cmd = call.cmd;
    try {
        if (cmd == "plugin:event|listen") return event_listen(parts, call);
        if (cmd == "plugin:event|unlisten") return event_unlisten(parts, call);
        if (cmd == "plugin:event|emit") return event_emit(parts, call);
        if (cmd == "plugin:opener|open_url") return opener_open_url(parts, call, grants);
        if (cmd == "plugin:window|internal_toggle_maximize")
            return window_toggle_maximize(parts, call);
        // An admitted command with no handler here gets this answer.
        call.respond(Reply::failure("command " + call.cmd + " is not supported by this program"));
    } catch (const ArgError& e) {
        call.respond(Reply::failure(e.what()));
    } catch (const std::exception& e) {
        call.respond(Reply::failure(std::string("command ") + call.cmd + " failed: " + e.what()));
    }
}

}  // namespace bolk::shell
