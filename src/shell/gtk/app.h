#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "shell/calls.h"
#include "shell/event_hub.h"
#include "shell/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace bolk::shell {

// The running application on GTK and WebKitGTK: its configuration, the toolkit objects made from
// it, and the shell that the toolkit-free parts act on. Created by `start_app`, used on the main
// thread only, alive until the process ends.
struct ShellApp final : Shell {
    AppConfig config;
    // Started by the WebDriver service for end-to-end tests: automation is allowed.
    bool automation = false;

    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<EventHub> events;
    // The key that the injected bridge puts in every message; see `decode_call`.
    std::string bridge_key;
    // The message whose parts are arriving; main thread only.
    MessageParts message_parts;
    // When the page was loaded again after its web process ended, newest last.
    std::vector<std::int64_t> reloads;
    unsigned reload_source = 0;

    bool exit_requested = false;
    int exit_code = 0;

    // What a page's call reaches; only once the window exists.
    ShellParts parts() { return ShellParts{config, *this, *events}; }

    void show_window() override;
    void toggle_maximize() override;
    void quit(int code) override;
    void run_script(const std::string& script) override;
    void open_url(const std::string& url, std::function<void(const std::string&)> done) override;
    Expected<bool> show_tray(tray::TrayIconOptions options) override;
};

}  // namespace bolk::shell
