#include "shell/tray_menu.h"

namespace bolk::shell {

std::vector<tray::TrayMenuItem> tray_menu_items() {
    return {
        {"show", "Открыть bolk"},
        {"toggle", "Подключить / отключить"},
        {"quit", "Выйти"},
    };
}

void on_tray_menu(Shell& shell, const std::function<void(const std::string&)>& emit,
                  const std::string& id) {
    if (id == "toggle") {
        // The tray never drives the core: connecting and disconnecting stay the page's decisions.
        emit(TRAY_TOGGLE_EVENT);
    } else if (id == "show") {
        shell.show_window();
    } else if (id == "quit") {
        shell.quit(0);
    }
}

void on_tray_icon(Shell& shell, tray::TrayEvent event) {
    if (event == tray::TrayEvent::Activate) shell.show_window();
}

}  // namespace bolk::shell
