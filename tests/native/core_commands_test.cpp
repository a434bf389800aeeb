// ctest-resource-lock: ports
// The core's life cycle through the real dispatcher, with the stand-in core as "sing-box".
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <thread>

#include "core/app_state.h"
#include "core/core_life.h"
#include "platform/process.h"
#include "test_support.h"

namespace bolk {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::core_config;
using test::gsettings_get;
using test::read_file;
using test::Sandbox;
using test::set_core_proxy;
using test::write_file;

const Json kIdle = {{"running", false}, {"tun", false}};

Json connect_args(const std::string& config, bool tun) {
    return Json{{"config", config}, {"tun", tun}};
}

#ifdef _WIN32
// Windows' proxy is just on or off; named as GNOME names the two modes.
std::string proxy_mode() { return test::system_proxy_on() ? "'manual'" : "'none'"; }
#else
std::string proxy_mode() { return gsettings_get("org.gnome.system.proxy", "mode"); }
#endif

long stored_pid() {
    auto guard = app_state().lock();
    return guard->child ? guard->child->pid() : 0;
}

class CoreCommands : public ::testing::Test {
protected:
    void TearDown() override {
        call("disconnect");
        EXPECT_EQ(test::count_children_named("sing-box"), 0) << "a core or zombie was left";
    }
    Sandbox sb;
};

TEST_F(CoreCommands, ProxyModeRoundTrip) {
    Reply r = call("connect", connect_args(core_config(false), false));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(call("status").value, (Json{{"running", true}, {"tun", false}}));
    EXPECT_EQ(call("status").value.dump(), R"({"running":true,"tun":false})");
    EXPECT_EQ(proxy_mode(), "'manual'") << "the core sets the system proxy itself";

    // The page's document is written as sent, plus this run's control-API secret.
    Json written = Json::parse(read_file(sb.app_dir() / "config.json"));
    std::string secret = written["experimental"]["clash_api"]["secret"];
    EXPECT_EQ(secret.size(), 64u);
    written["experimental"]["clash_api"].erase("secret");
    EXPECT_EQ(written, Json::parse(core_config(false)));
#ifndef _WIN32  // on Windows the file inherits the user's profile's permissions
    struct stat st;
    ASSERT_EQ(stat((sb.app_dir() / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_NE(read_file(sb.app_dir() / "sing-box.log").find("sing-box started"), std::string::npos);

    long pid = stored_pid();
    ASSERT_GT(pid, 0);
    r = call("disconnect");
    EXPECT_TRUE(r.ok && r.value.is_null());
    EXPECT_FALSE(test::pid_alive(pid));
    EXPECT_EQ(call("status").value, kIdle);
    EXPECT_EQ(proxy_mode(), "'none'");
}

TEST_F(CoreCommands, AConnectReplacesTheRunningCoreAndKeepsEachModesFiles) {
    ASSERT_TRUE(call("connect", connect_args(core_config(false), false)).ok);
    long first = stored_pid();
    setenv("BOLK_STANDIN_TUN", "allow", 1);
    Reply r = call("connect", connect_args(core_config(true), true));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(test::pid_alive(first));
    EXPECT_EQ(proxy_mode(), "'none'") << "the proxy-mode core's proxy is cleared when replaced";
    EXPECT_EQ(call("status").value, (Json{{"running", true}, {"tun", true}}));
    EXPECT_NE(read_file(sb.app_dir() / "config.json").find("mixed-in"), std::string::npos);
    EXPECT_NE(read_file(sb.tun_dir() / "config.json").find("tun-in"), std::string::npos);
}

TEST_F(CoreCommands, RefusedConfigurationShowsTheCoresPlainWords) {
    // The same first line of text "{" also proves that an older, longer file is truncated.
    write_file(sb.app_dir() / "config.json", std::string(5000, 'x'));
    write_file(sb.app_dir() / "sing-box.log", "old run\n");
    Reply r = call("connect", connect_args("{", false));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("Ядро остановилось:\nFATAL[0000] decode config at ", 0), 0u) << r.error;
    EXPECT_EQ(r.error.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.error.find("old run"), std::string::npos);
    EXPECT_EQ(read_file(sb.app_dir() / "config.json"), "{");
    EXPECT_EQ(call("status").value, kIdle);
}

TEST_F(CoreCommands, AdminHintOnlyForTunStartsThatLackedRights) {
    struct Case {
        const char* name;
        const char* log;  // empty: the stand-in's own refusal to open the TUN device
        bool tun;
        bool hint;
    } cases[] = {
        {"linux tun without rights", "", true, true},
        {"windows wording", "FATAL[0000] configure tun interface: Access is denied.", true, true},
        {"lower case wording", "access denied by policy", true, true},
        {"permission", "open /dev/net/tun: permission denied", true, true},
        {"same words in proxy mode", "Access is denied.", false, false},
        {"other letter case", "ACCESS IS DENIED", true, false},
        {"unrelated failure", "FATAL[0000] something else", true, false},
    };
    const std::string hint = "\n\nДля режима «Весь трафик» запустите bolk от имени администратора.";
    for (const auto& c : cases) {
        if (c.log[0])
            setenv("BOLK_STANDIN_FAIL", c.log, 1);
        else
            unsetenv("BOLK_STANDIN_FAIL");
        unsetenv("BOLK_STANDIN_TUN");
        Reply r = call("connect", connect_args(core_config(c.tun), c.tun));
        ASSERT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error.rfind("Ядро остановилось:\n", 0), 0u) << c.name;
        bool has_hint = r.error.size() >= hint.size() &&
                        r.error.compare(r.error.size() - hint.size(), hint.size(), hint) == 0;
        EXPECT_EQ(has_hint, c.hint) << c.name << ": " << r.error;
    }
}

TEST_F(CoreCommands, MissingCoreIsNamedWithItsPath) {
    // A copy of the driver in a folder without a core.
    auto dir = sb.root / "bin";
    std::filesystem::create_directories(dir);
    const std::string invoke = test::exe_name("bolk-invoke");
    std::filesystem::copy_file(std::filesystem::path(BOLK_TEST_BIN) / invoke, dir / invoke);
    int exit_code = -1;
    auto out = test::run_invoke(
        Json{{"id", 1}, {"cmd", "connect"}, {"args", connect_args("{}", false)}}.dump() + "\n",
        &exit_code, dir / invoke);
    EXPECT_EQ(exit_code, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["err"], "Не найдено ядро: " + (dir / core_program_name()).string());
}

TEST_F(CoreCommands, StatusReapsADeadCoreAndClearsItsProxyOnce) {
    setenv("BOLK_STANDIN_EXIT_AFTER_MS", "2200", 1);
    ASSERT_TRUE(call("connect", connect_args(core_config(false), false)).ok);
    EXPECT_EQ(call("status").value["running"], true);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(proxy_mode(), "'manual'") << "a crashed core leaves its proxy behind";
    EXPECT_EQ(call("status").value, kIdle);
    EXPECT_EQ(proxy_mode(), "'none'");
    // Nothing is stored any more, so a proxy set now is somebody else's business.
    set_core_proxy(17890);
    EXPECT_EQ(call("status").value, kIdle);
    EXPECT_EQ(proxy_mode(), "'manual'");
}

TEST_F(CoreCommands, ACoreThatIgnoresTerminationIsKilledAndItsProxyCleared) {
    setenv("BOLK_STANDIN_IGNORE_TERM", "1", 1);
    ASSERT_TRUE(call("connect", connect_args(core_config(false), false)).ok);
    long pid = stored_pid();
    ASSERT_TRUE(call("disconnect").ok);
    EXPECT_FALSE(test::pid_alive(pid));
    EXPECT_EQ(proxy_mode(), "'none'");
}

TEST_F(CoreCommands, WorkFolderFailuresAreReportedAndStopTheOldCore) {
    ASSERT_TRUE(call("connect", connect_args(core_config(false), false)).ok);
    long pid = stored_pid();
    std::filesystem::remove_all(sb.tun_dir());
    write_file(sb.tun_dir(), "a file named tun");
    Reply r = call("connect", connect_args(core_config(true), true));
    EXPECT_EQ(r.error, test::name_taken_text());
    EXPECT_FALSE(test::pid_alive(pid));
    EXPECT_EQ(call("status").value, kIdle);
    EXPECT_EQ(call("core_log").error, test::name_taken_text());
}

TEST_F(CoreCommands, CoreLogShowsBothTails) {
    EXPECT_EQ(call("core_log").value, "\n");
    EXPECT_TRUE(std::filesystem::is_directory(sb.tun_dir()));
    write_file(sb.tun_dir() / "sing-box.log", "x\ny\n");
    EXPECT_EQ(call("core_log").value, "\nx\ny");
    ASSERT_FALSE(call("connect", connect_args("not json", false)).ok);
    std::string log = call("core_log").value;
    EXPECT_EQ(log.rfind("FATAL[0000] decode config at ", 0), 0u) << log;
    EXPECT_EQ(log.substr(log.size() - 4), "\nx\ny");
    // One mode's tail alone.
    EXPECT_EQ(call("core_log", Json::object({{"mode", "tun"}})).value, "x\ny");
    std::string proxy = call("core_log", Json::object({{"mode", "proxy"}})).value;
    EXPECT_EQ(proxy.rfind("FATAL[0000] decode config at ", 0), 0u) << proxy;
    EXPECT_EQ(log, proxy + "\nx\ny");
    EXPECT_FALSE(call("core_log", Json::object({{"mode", "both"}})).ok);
    EXPECT_FALSE(call("core_log", Json::object({{"mode", 1}})).ok);
}

TEST_F(CoreCommands, ABigConfigurationIsWrittenWhole) {
    std::string big(20 * 1024 * 1024, ' ');
    big.front() = '[';  // a JSON text that is not an object goes out unchanged
    big.back() = ']';
    // Whether the core has finished refusing it within the start-up wait depends on the
    // machine; what matters here is the file.
    call("connect", connect_args(big, false));
    EXPECT_EQ(std::filesystem::file_size(sb.app_dir() / "config.json"), big.size());
}

TEST_F(CoreCommands, APoisonedStateIsLeftAlone) {
    ASSERT_TRUE(call("connect", connect_args(core_config(false), false)).ok);
    long pid = stored_pid();
    try {
        auto guard = app_state().lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    for (const char* cmd : {"status", "disconnect"}) {
        EXPECT_EQ(call(cmd).error, "poisoned lock: another task failed inside") << cmd;
    }
    EXPECT_EQ(call("connect", connect_args("{}", false)).error,
              "poisoned lock: another task failed inside");
    stop_core_at_exit();
    EXPECT_TRUE(test::pid_alive(pid)) << "the exit path leaves a poisoned state's core alone";
    auto guard = app_state().lock();
    guard->child->kill();
    guard->child->wait_for(5s);
    guard->child.reset();
}

}  // namespace
}  // namespace bolk
