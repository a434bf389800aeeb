// ctest-resource-lock: ports
// The core's life cycle through the real dispatcher, with the stand-in core as "sing-box".
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/supervisor.h"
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

// The status value with no core running, compared against whole status objects.
const Json kIdle = {{"running", false}, {"tun", false}};

// The connect arguments: the page's configuration text and whether to start in TUN mode.
Json connect_args(const std::string& config, bool tun) {
    return Json{{"config", config}, {"tun", tun}};
}

#ifdef _WIN32
// Windows' proxy is just on or off; named as GNOME names the two modes.
std::string proxy_mode() {
    // Returns GNOME's quoted values, 'manual' or 'none', so both platforms share one comparison.
    return test::system_proxy_on() ? "'manual'" : "'none'";
}
#else
std::string proxy_mode() {
    // gsettings prints string values in single quotes, so this yields "'manual'" or "'none'".
    return gsettings_get("org.gnome.system.proxy", "mode");
}
#endif

// The pid the supervisor holds for the running core. The tests read it before stopping the core,
// to check that the process is gone afterwards.
long stored_pid() {
    return core_supervisor().core_pid();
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
    // A successful connect answers with null.
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(call("status").value, (Json{{"running", true}, {"tun", false}}));
    // The compact text pins the member order as running, then tun.
    EXPECT_EQ(call("status").value.dump(), R"({"running":true,"tun":false})");
    EXPECT_EQ(proxy_mode(), "'manual'") << "the core sets the system proxy itself";

    // The page's document is written as sent, plus this run's control-API secret.
    Json written = Json::parse(read_file(sb.app_dir() / "config.json"));
    std::string secret = written["experimental"]["clash_api"]["secret"];
    // The run's control-API secret is 64 characters long.
    EXPECT_EQ(secret.size(), 64u);
    // Removing the secret must leave exactly the page's document, so nothing else was added or
    // changed.
    written["experimental"]["clash_api"].erase("secret");
    EXPECT_EQ(written, Json::parse(core_config(false)));
#ifndef _WIN32  // on Windows the file inherits the user's profile's permissions
    struct stat st;
    ASSERT_EQ(stat((sb.app_dir() / "config.json").c_str(), &st), 0);
    // Owner read and write only, because the file holds the control-API secret.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_NE(read_file(sb.app_dir() / "sing-box.log").find("sing-box started"), std::string::npos);

    long pid = stored_pid();
    ASSERT_GT(pid, 0);
    r = call("disconnect");
    EXPECT_TRUE(r.ok && r.value.is_null());
    // Disconnect has ended the stored process, not only forgotten it.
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
    // Each mode writes into its own folder, so the proxy-mode file survives the TUN start.
    EXPECT_NE(read_file(sb.app_dir() / "config.json").find("mixed-in"), std::string::npos);
    EXPECT_NE(read_file(sb.tun_dir() / "config.json").find("tun-in"), std::string::npos);
}

TEST_F(CoreCommands, RefusedConfigurationShowsTheCoresPlainWords) {
    // A TUN inbound in proxy mode, which both stand-ins refuse without rights: the core's words
    // come without the hint. The new file also replaces an older, longer one whole.
    write_file(sb.app_dir() / "config.json", std::string(5000, 'x'));
    write_file(sb.app_dir() / "sing-box.log", "old run\n");
    Reply r = call("connect", connect_args(core_config(true), false));
    ASSERT_FALSE(r.ok);
    // The error is the prefix plus the core's FATAL line, with no hint appended because proxy mode
    // was asked for.
    EXPECT_EQ(r.error.rfind("Ядро остановилось:\nFATAL[0000] start service: start inbound/tun[", 0),
              0u)
        << r.error;
    // There is no ESC byte, so colour codes from the core's output are not passed through.
    EXPECT_EQ(r.error.find('\x1b'), std::string::npos);
    // The old log's text is not read into the error.
    EXPECT_EQ(r.error.find("old run"), std::string::npos);
    // The rights hint's wording is absent.
    EXPECT_EQ(r.error.find("администратора"), std::string::npos);
    EXPECT_EQ(Json::parse(read_file(sb.app_dir() / "config.json"))["inbounds"],
              Json::parse(core_config(true))["inbounds"]);
    EXPECT_EQ(call("status").value, kIdle);
}

