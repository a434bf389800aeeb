#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "shell/gtk/tray/dbus_object.h"
#include "shell/gtk/tray/icon_pixmap.h"
#include "shell/gtk/tray/tray_icon.h"

namespace bolk::shell::tray {

// The tray icon itself as an org.kde.StatusNotifierItem object: a passive description (id, title,
// tooltip, pixmaps, the path of its menu object) plus the host's clicks, which go to `on_event`
// on the thread that exported the object, after the host has its reply.
class StatusNotifierItem {
  public:
    struct Looks {
        std::string id;
        std::string tooltip;
        std::vector<IconPixmap> icon;
        std::string menu_path;
    };

    StatusNotifierItem(Looks looks, std::function<void(TrayEvent)> on_event);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    Expected<bool> export_on(GDBusConnection* connection, const char* object_path);
    void unexport();

  private:
    static void on_method_call(GDBusConnection*, const gchar* sender, const gchar* object_path,
                               const gchar* interface_name, const gchar* method_name,
                               GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar* sender,
                                     const gchar* object_path, const gchar* interface_name,
                                     const gchar* property_name, GError** error, gpointer self);

    GVariant* property(const std::string& name) const;

    Looks looks_;
    std::function<void(TrayEvent)> on_event_;
    DbusObject object_;
};

}  // namespace bolk::shell::tray
