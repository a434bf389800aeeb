#include "shell/gtk/tray/tray_icon.h"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>

#include "shell/gtk/tray/dbus_menu.h"
#include "shell/gtk/tray/icon_pixmap.h"
#include "shell/gtk/tray/status_notifier_item.h"

namespace bolk::shell::tray {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

Expected<bool> fail(GError* error) {
    std::string text = error->message;
    g_error_free(error);
    return Expected<bool>::failure(std::move(text));
}

}  // namespace

// One icon on the session bus: the item and its menu exported, a well-known name of the form
// hosts look for, and a registration with the watcher, renewed whenever a watcher (re)appears.
class TrayIcon {
  public:
    TrayIcon(TrayIconOptions options, std::vector<IconPixmap> icon, int number)
        : bus_name_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                    std::to_string(number)),
          // Its title is what hosts list it under; the id serves for that.
          item_({options.id, options.tooltip, std::move(icon), kMenuPath},
                std::move(options.on_icon)),
          menu_(std::move(options.menu), std::move(options.on_menu)) {}

    ~TrayIcon() {
        if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
        // Dropping the name is what makes hosts take the icon away.
        if (owner_id_ != 0) g_bus_unown_name(owner_id_);
        item_.unexport();
        menu_.unexport();
        if (connection_) {
            g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    Expected<bool> start() {
        GError* error = nullptr;
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!connection_) return fail(error);
        // Both objects exist before the name appears, so a host that sees the name finds them.
        if (auto menu = menu_.export_on(connection_, kMenuPath); !menu) return menu;
        if (auto item = item_.export_on(connection_, kItemPath); !item) return item;
        owner_id_ = g_bus_own_name_on_connection(
            connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
            &TrayIcon::on_name_acquired, nullptr, this, nullptr);
        return true;
    }

  private:
    static void on_name_acquired(GDBusConnection* connection, const gchar*, gpointer self) {
        auto* icon = static_cast<TrayIcon*>(self);
        if (icon->watch_id_ != 0) return;
        // No watcher yet (no tray host runs): register as soon as one appears, and again after
        // a host restarts, since a new watcher knows nothing of earlier items.
        icon->watch_id_ =
            g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &TrayIcon::on_watcher_appeared, nullptr, self, nullptr);
    }

    static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                                    gpointer self) {
        auto* icon = static_cast<TrayIcon*>(self);
        // A refused registration leaves nothing to do but wait for the next watcher, so the
        // reply is not looked at.
        g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName,
                               "RegisterStatusNotifierItem",
                               g_variant_new("(s)", icon->bus_name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    std::string bus_name_;
    StatusNotifierItem item_;
    DbusMenu menu_;
    GDBusConnection* connection_ = nullptr;
    guint owner_id_ = 0;
    guint watch_id_ = 0;
};

namespace {

// The tray registry: keeps every icon from its creation to the exit clean-up, as the owner of
// the application's tray icons. Never destroyed by itself, so no bus traffic runs during static
// destruction; an icon still registered when the process ends is dropped by the bus.
struct TrayRegistry {
    std::vector<std::unique_ptr<TrayIcon>> icons;
    int built = 0;
};

TrayRegistry& registry() {
    static auto* r = new TrayRegistry;
    return *r;
}

}  // namespace

Expected<bool> build_tray_icon(TrayIconOptions options) {
    std::vector<IconPixmap> icon;
    if (!options.icon_png.empty()) {
        auto decoded = icon_pixmaps_from_png(options.icon_png);
        if (!decoded) return Expected<bool>::failure(decoded.error());
        icon = std::move(*decoded);
    }
    TrayRegistry& r = registry();
    auto tray = std::make_unique<TrayIcon>(std::move(options), std::move(icon), ++r.built);
    if (auto started = tray->start(); !started) return started;
    r.icons.push_back(std::move(tray));
    return true;
}

void remove_tray_icons() {
    registry().icons.clear();
}

}  // namespace bolk::shell::tray
