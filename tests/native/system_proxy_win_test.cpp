// The clean-up against the real `reg` tool and the user's real Internet Settings (under Wine,
// the registry of the test run's own prefix).
#include <gtest/gtest.h>

#include "platform/system_proxy.h"
#include "test_support.h"
#include "test_support_win.h"

namespace bolk {
namespace {

using test::proxy_enable;
using test::proxy_server;
using test::Sandbox;

TEST(ClearSystemProxyWin, SwitchesOffOnlyTheCoresProxy) {
    struct Case {
        const char* name;
        const char* server;  // nullptr: no "ProxyServer" value
        DWORD enable;
        bool cleared;
    } cases[] = {
        {"the core's proxy", "127.0.0.1:17890", 1, true},
        {"as the core writes it", "http://127.0.0.1:17890", 1, true},
        {"one protocol of several", "http=10.0.0.1:3128;https=127.0.0.1:17890;socks=10.0.0.1:1080",
         1, true},
        {"more digits after the port", "127.0.0.1:178901", 1, true},
        {"already off stays off", "127.0.0.1:17890", 0, true},
        {"the control port", "127.0.0.1:17891", 1, false},
        {"localhost is someone else's", "localhost:17890", 1, false},
        {"another proxy", "10.0.0.1:3128", 1, false},
        {"no ProxyServer value", nullptr, 1, false},
    };
    for (const auto& c : cases) {
        // Built inside the loop, so each case runs in a sandbox of its own.
        Sandbox sb;
        if (c.server) test::set_proxy_server(c.server);
        test::set_proxy_enable(c.enable);
        clear_system_proxy();
        // A cleared case expects 0; any other case expects the enable value it wrote, e.g. 1 for
        // "another proxy".
        EXPECT_EQ(proxy_enable(), c.cleared ? 0u : c.enable) << c.name;
        if (c.server) {
            EXPECT_EQ(proxy_server(), c.server) << c.name << ": ProxyServer is never changed";
        } else {
            EXPECT_EQ(proxy_server(), std::nullopt) << c.name;
        }
    }
}

// PATH points only at the sandbox root, so the reg tool cannot be found. ProxyEnable must then
// stay 1, even though the server is the core's.
TEST(ClearSystemProxyWin, WithoutTheRegToolNothingHappens) {
    Sandbox sb;
    test::set_proxy_server("127.0.0.1:17890");
    test::set_proxy_enable(1);
    // 32768 wide characters is the largest size of a Windows environment variable, so the whole
    // PATH fits.
    wchar_t saved[32768];
    DWORD n = GetEnvironmentVariableW(L"PATH", saved, 32768);
    ASSERT_GT(n, 0u);
    SetEnvironmentVariableW(L"PATH", sb.root.c_str());
    clear_system_proxy();  // must neither fail nor hang
    // PATH is put back right after the call, so later tests in this process find the reg tool
    // again.
    SetEnvironmentVariableW(L"PATH", saved);
    EXPECT_EQ(proxy_enable(), 1u);
}

}  // namespace
}  // namespace bolk
