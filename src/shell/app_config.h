#pragma once

#include <cstdint>
#include <string>

#include "shell/access_list.h"
#include "shell/embedded_files.h"

namespace bolk::shell {

struct Rgba {
    std::uint8_t r, g, b, a;
};

// The one window. Settings the program relies on are spelled out even where they are the
// toolkit's defaults, so that nobody changes them by accident.
struct MainWindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "bolk";
    double width = 1000, height = 660;
    double min_width = 860, min_height = 580;
    bool center = true;
    // The page's own background, shown before it paints.
    Rgba background{46, 52, 64, 255};
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool skip_taskbar = false;
    // Website data is kept between runs: the page's stored settings must survive a restart.
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool devtools = false;
};

struct PackageInfo {
    std::string name = "bolk";
    std::string version = "1.0.0";
    std::string description = "bolk VPN";
};

// Everything the program is built with; made once at start-up and read-only afterwards.
struct AppConfig {
    std::string product_name = "bolk";
    std::string version = "1.0.0";
    std::string identifier;
    PackageInfo package;
    MainWindowConfig window;
    // The policy before the per-response nonce and script hashes are added.
    std::string csp;
    const EmbeddedFiles* files = nullptr;
    AccessList access;
    // PNG bytes of the window and tray icon; empty when the program carries none.
    std::string icon_png;
};

// The configuration routine: given the table of embedded files, the complete configuration.
AppConfig build_app_config(const EmbeddedFiles& files);

}  // namespace bolk::shell
