#pragma once

#include <gio/gio.h>

namespace bolk::shell {

// Settings this program puts in its own environment for GTK, WebKit and the page's process (which
// inherits it), and takes out again for the programs it opens: a browser started for a link gets
// the environment the program was started with, not the program's tuning of its own webview.

// Sets name=value unless the user set name already (the user's value stands). Call before any
// thread starts.
void set_own_env(const char* name, const char* value);

// Removes every variable set_own_env set from what `ctx` hands to the programs it starts.
void drop_own_env(GAppLaunchContext* ctx);

}  // namespace bolk::shell
