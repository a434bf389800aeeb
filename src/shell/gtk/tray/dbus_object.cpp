/*
 * Wraps one GDBus registration: export_on registers the named interface from the XML with the
 * caller's vtable and user data, keeping the id and a connection reference for unexport. An id of
 * 0 means nothing is exported.
 */
#include "shell/gtk/tray/dbus_object.h"

#include <string>

namespace bolk::shell::tray {
namespace {

Expected<bool> failure(GError* error) {
    std::string text = error->message;
    g_error_free(error);
    return Expected<bool>::failure(std::move(text));
}

}  // namespace

Expected<bool> DbusObject::export_on(GDBusConnection* connection, const char* object_path,
                                     const char* introspection_xml, const char* interface_name,
                                     const GDBusInterfaceVTable* vtable, gpointer user_data) {
    // Drops any earlier export, so a second call moves the object instead of leaving two
    // registrations.
    unexport();
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, &error);
    if (!node) return failure(error);
    registration_ = g_dbus_connection_register_object(
        connection, object_path, g_dbus_node_info_lookup_interface(node, interface_name), vtable,
        user_data, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (registration_ == 0) return failure(error);
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    return true;
}

void DbusObject::unexport() {
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    registration_ = 0;
    g_clear_object(&connection_);
}

}  // namespace bolk::shell::tray
