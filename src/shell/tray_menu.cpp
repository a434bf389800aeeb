#include "shell/tray_menu.h"

#include "shell/shell_api.h"

namespace bolk::shell {

std::vector<tray::TrayMenuItem> tray_menu_items() {
    return {
        {"show", "Открыть bolk"},
        {"toggle", "Подключить / отключить"},
        {"quit", "Выйти"},
    };
}

void on_tray_menu(const std::string& id) {
    if (id == "toggle") {
        // The tray never drives the core: connecting and disconnecting stay the page's decisions.
        emit_global_event(TRAY_TOGGLE_EVENT, Json(nullptr));
    } else if (id == "show") {
        show_main_window();
    } else if (id == "quit") {
        request_exit(0);
    }
}

void on_tray_icon(tray::TrayEvent event) {
    if (event == tray::TrayEvent::Activate) show_main_window();
}

}  // namespace bolk::shell
