/*
 * Exports the tray icon as a StatusNotifierItem. DbusObject registers the interface with this
 * class's static callbacks. on_get_property answers every read from property(), which builds fresh
 * values from looks_, and on_method_call maps the four click methods to a TrayEvent. Nothing
 * changes after construction, so no New* signal is emitted.
 */
#include "shell/gtk/tray/status_notifier_item.h"

namespace bolk::shell::tray {
namespace {

// DbusObject also uses this name to look up the interface in kIntrospection, so the two must
// agree.
constexpr const char* kInterface = "org.kde.StatusNotifierItem";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// Builds an a(iiay) of width, height and bytes for each image; the fixed array copies the bytes.
// An empty vector yields an empty array, which the overlay, attention and tooltip properties use.
GVariant* pixmaps(const std::vector<IconPixmap>& images) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const IconPixmap& image : images) {
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.argb.data(), image.argb.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", image.width, image.height, bytes);
    }
    return g_variant_builder_end(&b);
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(Looks looks, std::function<void(TrayEvent)> on_event)
    : looks_(std::move(looks)), on_event_(std::move(on_event)) {}

// Unexports so that GDBus stops passing `this` to the callbacks.
StatusNotifierItem::~StatusNotifierItem() {
    unexport();
}

Expected<bool> StatusNotifierItem::export_on(GDBusConnection* connection, const char* object_path) {
    // Static so one table serves every item; `this` goes out as user data and comes back as
    // `self`. There is no setter because every property is read-only.
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierItem::on_method_call, &StatusNotifierItem::on_get_property, nullptr, {}};
    return object_.export_on(connection, object_path, kIntrospection, kInterface, &vtable, this);
}

void StatusNotifierItem::unexport() {
    object_.unexport();
}

// The arguments (x, y, scroll delta and orientation) are not passed on; only which method was
// called becomes the event.
void StatusNotifierItem::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* method_name, GVariant*,
                                        GDBusMethodInvocation* invocation, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    const std::string method = method_name;
    TrayEvent event;
    if (method == "Activate") {
        event = TrayEvent::Activate;
    } else if (method == "SecondaryActivate") {
        event = TrayEvent::SecondaryActivate;
    } else if (method == "ContextMenu") {
        // Hosts open the exported menu themselves; this only tells that one asked.
        event = TrayEvent::ContextMenu;
    } else if (method == "Scroll") {
        event = TrayEvent::Scroll;
    } else {
        // Unknown methods get an error and raise no event.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method_name);
        return;
    }
    // The reply goes first, so the host is not held up by the handler; a null on_event_ simply
    // drops the click.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (item->on_event_) item->on_event_(event);
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                              const gchar*, const gchar* property_name,
                                              GError** error, gpointer self) {
    // A NULL from property() means the name is not one it builds, and the read gets
    // UnknownProperty.
    GVariant* value = static_cast<StatusNotifierItem*>(self)->property(property_name);
    if (!value) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s",
                    property_name);
    }
    return value;
}

// Each call builds a new floating value, which GDBus takes over.
GVariant* StatusNotifierItem::property(const std::string& name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    // Id and Title both report looks_.id.
    if (name == "Id" || name == "Title") return g_variant_new_string(looks_.id.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // No themed icon: hosts draw the pixmaps.
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    // The whole pixmap list is rebuilt on every read.
    if (name == "IconPixmap") return pixmaps(looks_.icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps({});
    if (name == "ToolTip") {
        // The tooltip struct is icon name, pixmaps, title and text; only the title slot carries
        // looks_.tooltip.
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}), looks_.tooltip.c_str(), "");
    }
    // FALSE tells hosts that a primary click calls Activate rather than opening the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // menu_path must be a valid D-Bus object path.
    if (name == "Menu") return g_variant_new_object_path(looks_.menu_path.c_str());
    return nullptr;
}

}  // namespace bolk::shell::tray
