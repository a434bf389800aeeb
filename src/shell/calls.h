#pragma once

#include "commands/call.h"
#include "shell/access_list.h"
#include "shell/app_config.h"
#include "shell/bridge_message.h"
#include "shell/event_hub.h"
#include "shell/shell.h"

namespace bolk::shell {

// The toolkit-free parts that a page's call reaches, alive as long as the application.
struct ShellParts {
    const AppConfig& config;
    Shell& shell;
    EventHub& events;
};

// One call from the page in the window "main" whose document has `origin`: the gate, then the
// framework command or the dispatcher. The call is answered exactly once, on any thread.
void route_call(const ShellParts& parts, Call call, const PageOrigin& origin);

}  // namespace bolk::shell
