#include "shell/gtk/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/page_files.h"

namespace bolk::shell {
namespace {

// Every request to close the window hides it instead: the program lives on in the tray, and the
// page stays loaded so that showing it again restarts nothing.
gboolean hide_on_close(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    return TRUE;
}

// The page asked to close its own window (window.close()). Outside tests that is a close request
// like any other. Under automation the WebDriver service closes the browser this way when its
// session ends, so the run ends.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    if (app->automation) {
        app->quit(0);
        return;
    }
    hide_on_close(app->window, nullptr, nullptr);
}

// The window shows the program's own page and nothing else: navigation elsewhere is refused,
// and no page may open windows. Outside links go through the opener to the system browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (is_own_origin(uri))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// Listeners belong to the document that registered them.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && app->events) app->events->forget_all();
}

// A page whose web process ended (a crash, the memory limit, a kill) shows its last frame
// forever and answers nothing: load it again; the page re-adopts a running core as after any
// reload. At most RELOAD_BUDGET loads in any RELOAD_WINDOW_US, so that a page that brings its
// process down while loading cannot loop; a reload over the budget waits until it allows one.
constexpr std::size_t RELOAD_BUDGET = 3;
constexpr gint64 RELOAD_WINDOW_US = 60 * G_USEC_PER_SEC;

gboolean reload_page(gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    app->reload_source = 0;
    const gint64 now = g_get_monotonic_time();
    std::erase_if(app->reloads, [now](gint64 t) { return now - t >= RELOAD_WINDOW_US; });
    if (app->reloads.size() >= RELOAD_BUDGET) {
        const gint64 wait_us = app->reloads.front() + RELOAD_WINDOW_US - now;
        app->reload_source =
            g_timeout_add(static_cast<guint>(wait_us / 1000 + 1), reload_page, app);
        return G_SOURCE_REMOVE;
    }
    app->reloads.push_back(now);
    std::fprintf(stderr, "bolk: the page's web process ended; loading the page again\n");
    webkit_web_view_load_uri(app->view, page_url(app->config.window.url).c_str());
    return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    // Ended on purpose by the program itself: nothing to recover.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (app->reload_source == 0) app->reload_source = g_idle_add(reload_page, app);
}

void set_icon(GtkWindow* window, const std::string& png) {
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
        gtk_window_set_icon(window, pixbuf);
    g_object_unref(loader);
}

void set_background(GtkWidget* window, WebKitWebView* view, const Rgba& c) {
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: #%02X%02X%02X; }", c.r, c.g, c.b);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
}

WebKitSettings* make_settings(const MainWindowConfig& w) {
    WebKitSettings* s = webkit_settings_new();
    webkit_settings_set_enable_javascript(s, TRUE);
    webkit_settings_set_enable_developer_extras(s, w.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    return s;
}

}  // namespace

void create_main_window(ShellApp& app) {
    const MainWindowConfig& w = app.config.window;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, w.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(w.width),
                                static_cast<int>(w.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(w.min_width);
    hints.min_height = static_cast<int>(w.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), w.closable);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), w.skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), w.focus);
    if (w.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    set_icon(GTK_WINDOW(window), app.config.icon_png);
    g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_close), nullptr);

    WebKitSettings* settings = make_settings(w);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", app.context, "user-content-manager", app.content,
        "settings", settings, "is-controlled-by-automation", app.automation, nullptr));
    g_object_unref(settings);
    set_background(window, view, w.background);
    app.window = window;
    app.view = view;
    app.events = std::make_unique<EventHub>(app);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &app);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), &app);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, page_url(w.url).c_str());
    if (w.visible) {
        gtk_widget_show_all(window);
        if (w.focus) gtk_window_present(GTK_WINDOW(window));
    }
}

void ShellApp::toggle_maximize() {
    if (!window || !config.window.maximizable || !config.window.resizable) return;
    GtkWindow* w = GTK_WINDOW(window);
    if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
    else
        gtk_window_maximize(w);
}

void ShellApp::show_window() {
    if (!window) return;
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace bolk::shell
