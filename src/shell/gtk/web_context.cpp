#include "shell/gtk/web_context.h"

#include <webkit2/webkit2.h>

#include <system_error>

#include "shell/gtk/automation.h"
#include "shell/gtk/page_server.h"

namespace bolk::shell {

bool create_web_context(ShellApp& app, const std::filesystem::path& data_dir,
                        const std::filesystem::path& cache_dir, std::string* error) {
    std::error_code ec;
    for (const auto& dir : {data_dir, cache_dir}) {
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            *error = dir.string() + ": " + ec.message();
            return false;
        }
    }
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    // One local page, no browsing: the memory cache buys nothing and costs memory.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_page_scheme(context, &app.config);
    if (app.automation) allow_automation(app, context);
    app.context = context;
    return true;
}

}  // namespace bolk::shell
