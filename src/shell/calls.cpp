#include "shell/calls.h"

#include "commands/dispatch.h"
#include "shell/access_gate.h"
#include "shell/framework_commands.h"

namespace bolk::shell {

Expected<Call> decode_call(std::string_view text, const std::string& key) {
    if (!json_depth_within(text))
        return Expected<Call>::failure("malformed call: nested deeper than " +
                                       std::to_string(MAX_JSON_DEPTH) + " levels");
    Json message = Json::parse(text, nullptr, false);
    auto given = message.is_object() ? message.find("key") : message.end();
    if (key.empty() || given == message.end() || !given->is_string() || *given != key)
        return Expected<Call>::failure(NOT_THE_BRIDGE_TEXT);
    Call call;
    if (message.is_object() && message.contains("cmd") && message["cmd"].is_string()) {
        call.cmd = message["cmd"].get<std::string>();
        auto args = message.find("args");
        call.args = args == message.end() || args->is_null() ? Json::object() : *args;
        if (call.args.is_object()) return call;
    }
    return Expected<Call>::failure("malformed call: expected {cmd: text, args: object}");
}

void route_call(const ShellParts& parts, Call call, const PageOrigin& origin) {
    const std::string& label = parts.config.window.label;
    Admission a = admit_call(parts.config.access, call.cmd, label, label, origin);
    if (!a.admitted) {
        call.respond(Reply::failure(a.refusal));
        return;
    }
    if (call.cmd.rfind(FRAMEWORK_PREFIX, 0) == 0) {
        run_framework_command(parts, std::move(call), a.grants);
        return;
    }
    Responder respond = call.respond;
    const std::string name = call.cmd;
    if (!dispatch_command(call)) respond(Reply::failure(not_found_text(name)));
}

}  // namespace bolk::shell
