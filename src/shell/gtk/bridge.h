#pragma once

#include "shell/gtk/app.h"

namespace bolk::shell {

// The name of the webview's message channel the injected script posts to.
inline constexpr const char* BRIDGE_CHANNEL = "bolk";
// The injected script's placeholder for the run's bridge key.
inline constexpr const char* BRIDGE_KEY_PLACEHOLDER = "__BOLK_BRIDGE_KEY__";

// Makes the content manager of the window's webview: the page's global object `__BOLK__`
// injected before the page's own scripts, and the message channel whose calls go through the
// access gate to the framework commands or the dispatcher. Fills app.content and app.bridge_key.
void install_bridge(ShellApp& app);

}  // namespace bolk::shell
