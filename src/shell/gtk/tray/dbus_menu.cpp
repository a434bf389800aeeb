/*
 * Serves the tray menu over D-Bus: each call enters through on_method_call and goes to
 * method_call, whose branches parse the arguments, check ids with known and answer from
 * properties_of and layout_of, which build GVariants from items_ alone. No per-client state is
 * kept, so the same request always gets the same answer. Replies go out before any click reaches
 * on_clicked_. A single-id method given an unknown id replies with an InvalidArgs error.
 */
#include "shell/gtk/tray/dbus_menu.h"

#include <cstring>

namespace bolk::shell::tray {
namespace {

// Must match the interface name inside kIntrospection, because DbusObject looks the interface up
// by this name.
constexpr const char* kInterface = "com.canonical.dbusmenu";
// The root stands for the menu itself, not an item; items take ids from 1, so id n is items_[n -
// 1].
constexpr int kRootId = 0;
// Sent with every GetLayout reply; it never rises because items_ is fixed after construction.
constexpr guint32 kRevision = 1;

// Parsed by DbusObject on each export; GDBus checks incoming arguments against these signatures,
// so the g_variant_get formats in method_call can rely on the types.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// `names` empty means every property.
bool wanted(GVariant* names, const char* name) {
    // An empty `as` asks for everything; for example, GetLayout with [] returns label, enabled and
    // visible for each item.
    if (g_variant_n_children(names) == 0) return true;
    GVariantIter iter;
    const gchar* n = nullptr;
    g_variant_iter_init(&iter, names);
    // &s borrows each string from `names` instead of copying it, so nothing in the loop needs
    // freeing.
    while (g_variant_iter_next(&iter, "&s", &n)) {
        if (std::strcmp(n, name) == 0) return true;
    }
    return false;
}

void return_unknown_item(GDBusMethodInvocation* invocation, int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "unknown menu item %d", id);
}

}  // namespace

DbusMenu::DbusMenu(std::vector<TrayMenuItem> items,
                   std::function<void(const std::string&)> on_clicked)
    : items_(std::move(items)), on_clicked_(std::move(on_clicked)) {}

// Unexports first, so GDBus can no longer call in with `this` as user data once the object is
// gone.
DbusMenu::~DbusMenu() {
    unexport();
}

Expected<bool> DbusMenu::export_on(GDBusConnection* connection, const char* object_path) {
    // Static so one table serves every menu; the instance comes back through user data as `self`.
    // There is no setter because every property is read-only.
    static const GDBusInterfaceVTable vtable = {
        &DbusMenu::on_method_call, &DbusMenu::on_get_property, nullptr, {}};
    return object_.export_on(connection, object_path, kIntrospection, kInterface, &vtable, this);
}

void DbusMenu::unexport() {
    object_.unexport();
}

bool DbusMenu::known(int id) const {
    // Valid ids run from 0 (the root) to the item count; with three items, 0 to 3 pass and -1 or 4
    // fail.
    return id >= kRootId && id <= static_cast<int>(items_.size());
}

// Returns a floating a{sv}; callers pass it through an @ format, which takes it over.
GVariant* DbusMenu::properties_of(int id, GVariant* names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    if (id == kRootId) {
        // The root carries only children-display, which tells hosts that its children form a
        // submenu.
        if (wanted(names, "children-display")) {
            g_variant_builder_add(&props, "{sv}", "children-display",
                                  g_variant_new_string("submenu"));
        }
    } else {
        // The caller must already have checked known(id); id 2 reads items_[1].
        const TrayMenuItem& item = items_[id - 1];
        if (wanted(names, "label")) {
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.text.c_str()));
        }
        // Items are always enabled and visible, so these values are constants.
        if (wanted(names, "enabled")) {
            g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        }
        if (wanted(names, "visible")) {
            g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
    }
    return g_variant_builder_end(&props);
}

// One node of the layout: (id, properties, children); a negative depth means "all levels".
GVariant* DbusMenu::layout_of(int id, int depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children, and depth 0 stops at the node itself. At depth 1 the items are
    // laid out with depth 0 and end there; a negative depth is passed on unchanged, so it never
    // reaches 0.
    if (id == kRootId && depth != 0) {
        for (int child = 1; child <= static_cast<int>(items_.size()); ++child) {
            g_variant_builder_add(&children, "v",
                                  layout_of(child, depth < 0 ? depth : depth - 1, names));
        }
    }
    // Passing &children ends the builder inside g_variant_new, so it needs no clear.
    return g_variant_new("(i@a{sv}av)", id, properties_of(id, names), &children);
}

void DbusMenu::run_event(int id, const char* event_id) {
    // "hovered", "opened" and "closed" only tell us what the user looks at.
    if (id == kRootId || std::strcmp(event_id, "clicked") != 0) return;
    // known() has ruled out ids above the count and the root has returned, so id - 1 is a valid
    // index. The callback gets the item's own string id, not its number.
    if (on_clicked_) on_clicked_(items_[id - 1].id);
}

void DbusMenu::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* method_name, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<DbusMenu*>(self)->method_call(method_name, parameters, invocation);
}

