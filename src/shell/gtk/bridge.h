#pragma once

#include "commands/call.h"
#include "shell/access_list.h"
#include "shell/gtk/app.h"

namespace bolk::shell {

// The name of the webview's message channel the injected script posts to.
inline constexpr const char* BRIDGE_CHANNEL = "bolk";

// Makes the content manager of the window's webview: the page's global object `__BOLK__`
// injected before the page's own scripts, and the message channel whose calls go through the
// access gate to the framework commands or the dispatcher. Fills app.content.
void install_bridge(ShellApp& app);

// One call from the page in the window "main" whose document has `origin`: the gate, then the
// framework command or the dispatcher. The call is answered exactly once, on any thread.
void route_call(ShellApp& app, Call call, const PageOrigin& origin);

}  // namespace bolk::shell
