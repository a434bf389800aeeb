#pragma once

#include <string_view>

#include "base/expected.h"
#include "commands/call.h"
#include "shell/access_list.h"
#include "shell/app_config.h"
#include "shell/event_hub.h"
#include "shell/shell.h"

namespace bolk::shell {

// The toolkit-free parts that a page's call reaches, alive as long as the application.
struct ShellParts {
    const AppConfig& config;
    Shell& shell;
    EventHub& events;
};

// The text of a bridge message, {"key": text, "cmd": text, "args": object or null}, as a call
// without its responder. Text nested deeper than MAX_JSON_DEPTH is refused before it is parsed
// (the parser and every later copy recurse once per level); a message whose key is not `key`,
// the one the injected bridge of the top frame carries, is refused before anything is read.
Expected<Call> decode_call(std::string_view text, const std::string& key);

// The text a page gets when its message does not come from the top frame's bridge.
inline constexpr const char* NOT_THE_BRIDGE_TEXT =
    "refused: the native side answers only the top frame of the program's own page";

// One call from the page in the window "main" whose document has `origin`: the gate, then the
// framework command or the dispatcher. The call is answered exactly once, on any thread.
void route_call(const ShellParts& parts, Call call, const PageOrigin& origin);

}  // namespace bolk::shell
