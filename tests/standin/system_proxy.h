#pragma once

// The desktop proxy setting as the core makes it on Linux: GNOME through gsettings, KDE
// through kwriteconfig5/6, each run with an argument list (no shell). Switching off sets only
// the mode (GNOME) or the proxy type (KDE) back.

#include <optional>
#include <string>

namespace standin {

class SystemProxy {
  public:
    // Finds the desktop's tools; "unsupported desktop environment" when there are none.
    std::optional<std::string> init(const std::string& host, int port);
    std::optional<std::string> enable();
    std::optional<std::string> disable();
    bool enabled() const { return enabled_; }

  private:
    bool gsettings_ = false;
    std::string kwriteconfig_;
    std::string host_;
    int port_ = 0;
    bool enabled_ = false;
};

}  // namespace standin
