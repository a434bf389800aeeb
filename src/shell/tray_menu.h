#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"
#include "shell/tray.h"

namespace bolk::shell {

inline constexpr const char* TRAY_ID = "bolk";
// Sent to the page with a null payload; the page treats it as a press of its power button.
inline constexpr const char* TRAY_TOGGLE_EVENT = "tray-toggle";

// The tray menu, in menu order: the ids its events carry and the texts it shows.
std::vector<tray::TrayMenuItem> tray_menu_items();

// A click on a menu item, by the item's id; unknown ids do nothing. "toggle" reaches the page
// through `emit` (the page's global event).
void on_tray_menu(Shell& shell, const std::function<void(const std::string&)>& emit,
                  const std::string& id);

// What the host reports about the icon: only a primary click (left button released) shows the
// window; the host opens the menu on a right click by itself.
void on_tray_icon(Shell& shell, tray::TrayEvent event);

}  // namespace bolk::shell
