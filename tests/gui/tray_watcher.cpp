// A stand-in org.kde.StatusNotifierWatcher for the tray tests: it owns the watcher's name on the
// session bus, takes registrations like a desktop's tray host, and lets a test look at and click
// the registered item through lines on standard input. Every answer and every notice is one JSON
// line on standard output:
//   {"event":"ready"}                               the watcher's name is ours
//   {"event":"registered","service":S,"owner":O}    an item registered (S as it gave it)
//   {"event":"unregistered","service":S}            its name left the bus
// Commands (each answered by one line {"ok":...} or {"error":"..."}; they act on the item that
// registered last):
//   item                      every org.kde.StatusNotifierItem property (byte arrays in base64)
//   menu                      the dbusmenu properties and GetLayout(0, -1, [])
//   call METHOD [ARGS]        an item method: Activate X Y, SecondaryActivate X Y, ContextMenu X Y,
//                             Scroll DELTA ORIENTATION
//   menu-call METHOD GVARIANT a dbusmenu method with its arguments in GVariant text, e.g.
//                             menu-call Event (2, "clicked", <0>, uint32 0)
//   click N                   Event(N, "clicked", <0>, 0) on the menu
//   quit
#include <gio/gio.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// kWatcherName is both the bus name this process must own and the interface its signal is sent on.
// kWatcherPath is where items send their registrations.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// main registers the object from the only interface here, so the method and property names in this
// XML decide which calls reach method_call and get_property.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Shared by every callback through its user-data pointer. It holds one item at a time: each new
// registration overwrites the last one, and an empty item_owner means no item.
struct Watcher {
    GDBusConnection* bus = nullptr;
    GMainLoop* loop = nullptr;
    std::string service;     // as registered
    std::string item_owner;  // bus name to call
    // Used when the registration names a bus name; method_call resets it on every registration.
    std::string item_path = "/StatusNotifierItem";
    // Id of the name watch on item_owner, or 0 before the first registration.
    guint item_watch = 0;
};

// std::endl flushes, so a test reading the pipe gets each line as soon as it is written.
void emit(const Json& j) {
    std::cout << j.dump() << std::endl;
}

// Converts a GVariant to JSON recursively. Byte strings are checked first because an ay would
// otherwise reach the ARRAY case and become a list of numbers; instead the bytes 01 02 03 become
// "AQID".
Json to_json(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING)) {
        gsize n = 0;
        const auto* data = static_cast<const guchar*>(g_variant_get_fixed_array(v, &n, 1));
        gchar* b64 = g_base64_encode(data, n);
        Json j = b64;
        g_free(b64);
        return j;
    }
    switch (g_variant_classify(v)) {
        case G_VARIANT_CLASS_BOOLEAN:
            return static_cast<bool>(g_variant_get_boolean(v));
        case G_VARIANT_CLASS_BYTE:
            return g_variant_get_byte(v);
        case G_VARIANT_CLASS_INT16:
            return g_variant_get_int16(v);
        case G_VARIANT_CLASS_UINT16:
            return g_variant_get_uint16(v);
        case G_VARIANT_CLASS_INT32:
            return g_variant_get_int32(v);
        case G_VARIANT_CLASS_UINT32:
            return g_variant_get_uint32(v);
        case G_VARIANT_CLASS_INT64:
            return g_variant_get_int64(v);
        case G_VARIANT_CLASS_UINT64:
            return g_variant_get_uint64(v);
        case G_VARIANT_CLASS_DOUBLE:
            return g_variant_get_double(v);
        case G_VARIANT_CLASS_STRING:
        case G_VARIANT_CLASS_OBJECT_PATH:
        case G_VARIANT_CLASS_SIGNATURE:
            return g_variant_get_string(v, nullptr);
        // Unwrapping variants lets a Properties.Get reply of type (v) show its inner value
        // directly.
        case G_VARIANT_CLASS_VARIANT: {
            GVariant* inner = g_variant_get_variant(v);
            Json j = to_json(inner);
            g_variant_unref(inner);
            return j;
        }
        case G_VARIANT_CLASS_ARRAY:
            // Arrays of dict entries, such as a{sv}, become objects. A key that is not a string is
            // keyed by its JSON text, so int32 key 5 becomes "5". A repeated key keeps the later
            // value.
            if (g_variant_type_is_dict_entry(g_variant_type_element(g_variant_get_type(v)))) {
                Json obj = Json::object();
                for (gsize i = 0; i < g_variant_n_children(v); ++i) {
                    GVariant* entry = g_variant_get_child_value(v, i);
                    GVariant* key = g_variant_get_child_value(entry, 0);
                    GVariant* value = g_variant_get_child_value(entry, 1);
                    Json k = to_json(key);
                    obj[k.is_string() ? k.get<std::string>() : k.dump()] = to_json(value);
                    g_variant_unref(value);
                    g_variant_unref(key);
                    g_variant_unref(entry);
                }
                return obj;
            }
            // Every other array is written like a tuple, as a JSON array of its children.
            [[fallthrough]];
        case G_VARIANT_CLASS_TUPLE: {
            Json arr = Json::array();
            for (gsize i = 0; i < g_variant_n_children(v); ++i) {
                GVariant* child = g_variant_get_child_value(v, i);
                arr.push_back(to_json(child));
                g_variant_unref(child);
            }
            return arr;
        }
        // Remaining classes, such as maybe and handle, are printed as annotated GVariant text,
        // e.g. "int32 5" style.
        default: {
            gchar* text = g_variant_print(v, TRUE);
            Json j = text;
            g_free(text);
            return j;
        }
    }
}

