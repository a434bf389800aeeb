#pragma once

#include <string>

#include "base/json.h"

namespace bolk::shell {

// What the tray and the handlers may do to the application. All run on the main (GTK) thread.

// Shows the window "main", un-minimises it and gives it the focus. Best effort.
void show_main_window();

// Sends a global event to every page listener of `name` (for example "tray-toggle" with null).
void emit_global_event(const std::string& name, const Json& payload);

// Asks the application to exit with `code`: the exit handler stops the core (unless the state is
// poisoned), the tray is removed and the process ends with `code`.
void request_exit(int code);

// The program's own icon as PNG bytes (empty when it has none).
std::string app_icon_png();

// The setup step: runs once on the main thread after the window "main" exists. A failure is
// fatal: it returns false and sets `error`.
bool setup_shell(std::string* error);

}  // namespace bolk::shell