void DbusMenu::method_call(const std::string& method, GVariant* parameters,
                           GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
        gint32 parent = 0;
        gint32 depth = 0;
        GVariant* names = nullptr;
        // @as hands back a referenced GVariant, which is released after the reply. Only the parent
        // is checked; any depth is accepted.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        if (known(parent)) {
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(u@(ia{sv}av))", kRevision, layout_of(parent, depth, names)));
        } else {
            return_unknown_item(invocation, parent);
        }
        g_variant_unref(names);
    } else if (method == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        GVariantBuilder result;
        g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
        gsize count = 0;
        // The pointer points into `ids` itself and stays valid until `ids` is unreffed after the
        // loops.
        const gint32* wanted_ids =
            static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        if (count == 0) {
            // No ids asks for every item.
            for (int id = kRootId; id <= static_cast<int>(items_.size()); ++id) {
                // Starts at the root, so the reply covers ids 0 through the item count.
                g_variant_builder_add(&result, "(i@a{sv})", id, properties_of(id, names));
            }
        }
        // Unknown ids are dropped without an error, and a repeated id appears twice; with two
        // items, [1, 9, 1] gives two entries for 1.
        for (gsize i = 0; i < count; ++i) {
            if (known(wanted_ids[i])) {
                g_variant_builder_add(&result, "(i@a{sv})", wanted_ids[i],
                                      properties_of(wanted_ids[i], names));
            }
        }
        // g_variant_new ends the builder, and the reply takes over the result.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
        g_variant_unref(ids);
        g_variant_unref(names);
    } else if (method == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        if (!known(id)) {
            return_unknown_item(invocation, id);
            return;
        }
        // Wraps the one name as an `as` so that properties_of builds only that entry; sinking
        // turns both floating values into owned references, which are released below.
        GVariant* names = g_variant_new_strv(&name, 1);
        g_variant_ref_sink(names);
        GVariant* props = properties_of(id, names);
        g_variant_ref_sink(props);
        // NULL when properties_of emitted nothing under that name, for example label on the root
        // or any name it never builds. Otherwise it is a full reference: g_variant_new adds its
        // own, so this one is dropped.
        GVariant* value = g_variant_lookup_value(props, name, nullptr);
        if (value) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS,
                                                  "menu item %d has no property %s", id, name);
        }
        g_variant_unref(props);
        g_variant_unref(names);
    } else if (method == "Event") {
        gint32 id = 0;
        const gchar* event_id = nullptr;
        // Passing nullptr for the data and timestamp slots skips them.
        g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
        if (!known(id)) {
            return_unknown_item(invocation, id);
            return;
        }
        // Copied: the reply may free `parameters`.
        std::string event = event_id;
        // The reply goes first, so the caller never waits on whatever the click handler does.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        run_event(id, event.c_str());
    } else if (method == "EventGroup") {
        // Taken as a child so it can be walked with an iterator; it is unreffed once the loop is
        // done.
        GVariant* events = g_variant_get_child_value(parameters, 0);
        std::vector<std::pair<int, std::string>> accepted;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        GVariantIter iter;
        g_variant_iter_init(&iter, events);
        gint32 id = 0;
        const gchar* event_id = nullptr;
        const gsize total = g_variant_n_children(events);
        // &s borrows from `events`, so accepted copies each event id into a std::string before
        // `events` is released.
        while (g_variant_iter_next(&iter, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
            if (known(id)) {
                accepted.emplace_back(id, event_id);
            } else {
                g_variant_builder_add(&errors, "i", id);
            }
        }
        g_variant_unref(events);
        // Fails only when events were sent and every one was unknown. An empty list gets an empty
        // error array, and a mix returns the unknown ids while running the known ones. The errors
        // builder is never ended on this path, so it must be cleared.
        if (total > 0 && accepted.empty()) {
            g_variant_builder_clear(&errors);
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS,
                                                  "none of the menu items is known");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        // Runs after the reply, in the order the caller sent the events.
        for (const auto& [item, event] : accepted) run_event(item, event.c_str());
    } else if (method == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        if (known(id)) {
            // FALSE because the layout never changes, so the host never needs to fetch it again.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else {
            return_unknown_item(invocation, id);
        }
    } else if (method == "AboutToShowGroup") {
        GVariant* ids = g_variant_get_child_value(parameters, 0);
        gsize count = 0;
        const gint32* wanted_ids =
            static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        GVariantBuilder updates;
        GVariantBuilder errors;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        // Unknown ids go to idErrors; updatesNeeded always stays empty because no item ever needs
        // refreshing.
        for (gsize i = 0; i < count; ++i) {
            if (!known(wanted_ids[i])) g_variant_builder_add(&errors, "i", wanted_ids[i]);
        }
        g_variant_unref(ids);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(aiai)", &updates, &errors));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method.c_str());
    }
}

// These answers are the same for every menu, so `self` is unused; IconThemePath is an empty list.
GVariant* DbusMenu::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property_name, GError** error, gpointer) {
    const std::string name = property_name;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    // Setting the error and returning NULL makes GDBus send an error reply.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s",
                property_name);
    return nullptr;
}

}  // namespace bolk::shell::tray
