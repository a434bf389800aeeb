#pragma once

#include <functional>
#include <string>

#include "shell/shell.h"

namespace bolk::shell {

// The setup step: runs once on the main thread after the window "main" exists. Clears a system
// proxy left by an earlier run and puts up the tray icon (`icon_png`, may be empty) whose
// "toggle" item sends the page's global event through `emit` (the event's name, null payload).
// A failure is fatal: false with `error` set.
bool setup_shell(Shell& shell, std::function<void(const std::string&)> emit,
                 const std::string& icon_png, std::string* error);

}  // namespace bolk::shell