// A dbusmenu layout node (id, props, children) as {"id","props","children"}.
Json layout_json(GVariant* node) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The @ formats hand back owned references to props and children, which are released below.
    // The node must have the type (ia{sv}av).
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    Json j = {{"id", id}, {"props", to_json(props)}, {"children", Json::array()}};
    // Each child is boxed in a v, so it is unwrapped before recursing; the JSON keeps the tree's
    // nesting under "children".
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        j["children"].push_back(layout_json(child));
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return j;
}

// Makes a blocking call to the registered item's owner and consumes args. It returns the reply,
// which the caller must unref, or nullptr with the message in *error.
GVariant* call(Watcher& w, const char* path, const char* iface, const char* method, GVariant* args,
               Json* error) {
    if (w.item_owner.empty()) {
        // args comes floating from g_variant_new; sinking and then unreffing frees it, because no
        // call will consume it.
        if (args) g_variant_unref(g_variant_ref_sink(args));
        *error = "no item registered";
        return nullptr;
    }
    GError* e = nullptr;
    // The 5000 ms timeout bounds the wait. Until the call returns, stdin lines and bus callbacks
    // in this main loop are not dispatched.
    GVariant* r =
        g_dbus_connection_call_sync(w.bus, w.item_owner.c_str(), path, iface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) {
        *error = e->message;
        g_error_free(e);
    }
    return r;
}

// Parses one command line and returns its single JSON answer, which on_stdin prints.
Json run(Watcher& w, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    Json error;
    // Quitting only stops the loop after this callback, so the {"ok":true} answer is still
    // printed.
    if (cmd == "quit") {
        g_main_loop_quit(w.loop);
        return {{"ok", true}};
    }
    if (cmd == "item") {
        GVariant* r = call(w, w.item_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", kItemInterface), &error);
        if (!r) return {{"error", error}};
        // GetAll replies (a{sv}), so element 0 is the property object.
        Json j = to_json(r)[0];
        g_variant_unref(r);
        return {{"ok", j}};
    }
    if (cmd == "menu") {
        GVariant* item = call(w, w.item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kItemInterface, "Menu"), &error);
        if (!item) return {{"error", error}};
        // The Get reply (v) is unwrapped by to_json, so element 0 is the menu's object path
        // string.
        std::string menu_path = to_json(item)[0].get<std::string>();
        g_variant_unref(item);
        GVariant* props = call(w, menu_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", kMenuInterface), &error);
        if (!props) return {{"error", error}};
        Json j = {{"path", menu_path}, {"properties", to_json(props)[0]}};
        g_variant_unref(props);
        // An empty list of property names asks for every property. GetLayout(0, -1, ...) asks for
        // the root item and all depths below it.
        const gchar* none[] = {nullptr};
        GVariant* layout = call(w, menu_path.c_str(), kMenuInterface, "GetLayout",
                                g_variant_new("(ii^as)", 0, -1, none), &error);
        if (!layout) return {{"error", error}};
        guint32 revision = 0;
        GVariant* root = nullptr;
        // The reply is (u(ia{sv}av)): the layout revision and the root node.
        g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
        j["revision"] = revision;
        j["layout"] = layout_json(root);
        g_variant_unref(root);
        g_variant_unref(layout);
        return {{"ok", j}};
    }
    // Defaults are the item interface at the item path; click and menu-call switch both to the
    // menu.
    GVariant* args = nullptr;
    std::string method;
    std::string path = w.item_path;
    const char* iface = kItemInterface;
    if (cmd == "call") {
        in >> method;
        // Scroll takes (is); every other method name gets (ii). A number missing from the line
        // reads as 0, so "call Activate 10 20" sends (10, 20) and "call Activate" sends (0, 0).
        if (method == "Scroll") {
            int delta = 0;
            std::string orientation;
            in >> delta >> orientation;
            args = g_variant_new("(is)", delta, orientation.c_str());
        } else {
            int x = 0, y = 0;
            in >> x >> y;
            args = g_variant_new("(ii)", x, y);
        }
    } else if (cmd == "click" || cmd == "menu-call") {
        // The menu path is read again for each command, because the current item may have changed.
        GVariant* item = call(w, w.item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kItemInterface, "Menu"), &error);
        if (!item) return {{"error", error}};
        path = to_json(item)[0].get<std::string>();
        g_variant_unref(item);
        iface = kMenuInterface;
        if (cmd == "click") {
            int id = 0;
            in >> id;
            method = "Event";
            // "click 2" sends (2, "clicked", <int32 0>, uint32 0); the last field is the
            // timestamp.
            args = g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
        } else {
            in >> method;
            std::string text;
            // The rest of the line after the method name is GVariant text, typed by the parser. It
            // must be a tuple such as (2, "clicked", <0>, uint32 0).
            std::getline(in, text);
            GError* e = nullptr;
            args = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &e);
            if (!args) {
                Json j = {{"error", e->message}};
                g_error_free(e);
                return j;
            }
        }
    } else {
        // Blank lines never get here, because on_stdin skips them.
        return {{"error", "unknown command " + cmd}};
    }
    GVariant* r = call(w, path.c_str(), iface, method.c_str(), args, &error);
    if (!r) return {{"error", error}};
    // The whole reply tuple is converted, so the answer is a JSON array of the method's
    // out-arguments.
    Json j = to_json(r);
    g_variant_unref(r);
    return {{"ok", j}};
}

