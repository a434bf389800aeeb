#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/expected.h"

namespace bolk::shell::tray {

struct TrayMenuItem {
    std::string id;    // what the item's menu event carries
    std::string text;  // the label, shown as is
};

// What the tray host reports about the icon itself.
enum class TrayEvent {
    Activate,           // primary click (the left button released over the icon)
    SecondaryActivate,  // middle click
    ContextMenu,        // the host asks the item to show its menu itself
    Scroll,
};

struct TrayIconOptions {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    // PNG bytes; empty for an icon without an image.
    std::string icon_png;
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(TrayEvent)> on_icon;
};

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
