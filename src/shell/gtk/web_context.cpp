#include "shell/gtk/web_context.h"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/paths.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/page_server.h"
#include "shell/gtk/program_env.h"

namespace bolk::shell {
namespace {

constexpr const char* BWRAP_PATH = "/usr/bin/bwrap";

// WebKit's page process gives memory back (a full collection of the page's garbage, its caches,
// its allocator's free pages) only under memory pressure, which by default begins at a third of
// the machine's memory, up to 3 GB: after a delay test of 20,000 servers the process kept
// 105-155 MiB of its own. With a limit of 300 MiB it releases above 100 (a third) and harder
// above 150 (half), and that figure came down to ~95, the list's live data. Smaller lists never
// reach the limit's third, so nothing changes for them. The limit never ends the process.
// Each check reads the process's /proc/self/smaps whole, 13-18 ms of its main thread at any list
// size: every 20 s that was a third of a hidden window's idle cost, and a release is itself a long
// task. Once a minute the hidden window went from 0.24 to 0.19 % of a core, and the delay test's
// peak did not grow (the releases during it came fewer, not later than the test's end).
constexpr guint PAGE_MEMORY_LIMIT_MB = 300;
constexpr double PAGE_MEMORY_CHECK_SECONDS = 60;

}  // namespace

void choose_memory_watch() {
    // The page's process watches its own memory against PAGE_MEMORY_LIMIT_MB. WebKit's watch of
    // the whole machine's memory (a thread of this process reading the system's memory figures
    // every few seconds, for every page process it has) adds nothing for one page under its own
    // limit, and it was this process's largest cost while the window is hidden: 27 ms a minute
    // of 45.
    set_own_env("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
}

bool create_web_context(ShellApp& app, const std::filesystem::path& data_dir,
                        const std::filesystem::path& cache_dir, std::string* error) {
    // The website data holds the page's local storage (the subscription address among it):
    // both folders get the same checks and private mode as the program's work folders.
    for (const auto& dir : {data_dir, cache_dir}) {
        Expected<std::filesystem::path> made = create_private_dirs(dir);
        if (!made) {
            *error = dir.string() + ": " + made.error();
            return false;
        }
    }
    // The page's web process runs inside WebKit's bubblewrap sandbox. WebKit runs bwrap from the
    // one path its build names; a missing one is a start-up failure with its reason here rather
    // than whatever WebKit makes of it when the web process starts.
    if (::access(BWRAP_PATH, X_OK) != 0) {
        *error = std::string("the web page sandbox needs bubblewrap (") + BWRAP_PATH +
                 "), which is not installed";
        return false;
    }
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, PAGE_MEMORY_LIMIT_MB);
    webkit_memory_pressure_settings_set_poll_interval(pressure, PAGE_MEMORY_CHECK_SECONDS);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    auto* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                        "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context, TRUE);

    // One local page, no browsing: the memory cache buys nothing and costs memory.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_page_scheme(context, &app.config);
    if (app.automation) allow_automation(app, context);
    app.context = context;
    return true;
}

}  // namespace bolk::shell