// Runs when the watched owner has no name on the bus, including at once if it had none when
// watched. Clearing makes later commands answer "no item registered" and empties
// RegisteredStatusNotifierItems.
void item_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* w = static_cast<Watcher*>(data);
    emit({{"event", "unregistered"}, {"service", w->service}});
    w->service.clear();
    w->item_owner.clear();
}

// Handles only RegisterStatusNotifierItem. Every other method, RegisterStatusNotifierHost
// included, just gets an empty reply.
void method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                 const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* w = static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        w->service = service;
        // Hosts accept a bus name or an object path on the sender's connection.
        if (service[0] == '/') {
            // E.g. service "/Item" from sender ":1.42" gives owner ":1.42" and path "/Item".
            w->item_owner = sender;
            w->item_path = service;
        } else {
            w->item_owner = service;
            w->item_path = "/StatusNotifierItem";
        }
        // Drops the old watch, so only the latest item's departure is reported.
        if (w->item_watch) g_bus_unwatch_name(w->item_watch);
        w->item_watch = g_bus_watch_name_on_connection(bus, w->item_owner.c_str(),
                                                       G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                       item_vanished, w, nullptr);
        // E.g. ":1.42/StatusNotifierItem"; the same key is listed by get_property.
        std::string key = w->item_owner + w->item_path;
        g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName,
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", key.c_str()), nullptr);
        // "owner" is the sender, which differs from item_owner when the item registered a
        // well-known name.
        emit({{"event", "registered"}, {"service", w->service}, {"owner", sender}});
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

// IsStatusNotifierHostRegistered is always true, so items see a host. Any other name, which is
// RegisteredStatusNotifierItems, gets an array with zero or one key.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer data) {
    auto* w = static_cast<Watcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    if (!w->item_owner.empty()) {
        g_variant_builder_add(&b, "s", (w->item_owner + w->item_path).c_str());
    }
    return g_variant_builder_end(&b);
}

// End of input or a read error stops the whole watcher, so closing stdin ends the process.
gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
    auto* w = static_cast<Watcher*>(data);
    gchar* line = nullptr;
    gsize len = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &len, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_main_loop_quit(w->loop);
        return G_SOURCE_REMOVE;
    }
    if (line) {
        std::string text(line);
        g_free(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Each non-blank line gets exactly one answer line.
        if (!text.empty()) emit(run(*w, text));
    }
    return G_SOURCE_CONTINUE;
}

// Tells the test it may now start the item, since registrations will reach this process.
void name_acquired(GDBusConnection*, const gchar*, gpointer) {
    emit({{"event", "ready"}});
}

// Called when the name cannot be owned or is lost; the process then exits with status 0.
void name_lost(GDBusConnection*, const gchar*, gpointer data) {
    std::cerr << "tray_watcher: cannot own " << kWatcherName << std::endl;
    g_main_loop_quit(static_cast<Watcher*>(data)->loop);
}

}  // namespace

int main() {
    Watcher w;
    GError* error = nullptr;
    w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!w.bus) {
        std::cerr << "tray_watcher: " << error->message << std::endl;
        return 1;
    }
    w.loop = g_main_loop_new(nullptr, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // No set_property is given; every property is read-only.
    static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
    // &w is the user data for both callbacks; w lives on main's stack until the loop ends.
    g_dbus_connection_register_object(w.bus, kWatcherPath, node->interfaces[0], &vtable, &w,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // DO_NOT_QUEUE makes a taken name call name_lost at once, instead of waiting in the owner
    // queue.
    g_bus_own_name_on_connection(w.bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                 name_acquired, name_lost, &w, nullptr);
    GIOChannel* in = g_io_channel_unix_new(0);
    // G_IO_HUP is watched too, so a closed stdin wakes on_stdin and reaches its EOF branch.
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, &w);
    g_main_loop_run(w.loop);
    g_io_channel_unref(in);
    // Sends any queued replies and signals before the process exits.
    g_dbus_connection_flush_sync(w.bus, nullptr, nullptr);
    return 0;
}
