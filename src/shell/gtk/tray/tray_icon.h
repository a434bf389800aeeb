#pragma once

#include "base/expected.h"
#include "shell/tray.h"

namespace bolk::shell::tray {

// Builds the tray icon on the session bus and hands it to the tray registry, which keeps it until
// `remove_tray_icons`. The icon appears in every tray host that runs now or starts later; with no
// host running the program goes on without one. Fails with the original text when the session bus
// cannot be reached, the objects cannot be exported or the icon cannot be decoded.
// Main thread only: the handlers run on the main loop.
Expected<bool> build_tray_icon(TrayIconOptions options);

// Removes every tray icon built so far: each drops its bus name, so hosts take it away at once
// rather than when the process ends. Part of the exit clean-up; safe to call more than once.
void remove_tray_icons();

}  // namespace bolk::shell::tray
