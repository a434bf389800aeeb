/*
 * Opens an address with the desktop's default handler without waiting: the caller's callback goes
 * to GIO as a heap copy, and the completion handler takes it back and runs it once. The launch
 * context comes from the display when one exists, with the program's own environment settings
 * removed.
 */
#include "shell/gtk/opener.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>

#include "shell/gtk/program_env.h"

namespace bolk::shell {
namespace {

using Done = std::function<void(const std::string&)>;

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    // Owning the copy here frees it after either branch has run it.
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        (*done)("");
    } else {
        (*done)(error ? error->message : "the address could not be opened");
        g_clear_error(&error);
    }
}

}  // namespace

void open_with_default_handler(const std::string& url, Done done) {
    GdkDisplay* display = gdk_display_get_default();
    GAppLaunchContext* ctx = display
                                 ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
                                 : g_app_launch_context_new();
    drop_own_env(ctx);
    g_app_info_launch_default_for_uri_async(url.c_str(), ctx, nullptr, on_launched,
                                            new Done(std::move(done)));
    g_object_unref(ctx);
}

}  // namespace bolk::shell
