#include "shell/gtk/automation.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

#include "shell/gtk/main_window.h"

namespace bolk::shell {
namespace {

// The service may ask for the browsing context before the main loop has run the step that
// builds the window: build it now rather than answer with none, which fails the session.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    if (!app->view) create_main_window(*app);
    return app->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->config.product_name.c_str());
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

}  // namespace

bool automation_requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], AUTOMATION_FLAG) == 0) return true;
    return false;
}

void forget_inspector_environment() {
    for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
                             "WEBKIT_INSPECTOR_SESSION_SERVER"})
        unsetenv(name);
}

void allow_automation(ShellApp& app, WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
}

}  // namespace bolk::shell
