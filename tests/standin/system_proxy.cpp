/*
 * Switches the desktop proxy on and off by running gsettings and kwriteconfig with argument lists.
 * init() stores the host and port and finds the tools, so it must come before enable(). enable()
 * configures each desktop whose tools were found and stops at the first failing command. disable()
 * undoes only the mode or proxy type, and enabled_ tells it whether there is anything to undo.
 */
#include "system_proxy.h"

#include <vector>

#include "platform.h"

namespace standin {

namespace {

// run_program's empty result means success; any other text becomes the error.
std::optional<std::string> run(const std::vector<std::string>& argv) {
    std::string err = sys::run_program(argv);
    if (err.empty()) return std::nullopt;
    return err;
}

}  // namespace

std::optional<std::string> SystemProxy::init(const std::string& host, int port) {
    host_ = host;
    port_ = port;
    gsettings_ = sys::on_path("gsettings");
    for (const char* tool : {"kwriteconfig5", "kwriteconfig6"})
        if (kwriteconfig_.empty() && sys::on_path(tool)) kwriteconfig_ = tool;
    if (!gsettings_ && kwriteconfig_.empty()) return std::string("unsupported desktop environment");
    return std::nullopt;
}

std::optional<std::string> SystemProxy::enable() {
    const std::string port = std::to_string(port_);
    // When both tool sets exist, both desktops are configured; for GNOME the http flag comes
    // first, then the host and port of four schemes, use-same-proxy, and the manual mode.
    if (gsettings_) {
        if (auto e = run({"gsettings", "set", "org.gnome.system.proxy.http", "enabled", "true"}))
            return e;
        for (const char* type : {"ftp", "http", "https", "socks"}) {
            std::string schema = std::string("org.gnome.system.proxy.") + type;
            if (auto e = run({"gsettings", "set", schema, "host", host_})) return e;
            if (auto e = run({"gsettings", "set", schema, "port", port})) return e;
        }
        if (auto e = run({"gsettings", "set", "org.gnome.system.proxy", "use-same-proxy", "true"}))
            return e;
        if (auto e = run({"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"}))
            return e;
    }
    if (!kwriteconfig_.empty()) {
        auto kde = [&](const std::string& key, const std::string& value) {
            return run({kwriteconfig_, "--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                        key, value});
        };
        if (auto e = kde("ProxyType", "1")) return e;
        const std::string address = host_ + ":" + port;
        for (const char* type : {"ftp", "http", "https", "socks"}) {
            std::string scheme = std::string(type) == "socks" ? "socks://" : "http://";
            if (auto e = kde(std::string(type) + "Proxy", scheme + address)) return e;
        }
        if (auto e = kde("Authmode", "0")) return e;
        // The signal makes running KIO clients reread kioslaverc.
        if (auto e = run({"dbus-send", "--type=signal", "/KIO/Scheduler",
                          "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:''"}))
            return e;
    }
    // enabled_ is set only after every command has succeeded; a failure midway leaves it false, so
    // disable() then does nothing.
    enabled_ = true;
    return std::nullopt;
}

std::optional<std::string> SystemProxy::disable() {
    if (!enabled_) return std::nullopt;
    // The flag is cleared before the commands run, so a failed disable is not tried again.
    enabled_ = false;
    if (gsettings_)
        if (auto e = run({"gsettings", "set", "org.gnome.system.proxy", "mode", "none"})) return e;
    if (!kwriteconfig_.empty()) {
        if (auto e = run({kwriteconfig_, "--file", "kioslaverc", "--group", "Proxy Settings",
                          "--key", "ProxyType", "0"}))
            return e;
        if (auto e = run({"dbus-send", "--type=signal", "/KIO/Scheduler",
                          "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:''"}))
            return e;
    }
    return std::nullopt;
}

}  // namespace standin
