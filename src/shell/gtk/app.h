#pragma once

#include <memory>
#include <string>

#include "shell/app_config.h"
#include "shell/event_hub.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace bolk::shell {

// The running application: its configuration and the toolkit objects made from it. Created by
// `start_app`, used on the main thread only, alive until the process ends.
struct ShellApp {
    AppConfig config;
    // Started by the WebDriver service for end-to-end tests: automation is allowed.
    bool automation = false;

    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<EventHub> events;

    bool exit_requested = false;
    int exit_code = 0;
};

// The application while it runs; nullptr before start-up has built it.
ShellApp* current_app();

// The program's entry point: assembles, builds and runs the application. Does not return: the
// process ends with the exit code of the run (0 after quit, 101 when start-up fails).
[[noreturn]] void start_app(int argc, char** argv);

}  // namespace bolk::shell
