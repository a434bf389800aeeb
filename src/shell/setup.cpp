#include "platform/system_proxy.h"
#include "shell/shell_api.h"
#include "shell/tray_menu.h"
#include "shell/gtk/tray/tray_icon.h"

namespace bolk::shell {

bool setup_shell(std::string* error) {
    // A core of an earlier run that died or was killed may have left the system proxy pointing at
    // its port; without this the user's browser would stay cut off until the next connect.
    clear_system_proxy();

    tray::TrayIconOptions options;
    options.id = TRAY_ID;
    options.tooltip = "bolk";
    options.menu = tray_menu_items();
    options.icon_png = app_icon_png();
    options.on_menu = on_tray_menu;
    options.on_icon = on_tray_icon;
    // The tray registry keeps the icon until the exit clean-up removes it.
    auto built = tray::build_tray_icon(std::move(options));
    if (!built) {
        if (error) *error = built.error();
        return false;
    }
    return true;
}

}  // namespace bolk::shell
