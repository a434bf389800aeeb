#include "shell/setup.h"

#include "platform/system_proxy.h"
#include "shell/tray_menu.h"

namespace bolk::shell {

bool setup_shell(Shell& shell, std::function<void(const std::string&)> emit,
                 const std::string& icon_png, std::string* error) {
    // A core of an earlier run that died or was killed may have left the system proxy pointing at
    // its port; without this the user's browser would stay cut off until the next connect.
    clear_system_proxy();

    tray::TrayIconOptions options;
    options.id = TRAY_ID;
    options.tooltip = "bolk";
    options.menu = tray_menu_items();
    options.icon_png = icon_png;
    options.on_menu = [&shell, emit = std::move(emit)](const std::string& id) {
        on_tray_menu(shell, emit, id);
    };
    options.on_icon = [&shell](tray::TrayEvent event) { on_tray_icon(shell, event); };
    auto shown = shell.show_tray(std::move(options));
    if (!shown) {
        if (error) *error = shown.error();
        return false;
    }
    return true;
}

}  // namespace bolk::shell
