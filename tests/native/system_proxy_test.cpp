// ctest-platform: linux
#include "platform/system_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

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
        // Clearing changes only the mode, so the http host must stay set in every case.
        EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host").empty(), false) << c.name;
    }
}

TEST(ClearSystemProxy, LeavesAnAutomaticProxyAlone) {
    Sandbox sb;
    // The manual settings name the core's port, yet an automatic mode must still be left as it is.
    set_gnome_proxy(17890);
    gsettings_set("org.gnome.system.proxy", "mode", "auto");
    clear_system_proxy();
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'auto'");
}

TEST(ClearSystemProxy, WithoutGsettingsNothingHappens) {
    Sandbox sb;
    const std::string path = getenv("PATH");
    // With PATH set to the empty sandbox root, gsettings cannot be found, so the clear has no tool
    // to call.
    setenv("PATH", sb.root.c_str(), 1);
    clear_system_proxy();  // must neither fail nor hang
    // PATH is restored before gsettings_get, which needs the tool itself. The mode must still read
    // none afterwards.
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
    // Each case starts from a fresh sandbox, with kioslaverc written in its config folder before
    // the clear.
    for (const auto& c : cases) {
        Sandbox sb;
        write_file(sb.config / "kioslaverc", c.file);
        clear_system_proxy();
        EXPECT_EQ(read_file(sb.config / "kioslaverc"), c.expected) << c.name;
    }
}

// Without kwriteconfig the file is rewritten by the program itself: never through something
// planted beside it, and never when it belongs to someone else.
TEST(ClearSystemProxy, KdeFallbackWritesNothingThroughPlantedFiles) {
    // ours names the core's proxy, so a successful rewrite turns it into cleared.
    const std::string ours = "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1:17890\n";
    const std::string cleared = "[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1:17890\n";
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(const std::filesystem::path& rc, const std::filesystem::path& victim)>
            plant;
        bool changed;
    } cases[] = {
        {"a link at the old fixed scratch name", false,
         [](const auto& rc, const auto& victim) {
             // A link at the scratch name points at victim. The rewrite must still happen, the
             // victim must keep its text, and the link itself remains in the listing checked
             // below.
             std::filesystem::create_symlink(victim, rc.string() + ".bolk-tmp");
         },
         true},
        {"a file of another user", true,
         [](const auto& rc, const auto&) { ASSERT_EQ(::chown(rc.c_str(), 65534, 65534), 0); },
         false},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        Sandbox sb;
        const std::string path = getenv("PATH");
        setenv("PATH", "/usr/bin:/bin", 1);  // no kwriteconfig here
        const auto rc = sb.config / "kioslaverc", victim = sb.root / "victim";
        write_file(rc, ours);
        write_file(victim, "precious");
        c.plant(rc, victim);
        clear_system_proxy();
        // PATH is restored right after the call, before any of the checks below run.
        setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(read_file(rc), c.changed ? cleared : ours) << c.name;
        EXPECT_EQ(read_file(victim), "precious") << c.name;
        // Lists every entry whose name starts with kioslaverc. Besides the file itself, only a
        // planted link may remain, so any scratch file left by the program would show up here.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(sb.config)) {
            std::string name = e.path().filename().string();
            if (name.rfind("kioslaverc", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = {"kioslaverc"};
        if (c.changed) expected.push_back("kioslaverc.bolk-tmp");
        EXPECT_EQ(names, expected) << c.name << ": no scratch file is left";
    }
}

}  // namespace
}  // namespace bolk
