#pragma once

#include <gio/gio.h>

#include "base/expected.h"

namespace bolk::shell::tray {

// One object exported on a D-Bus connection with one interface, described by introspection XML;
// unexported when this goes away.
class DbusObject {
  public:
    DbusObject() = default;
    ~DbusObject() { unexport(); }
    DbusObject(const DbusObject&) = delete;
    DbusObject& operator=(const DbusObject&) = delete;

    // Fails with GLib's text when the XML does not parse or the path is taken.
    Expected<bool> export_on(GDBusConnection* connection, const char* object_path,
                             const char* introspection_xml, const char* interface_name,
                             const GDBusInterfaceVTable* vtable, gpointer user_data);
    void unexport();

  private:
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
};

}  // namespace bolk::shell::tray