TEST_F(CoreCommands, RightsHintOnlyForTunStartsThatLackedRights) {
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
#ifdef _WIN32
    const std::string hint = "\n\nДля режима «Весь трафик» запустите bolk от имени администратора.";
#else
    // The real path of the core, even when the program is reached through a link.
    const std::string hint =
        "\n\nДля режима «Весь трафик» дайте ядру право на TUN-устройство:\n"
        "sudo setcap cap_net_admin,cap_net_bind_service+ep '" +
        std::filesystem::canonical(std::filesystem::path(BOLK_TEST_BIN) / "sing-box").string() +
        "'";
#endif
    for (const auto& c : cases) {
        if (c.log[0])
            setenv("BOLK_STANDIN_FAIL", c.log, 1);
        else
            unsetenv("BOLK_STANDIN_FAIL");
        // Unset on every case, so the TUN cases always lack rights.
        unsetenv("BOLK_STANDIN_TUN");
        Reply r = call("connect", connect_args(core_config(c.tun), c.tun));
        ASSERT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error.rfind("Ядро остановилось:\n", 0), 0u) << c.name;
        // An ends-with check: the hint must close the error exactly, and it must appear only for
        // cases whose `hint` is true.
        bool has_hint = r.error.size() >= hint.size() &&
                        r.error.compare(r.error.size() - hint.size(), hint.size(), hint) == 0;
        EXPECT_EQ(has_hint, c.hint) << c.name << ": " << r.error;
    }
}

TEST_F(CoreCommands, MissingCoreIsNamedWithItsPath) {
    // A copy of the driver in a folder without a core.
    auto dir = sb.root / "bin";
    // The folder holds the driver but no sing-box, so the core lookup next to the program finds
    // nothing.
    std::filesystem::create_directories(dir);
    const std::string invoke = test::exe_name("bolk-invoke");
    std::filesystem::copy_file(std::filesystem::path(BOLK_TEST_BIN) / invoke, dir / invoke);
    int exit_code = -1;
    // A single request line, whose one answer line must carry the error while the driver still
    // exits 0.
    auto out = test::run_invoke(
        Json{{"id", 1}, {"cmd", "connect"}, {"args", connect_args("{}", false)}}.dump() + "\n",
        &exit_code, dir / invoke);
    EXPECT_EQ(exit_code, 0);
    ASSERT_EQ(out.size(), 1u);
    // The error names the full path where the core was looked for.
    EXPECT_EQ(out[0]["err"], "Не найдено ядро: " + (dir / core_program_name()).string());
}

TEST_F(CoreCommands, ADeadCoreIsCleanedUpOnceWithoutAnybodyAsking) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json> exits;
    // Payloads are collected under the mutex, because the supervisor calls the listener from its
    // own thread.
    core_supervisor().set_exit_listener([&](const Json& payload) {
        std::lock_guard lk(mu);
        exits.push_back(payload);
        cv.notify_all();
    });
    setenv("BOLK_STANDIN_EXIT_AFTER_MS", "2000", 1);
    ASSERT_TRUE(call("connect", connect_args(core_config(false), false)).ok);
    EXPECT_EQ(call("status").value["running"], true);
    {
        // No status call: the supervisor learns of the end by itself.
        std::unique_lock lk(mu);
        // This waits up to 20 s for the listener instead of polling status, which would itself
        // notice the end.
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !exits.empty(); }));
    }
    EXPECT_EQ(proxy_mode(), "'none'") << "cleared before the listener hears of it";
    EXPECT_EQ(test::count_children_named("sing-box"), 0) << "reaped at once";
    EXPECT_EQ(exits[0], (Json{{"mode", "proxy"}, {"code", 1}}));
    EXPECT_EQ(call("status").value, kIdle);
    // Nothing is stored any more, so a proxy set now is somebody else's business.
    set_core_proxy(17890);
    EXPECT_EQ(call("status").value, kIdle);
    EXPECT_EQ(proxy_mode(), "'manual'");
    // A core the program stops itself is no news for the listener.
    unsetenv("BOLK_STANDIN_EXIT_AFTER_MS");
    ASSERT_TRUE(call("connect", connect_args(core_config(false), false)).ok);
    ASSERT_TRUE(call("disconnect").ok);
    // The pause gives a late exit notice time to arrive before the count is taken.
    std::this_thread::sleep_for(300ms);
    // Cleared before the captured locals go out of scope.
    core_supervisor().set_exit_listener(nullptr);
    std::lock_guard lk(mu);
    EXPECT_EQ(exits.size(), 1u);
}

