#include "shell/gtk/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "commands/dispatch.h"
#include "core/supervisor.h"
#include "core/work_dirs.h"
#include "platform/thread.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/main_window.h"
#include "shell/gtk/opener.h"
#include "shell/gtk/render_path.h"
#include "shell/gtk/script_heap.h"
#include "shell/gtk/single_instance.h"
#include "shell/gtk/tray/tray_icon.h"
#include "shell/gtk/web_context.h"
#include "shell/setup.h"
#include "shell/start.h"

namespace bolk::shell {
namespace {

constexpr const char* START_FAILED_MESSAGE = "не удалось запустить bolk";
constexpr int START_FAILED_EXIT = 101;
constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

enum class RunEvent { Ready, Exit };

[[noreturn]] void fail_start(const std::string& description) {
    std::fprintf(stderr, "%s: %s\n", START_FAILED_MESSAGE, description.c_str());
    std::fflush(stderr);
    std::_Exit(START_FAILED_EXIT);
}

// On the exit event the core must not outlive the program: stop it, unless a command left the
// state poisoned, in which case nothing is touched.
void on_run_event(RunEvent event) {
    if (event != RunEvent::Exit) return;
    stop_core_at_exit();
}

// The session ending, a terminal closing or a plain `kill` ends the program like the tray's
// quit, so that the core and its system proxy do not stay behind. The exit code says which
// signal it was.
struct TerminateSignal {
    ShellApp* app;
    int signo;
};

gboolean on_terminate_signal(gpointer data) {
    const auto* s = static_cast<TerminateSignal*>(data);
    s->app->quit(128 + s->signo);
    return G_SOURCE_CONTINUE;
}

// The event loop is ready: the window first, then the setup step, which relies on it.
gboolean on_ready(gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    if (!app->window) create_main_window(*app);
    on_second_start([app] { app->show_window(); });
    std::string error;
    auto emit = [app](const std::string& name) { app->events->emit(name, Json(nullptr)); };
    if (!setup_shell(*app, emit, app->config.icon_png, &error)) {
        std::fprintf(stderr, "bolk: setup failed: %s\n", error.c_str());
        std::fflush(stderr);
        std::_Exit(START_FAILED_EXIT);
    }
    on_run_event(RunEvent::Ready);
    return G_SOURCE_REMOVE;
}

// Builds the application from its configuration: the toolkit, the webview's context under the
// program's data folder and the page's bridge. Fails with the description of what went wrong.
bool build_app(ShellApp& app, int* argc, char*** argv, std::string* error) {
    if (!gtk_init_check(argc, argv)) {
        const char* display = gdk_get_display_arg_name();
        *error = std::string("cannot open display: ") + (display ? display : "");
        return false;
    }
    Expected<std::filesystem::path> data = data_dir();
    if (!data) {
        *error = data.error();
        return false;
    }
    const std::filesystem::path cache =
        std::filesystem::path(g_get_user_cache_dir()) / app.config.identifier;
    if (!create_web_context(app, *data / "webview", cache / "webview", error)) return false;
    install_bridge(app);
    return true;
}

// The supervisor's listeners run on whatever thread saw the news; the page is reached from
// the main thread only.
void deliver_event(ShellApp* app, const char* name, const Json& payload) {
    struct Delivery {
        ShellApp* app;
        const char* name;
        Json payload;
    };
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
            if (d->app->events) d->app->events->emit(d->name, d->payload);
            return G_SOURCE_REMOVE;
        },
        new Delivery{app, name, payload});
}

}  // namespace

void start_app(int argc, char** argv) {
    // Before anything of WebKit exists: an inspector or automation port is opened only for the
    // test driver.
    const bool automation = automation_requested(argc, argv);
    if (!automation) forget_inspector_environment();
    choose_rendering_path();
    choose_script_heap_growth();
    choose_memory_watch();

    // The one managed state, in place before any command can run.
    core_supervisor();

    // The configuration is built on a thread with a large stack, joined at once.
    auto app = std::make_unique<ShellApp>();
    app->automation = automation;
    std::string thread_error;
    const bool joined = run_on_thread_and_join(
        [&app] {
            try {
                app->config = build_app_config(embedded_ui());
            } catch (const std::exception& e) {
                std::fprintf(stderr,
                             "bolk: the application configuration failed during its creation: %s\n",
                             e.what());
                std::_Exit(START_FAILED_EXIT);
            }
        },
        CONFIG_THREAD_STACK, &thread_error);
    if (!joined) {
        std::fprintf(stderr, "bolk: unable to create thread with 8MiB stack: %s\n",
                     thread_error.c_str());
        std::_Exit(START_FAILED_EXIT);
    }

    std::string build_error;
    if (!build_app(*app, &argc, &argv, &build_error)) fail_start(build_error);
    // Lives until the process ends: the toolkit's callbacks hold it.
    ShellApp* running = app.release();

    // The page learns from here, at once, of a core that ended on its own and of one that its
    // connection view did not start, instead of polling for either.
    core_supervisor().set_exit_listener(
        [running](const Json& payload) { deliver_event(running, "core-exit", payload); });
    core_supervisor().set_start_listener(
        [running](const Json& payload) { deliver_event(running, "core-start", payload); });

    for (int signo : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signo, on_terminate_signal, new TerminateSignal{running, signo});

    g_idle_add(on_ready, running);
    if (!running->exit_requested) gtk_main();

    on_run_event(RunEvent::Exit);
    // Release the tray's bus name before the process ends, so the host has had its answer to
    // the "Выйти" click and drops the icon at once.
    tray::remove_tray_icons();
    // Command tasks may still run on detached threads; ending here without running static
    // destructors keeps them from touching torn-down objects.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(running->exit_code);
}

void ShellApp::quit(int code) {
    if (exit_requested) return;
    exit_requested = true;
    exit_code = code;
    if (gtk_main_level() > 0) gtk_main_quit();
}

void ShellApp::run_script(const std::string& script) {
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void ShellApp::open_url(const std::string& url, std::function<void(const std::string&)> done) {
    open_with_default_handler(url, std::move(done));
}

Expected<bool> ShellApp::show_tray(tray::TrayIconOptions options) {
    return tray::build_tray_icon(std::move(options));
}

}  // namespace bolk::shell
