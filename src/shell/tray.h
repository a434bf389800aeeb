#pragma once

#include <functional>
#include <string>
#include <vector>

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

}  // namespace bolk::shell::tray
