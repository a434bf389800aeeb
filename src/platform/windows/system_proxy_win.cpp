// The core sets the user's Internet Settings proxy itself in proxy mode and undoes it only when it
// closes cleanly; a terminated core leaves it pointing at a port where nothing listens any more.
// The program switches such a setting off, and never one that points anywhere else. The `reg`
// tool does the reading and writing, as an administrator would from the command line.
#include <chrono>
#include <string>

#include "base/identity.h"
#include "platform/process.h"
#include "platform/system_proxy.h"

namespace bolk {
namespace {

constexpr const char* INTERNET_SETTINGS_KEY =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// `reg` answers in well under a second; the limit only keeps a hung tool from holding the state
// lock for ever.
constexpr std::chrono::milliseconds kToolLimit{10'000};

}  // namespace

void clear_system_proxy() {
    auto query =
        run_capture("reg", {"query", INTERNET_SETTINGS_KEY, "/v", "ProxyServer"}, kToolLimit);
    // The needle is plain ASCII, so looking for it in the raw bytes finds exactly what a search
    // in the text decoded with replacement characters would find.
    const std::string needle = "127.0.0.1:" + std::to_string(PROXY_PORT);
    if (!query || query->find(needle) == std::string::npos) return;
    run_quiet(
        "reg",
        {"add", INTERNET_SETTINGS_KEY, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"},
        kToolLimit);
}

}  // namespace bolk
