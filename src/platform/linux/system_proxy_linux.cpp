// The core sets the desktop's proxy itself in proxy mode and undoes it only when it closes
// cleanly. Whatever it leaves behind points at a port where nothing listens any more, so the
// program switches such a setting off, and never one that points anywhere else.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/identity.h"
#include "platform/config_file.h"
#include "platform/process.h"
#include "platform/system_proxy.h"

namespace bolk {
namespace {

constexpr std::chrono::milliseconds kToolLimit{10'000};

const std::string& port_text() {
    static const std::string p = std::to_string(PROXY_PORT);
    return p;
}

std::string trim(std::string s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// `gsettings get` prints GVariant text: strings in single quotes, numbers bare.
std::string gsettings_get(const std::string& schema, const std::string& key) {
    auto out = run_capture("gsettings", {"get", schema, key}, kToolLimit);
    if (!out) return "";
    std::string v = trim(*out);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    return v;
}

void clear_gnome() {
    if (gsettings_get("org.gnome.system.proxy", "mode") != "manual") return;
    bool ours = false;
    for (const char* kind : {"http", "https", "socks"}) {
        std::string schema = std::string("org.gnome.system.proxy.") + kind;
        if (gsettings_get(schema, "host") == "127.0.0.1" &&
            gsettings_get(schema, "port") == port_text()) {
            ours = true;
            break;
        }
    }
    if (ours) run_quiet("gsettings", {"set", "org.gnome.system.proxy", "mode", "none"}, kToolLimit);
}

std::string kde_config_file() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/kioslaverc";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/kioslaverc";
    return "";
}

bool on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / tool)) return true;
    }
    return false;
}

void clear_kde() {
    const std::string file = kde_config_file();
    if (file.empty()) return;
    std::ifstream in(file);
    if (!in) return;
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    in.close();

    const std::string needle = "127.0.0.1:" + port_text();
    bool in_group = false, ours = false;
    int type_line = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string l = trim(lines[i]);
        if (!l.empty() && l.front() == '[') {
            in_group = l == "[Proxy Settings]";
            continue;
        }
        if (!in_group) continue;
        auto eq = l.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
        if (key == "ProxyType" && value == "1") type_line = static_cast<int>(i);
        if ((key == "httpProxy" || key == "httpsProxy" || key == "socksProxy") &&
            value.find(needle) != std::string::npos) {
            ours = true;
        }
    }
    if (type_line < 0 || !ours) return;

    for (const char* tool : {"kwriteconfig6", "kwriteconfig5"}) {
        if (on_path(tool)) {
            run_quiet(
                tool,
                {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ProxyType", "0"},
                kToolLimit);
            return;
        }
    }
    // No KDE tool: change that one line ourselves. The new text goes to a fresh file of an
    // unguessable name that is renamed into place, so nothing planted beside the file is written
    // through; a file that belongs to someone else is left alone.
    lines[type_line] = "ProxyType=0";
    std::string text;
    for (const auto& l : lines) text += l + '\n';
    write_private_file(file, text);
}

}  // namespace

void clear_system_proxy() {
    clear_gnome();
    clear_kde();
}

}  // namespace bolk
