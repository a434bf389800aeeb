#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "shell/gtk/tray/dbus_object.h"
#include "shell/gtk/tray/tray_icon.h"

namespace bolk::shell::tray {

// The tray icon's menu as a com.canonical.dbusmenu object: a root (id 0) whose children are the
// items, numbered 1, 2, 3, ... in menu order. The menu never changes, so its layout revision
// stays 1 and it emits no update signals. A "clicked" event on an item runs `on_clicked` with the
// item's own id, on the thread that exported the object, after the caller has its reply.
class DbusMenu {
  public:
    DbusMenu(std::vector<TrayMenuItem> items, std::function<void(const std::string&)> on_clicked);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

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

    void method_call(const std::string& method, GVariant* parameters,
                     GDBusMethodInvocation* invocation);
    bool known(int id) const;
    GVariant* properties_of(int id, GVariant* names) const;
    GVariant* layout_of(int id, int depth, GVariant* names) const;
    void run_event(int id, const char* event_id);

    std::vector<TrayMenuItem> items_;
    std::function<void(const std::string&)> on_clicked_;
    DbusObject object_;
};

}  // namespace bolk::shell::tray