// Whoever asked for it, a core that started is news once, before the connect is answered; a
// start that failed is none.
TEST_F(CoreCommands, EveryStartThatSucceededIsAnnouncedAndNoOther) {
    std::mutex mu;
    std::vector<Json> starts;
    // Each start announcement is recorded, and heard() returns a copy taken under the lock.
    core_supervisor().set_start_listener([&](const Json& payload) {
        std::lock_guard lk(mu);
        starts.push_back(payload);
    });
    auto heard = [&] {
        std::lock_guard lk(mu);
        return starts;
    };
    ASSERT_TRUE(call("connect", connect_args(core_config(false), false)).ok);
    EXPECT_EQ(heard(), (std::vector<Json>{{{"mode", "proxy"}}}));
    setenv("BOLK_STANDIN_TUN", "allow", 1);
    ASSERT_TRUE(call("connect", connect_args(core_config(true), true)).ok);
    unsetenv("BOLK_STANDIN_TUN");
    EXPECT_EQ(heard(), (std::vector<Json>{{{"mode", "proxy"}}, {{"mode", "tun"}}}));
    // Refused by the core: the running one was stopped for it, and nothing started.
    ASSERT_FALSE(call("connect", connect_args(core_config(true), false)).ok);
    ASSERT_TRUE(call("disconnect").ok);
    core_supervisor().set_start_listener(nullptr);
    EXPECT_EQ(heard().size(), 2u);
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
    // A file where the TUN folder should be makes creating that folder fail with the name-taken
    // error.
    write_file(sb.tun_dir(), "a file named tun");
    Reply r = call("connect", connect_args(core_config(true), true));
    EXPECT_EQ(r.error, test::name_taken_text());
    EXPECT_FALSE(test::pid_alive(pid));
    EXPECT_EQ(call("status").value, kIdle);
    // core_log needs both folders, so it reports the same error.
    EXPECT_EQ(call("core_log").error, test::name_taken_text());
}

TEST_F(CoreCommands, CoreLogShowsBothTails) {
    // With no logs, both tails are empty and joined as proxy tail + "\n" + TUN tail.
    EXPECT_EQ(call("core_log").value, "\n");
    EXPECT_TRUE(std::filesystem::is_directory(sb.tun_dir()));
    write_file(sb.tun_dir() / "sing-box.log", "x\ny\n");
    // The TUN log's trailing newline is dropped from its tail.
    EXPECT_EQ(call("core_log").value, "\nx\ny");
    ASSERT_FALSE(call("connect", connect_args(core_config(true), false)).ok);
    std::string log = call("core_log").value;
    EXPECT_EQ(log.rfind("FATAL[0000] start service: ", 0), 0u) << log;
    EXPECT_EQ(log.substr(log.size() - 4), "\nx\ny");
    // One mode's tail alone.
    EXPECT_EQ(call("core_log", Json::object({{"mode", "tun"}})).value, "x\ny");
    std::string proxy = call("core_log", Json::object({{"mode", "proxy"}})).value;
    EXPECT_EQ(proxy.rfind("FATAL[0000] start service: ", 0), 0u) << proxy;
    EXPECT_EQ(log, proxy + "\nx\ny");
    // Only "proxy" and "tun" are accepted as a mode, and it must be a string.
    EXPECT_FALSE(call("core_log", Json::object({{"mode", "both"}})).ok);
    EXPECT_FALSE(call("core_log", Json::object({{"mode", 1}})).ok);
}

TEST_F(CoreCommands, ABigConfigurationIsWrittenWhole) {
    // Compact JSON goes out unchanged.
    const std::string big = R"({"bogus":")" + std::string(20 * 1024 * 1024, 'x') + R"("})";
    // Whether the core has finished refusing it within the start-up wait depends on the
    // machine; what matters here is the file.
    call("connect", connect_args(big, false));
    // The written file must be exactly as long as the text sent, so it was neither cut short nor
    // padded.
    EXPECT_EQ(std::filesystem::file_size(sb.app_dir() / "config.json"), big.size());
}

TEST_F(CoreCommands, APoisonedStateIsLeftAlone) {
    ASSERT_TRUE(call("connect", connect_args(core_config(false), false)).ok);
    long pid = stored_pid();
    try {
        // A throw inside run_locked poisons the supervisor's state, and every later command
        // reports that instead of acting.
        core_supervisor().run_locked([] { throw std::runtime_error("a holder fails"); });
    } catch (const std::runtime_error&) {
    }
    for (const char* cmd : {"status", "disconnect"}) {
        EXPECT_EQ(call(cmd).error, "poisoned lock: another task failed inside") << cmd;
    }
    EXPECT_EQ(call("connect", connect_args("{}", false)).error,
              "poisoned lock: another task failed inside");
    // The exit path does not touch a core held by a poisoned state.
    stop_core_at_exit();
    EXPECT_TRUE(test::pid_alive(pid)) << "the exit path leaves a poisoned state's core alone";
    // Killed and reaped here, so TearDown's child count still finds no sing-box.
    test::kill_and_reap(pid);
}

}  // namespace
}  // namespace bolk
