#include "shell/gtk/single_instance.h"

#include <gio/gio.h>

#include <cstdio>

#include "base/identity.h"
#include "shell/start.h"

namespace bolk::shell {
namespace {

// The application's unique name on the session bus. The bus gives it up the moment the process
// ends in any way (SIGKILL included), so a crashed copy never blocks the next start, and test
// runs on separate session buses never see each other.
GApplication* g_registration = nullptr;
std::function<void()>* g_bring_forward = nullptr;

void on_activate(GApplication*, gpointer) {
    if (g_bring_forward && *g_bring_forward) (*g_bring_forward)();
}

}  // namespace

bool forward_to_running_copy() {
    GApplication* app = g_application_new(APP_IDENTIFIER, G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        // Without a session bus there is no running copy to find; the tray's setup step fails
        // on the same missing bus with its own text.
        std::fprintf(stderr, "bolk: no check for a running copy: %s\n",
                     error ? error->message : "the session bus is not reachable");
        g_clear_error(&error);
        g_object_unref(app);
        return false;
    }
    if (g_application_get_is_remote(app)) {
        g_application_activate(app);
        // The request leaves only when the connection is flushed; the process ends right after.
        if (GDBusConnection* bus = g_application_get_dbus_connection(app))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return true;
    }
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    g_registration = app;
    return false;
}

void on_second_start(std::function<void()> bring_forward) {
    if (!g_bring_forward) g_bring_forward = new std::function<void()>;
    *g_bring_forward = std::move(bring_forward);
}

}  // namespace bolk::shell
