// ctest-platform: linux
#include <gtest/gtest.h>

#include "platform/system_proxy.h"
#include "test_support.h"

namespace bolk {
namespace {

using test::gsettings_get;
using test::gsettings_set;
using test::read_file;
using test::Sandbox;
using test::set_gnome_proxy;
using test::write_file;

TEST(ClearSystemProxy, GnomeSwitchesOffOnlyTheCoresProxy) {
    struct Case {
        const char* name;
        std::string host;
        int port;
        const char* only_kind;  // set just this kind, the others pointing elsewhere
        bool cleared;
    } cases[] = {
        {"the core's proxy", "127.0.0.1", 17890, nullptr, true},
        {"the control port", "127.0.0.1", 17891, nullptr, false},
        {"localhost is someone else's", "localhost", 17890, nullptr, false},
        {"socks alone names the core", "127.0.0.1", 17890, "socks", true},
        {"https alone names the core", "127.0.0.1", 17890, "https", true},
    };
    for (const auto& c : cases) {
        Sandbox sb;
        if (c.only_kind) {
            set_gnome_proxy(3128, "10.0.0.1");
            gsettings_set(std::string("org.gnome.system.proxy.") + c.only_kind, "host", c.host);
            gsettings_set(std::string("org.gnome.system.proxy.") + c.only_kind, "port",
                          std::to_string(c.port));
        } else {
            set_gnome_proxy(c.port, c.host);
        }
        clear_system_proxy();
        EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"),
                  c.cleared ? "'none'" : "'manual'")
            << c.name;
        EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host").empty(), false) << c.name;
    }
}

TEST(ClearSystemProxy, LeavesAnAutomaticProxyAlone) {
    Sandbox sb;
    set_gnome_proxy(17890);
    gsettings_set("org.gnome.system.proxy", "mode", "auto");
    clear_system_proxy();
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'auto'");
}

TEST(ClearSystemProxy, WithoutGsettingsNothingHappens) {
    Sandbox sb;
    const std::string path = getenv("PATH");
    setenv("PATH", sb.root.c_str(), 1);
    clear_system_proxy();  // must neither fail nor hang
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
}

TEST(ClearSystemProxy, KdeProxyTypeIsTurnedOffWhenItNamesTheCore) {
    const std::string head = "[General]\nfoo=bar\n\n[Proxy Settings]\nProxyType=1\n";
    struct Case {
        const char* name;
        std::string file;
        std::string expected;
    } cases[] = {
        {"the core's proxy",
         head + "httpProxy=http://127.0.0.1:17890\nsocksProxy=socks://127.0.0.1:17890\n",
         "[General]\nfoo=bar\n\n[Proxy Settings]\nProxyType=0\n"
         "httpProxy=http://127.0.0.1:17890\nsocksProxy=socks://127.0.0.1:17890\n"},
        {"another port", head + "httpProxy=http://127.0.0.1:3128\n",
         head + "httpProxy=http://127.0.0.1:3128\n"},
        {"already off", "[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1:17890\n",
         "[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1:17890\n"},
        {"a key in another group",
         "[Proxy Settings]\nProxyType=1\n[Other]\nhttpProxy=http://127.0.0.1:17890\n",
         "[Proxy Settings]\nProxyType=1\n[Other]\nhttpProxy=http://127.0.0.1:17890\n"},
    };
    for (const auto& c : cases) {
        Sandbox sb;
        write_file(sb.config / "kioslaverc", c.file);
        clear_system_proxy();
        EXPECT_EQ(read_file(sb.config / "kioslaverc"), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace bolk
