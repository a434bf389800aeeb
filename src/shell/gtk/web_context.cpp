#include "shell/gtk/web_context.h"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/paths.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/page_server.h"

namespace bolk::shell {
namespace {

constexpr const char* BWRAP_PATH = "/usr/bin/bwrap";

}  // namespace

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
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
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
