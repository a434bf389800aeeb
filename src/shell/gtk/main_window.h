#pragma once

#include <string>

#include "shell/gtk/app.h"

namespace bolk::shell {

// Creates the window "main" with its webview from the configuration, shows and focuses it, and
// starts loading the page. Fills app.window, app.view and app.events. Once per run.
void create_main_window(ShellApp& app);

}  // namespace bolk::shell
