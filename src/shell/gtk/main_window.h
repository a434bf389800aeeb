#pragma once

#include <string>

#include "shell/gtk/app.h"

namespace bolk::shell {

// Creates the window "main" with its webview from the configuration, shows and focuses it, and
// starts loading the page. Fills app.window, app.view and app.events.
void create_main_window(ShellApp& app);

// The page's own origin: bolk://localhost.
inline constexpr const char* PAGE_SCHEME = "bolk";
inline constexpr const char* PAGE_HOST = "localhost";
std::string page_url(const std::string& file);
// Whether `uri` belongs to the program's own origin.
bool is_own_origin(const char* uri);

// Maximises the window, or restores it when it is maximised.
void toggle_maximize(ShellApp& app);

}  // namespace bolk::shell
