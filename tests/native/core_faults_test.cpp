// ctest-resource-lock: ports
// ctest-platform: linux
// ctest-label: concurrency
// The core's faults, each followed by the same three checks: no core left, no system proxy on
// our port, every call answered. The stand-in core plays the core; the test driver plays the
// program where the program itself is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/supervisor.h"
#include "test_support.h"

namespace bolk {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::core_config;
using test::Sandbox;

Json connect_args(bool tun = false) {
    return Json{{"config", core_config(tun)}, {"tun", tun}};
}

bool proxy_on_our_port() {
    return test::system_proxy_on() &&
           test::gsettings_get("org.gnome.system.proxy.http", "port") == "17890";
}

// Waits for a condition that the system makes true by itself; the limit only keeps a broken
// build from hanging.
template <class F>
bool eventually(F cond, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The test driver as a separate program: requests go in one by one, answers are read back.
class Driver {
  public:
    Driver() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const std::string exe = std::string(BOLK_TEST_BIN) + "/bolk-invoke";
            execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Driver() {
        if (to_) fclose(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) {
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    Json ask(const std::string& cmd, const Json& args = Json::object()) {
        std::string line = Json{{"id", ++id_}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        fputs(line.c_str(), to_);
        fflush(to_);
        char buf[65536];
        if (!fgets(buf, sizeof buf, from_)) return Json();
        return Json::parse(buf, nullptr, false);
    }
    // Ends the input and waits for the driver's own exit path.
    int finish() {
        fclose(to_);
        to_ = nullptr;
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    void kill_hard() {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    int id_ = 0;
};

long recorded_core_pid(const Sandbox& sb) {
    Json rec = Json::parse(test::read_file(sb.app_dir() / "core-run.json"), nullptr, false);
    return rec.is_object() ? rec.value("pid", 0L) : 0L;
}

struct Fault {
    const char* name;
    // Brings the fault about; returns the pid of the core it concerned (0: none to watch).
    long (*cause)(Sandbox& sb);
};

// The supervisor's exit reports, gathered for the in-process faults.
std::mutex exits_mu;
std::condition_variable exits_cv;
int exits = 0;

bool wait_for_exit_report() {
    std::unique_lock lk(exits_mu);
    return exits_cv.wait_for(lk, 15s, [] { return exits > 0; });
}

const Fault kFaults[] = {
    {"the core dies inside the start check after setting the proxy",
     [](Sandbox&) -> long {
         setenv("BOLK_STANDIN_EXIT_AFTER_MS", "700", 1);
         Reply r = call("connect", connect_args());
         EXPECT_EQ(r.error.rfind("Ядро остановилось:\n", 0), 0u) << r.error;
         return 0;
     }},
    {"the core dies later on its own",
     [](Sandbox&) -> long {
         setenv("BOLK_STANDIN_EXIT_AFTER_MS", "1900", 1);
         EXPECT_TRUE(call("connect", connect_args()).ok);
         long pid = core_supervisor().core_pid();
         EXPECT_TRUE(wait_for_exit_report()) << "nobody asked, yet it must be noticed";
         return pid;
     }},
    {"the core is killed from outside",
     [](Sandbox&) -> long {
         EXPECT_TRUE(call("connect", connect_args()).ok);
         long pid = core_supervisor().core_pid();
         kill(static_cast<pid_t>(pid), SIGKILL);
         EXPECT_TRUE(wait_for_exit_report());
         return pid;
     }},
    {"the core's log path is a FIFO",
     [](Sandbox& sb) -> long {
         mkfifo((sb.app_dir() / "sing-box.log").c_str(), 0600);
         Reply r = call("connect", connect_args(), 20s);
         EXPECT_EQ(r.error, "Файл " + (sb.app_dir() / "sing-box.log").string() +
                                " отклонён: это не обычный файл.");
         r = call("core_log", Json::object(), 20s);
         EXPECT_EQ(r.error, "Журнал ядра не является обычным файлом: " +
                                (sb.app_dir() / "sing-box.log").string());
         std::filesystem::remove(sb.app_dir() / "sing-box.log");
         return 0;
     }},
    {"the program is killed while connected",
     [](Sandbox& sb) -> long {
         Driver d;
         EXPECT_TRUE(d.ask("connect", connect_args()).contains("ok"));
         long pid = recorded_core_pid(sb);
         EXPECT_GT(pid, 0);
         d.kill_hard();
         EXPECT_TRUE(eventually([&] { return !test::pid_alive(pid); })) << "an orphan core";
         return pid;
     }},
    {"the program is killed and its core ignores the request to stop",
     [](Sandbox& sb) -> long {
         setenv("BOLK_STANDIN_IGNORE_TERM", "1", 1);
         long pid = 0;
         {
             Driver d;
             EXPECT_TRUE(d.ask("connect", connect_args()).contains("ok"));
             pid = recorded_core_pid(sb);
             d.kill_hard();
         }
         unsetenv("BOLK_STANDIN_IGNORE_TERM");
         // The orphan survives its parent's death; the next start finds it by its record.
         EXPECT_TRUE(test::pid_alive(pid));
         return pid;
     }},
};

TEST(CoreFaults, EachEndsWithNoCoreNoProxyAndEveryCallAnswered) {
    core_supervisor().set_exit_listener([](const Json&) {
        std::lock_guard lk(exits_mu);
        ++exits;
        exits_cv.notify_all();
    });
    for (const Fault& f : kFaults) {
        SCOPED_TRACE(f.name);
        Sandbox sb;
        {
            std::lock_guard lk(exits_mu);
            exits = 0;
        }
        std::filesystem::create_directories(sb.tun_dir());
        const long pid = f.cause(sb);
        unsetenv("BOLK_STANDIN_EXIT_AFTER_MS");

        // A new start of the program (the driver) then connects and disconnects as usual.
        {
            Driver next;
            Json status = next.ask("status");
            EXPECT_EQ(status["ok"], (Json{{"running", false}, {"tun", false}})) << status;
            if (pid) {
                EXPECT_FALSE(test::pid_alive(pid)) << "a core of ours survived a start";
            }
            EXPECT_FALSE(proxy_on_our_port()) << "the proxy points at a dead port";
            Json r = next.ask("connect", connect_args());
            EXPECT_TRUE(r.contains("ok")) << r;
            EXPECT_TRUE(next.ask("core_log").contains("ok"));
            EXPECT_TRUE(next.ask("disconnect").contains("ok"));
            EXPECT_EQ(next.finish(), 0);
        }
        EXPECT_EQ(call("status").value, (Json{{"running", false}, {"tun", false}}));
        EXPECT_EQ(test::count_children_named("sing-box"), 0) << "a core or zombie was left";
        if (pid) {
            EXPECT_FALSE(test::pid_alive(pid));
        }
        EXPECT_FALSE(proxy_on_our_port());
        EXPECT_FALSE(std::filesystem::exists(sb.app_dir() / "core-run.json"));
    }
    core_supervisor().set_exit_listener(nullptr);
}

TEST(CoreFaults, AHugeLogIsReadFromItsEndOnly) {
    Sandbox sb;
    std::filesystem::create_directories(sb.tun_dir());
    auto log = sb.app_dir() / "sing-box.log";
    {
        // 200 MB, mostly a hole, with a bad byte and the lines that matter at the end.
        FILE* f = fopen(log.c_str(), "w");
        ASSERT_EQ(ftruncate(fileno(f), 200 << 20), 0);
        fseek(f, 0, SEEK_END);
        fputs("\nfirst \xff line\nsecond line\n", f);
        fclose(f);
    }
    Reply r = call("core_log");
    ASSERT_TRUE(r.ok) << r.error;
    std::string text = r.value;
    EXPECT_EQ(text, "first \uFFFD line\nsecond line\n");

    // A link where the log should be is refused, not followed.
    std::filesystem::remove(log);
    std::filesystem::create_symlink("/etc/passwd", log);
    EXPECT_EQ(call("core_log").error, "Журнал ядра не является обычным файлом: " + log.string());
    std::filesystem::remove(log);
    // So is another user's file.
    test::write_file(log, "x\n");
    ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0) << "the tests run as root";
    EXPECT_EQ(call("core_log").error,
              "Журнал ядра принадлежит другому пользователю: " + log.string());
    EXPECT_FALSE(call("connect", connect_args()).ok);
    EXPECT_EQ(test::count_children_named("sing-box"), 0);
}

TEST(CoreFaults, TheLogOnDiskStaysUnderItsCap) {
    Sandbox sb;
    ASSERT_TRUE(call("connect", connect_args()).ok);
    auto log = sb.app_dir() / "sing-box.log";
    auto older = sb.app_dir() / "sing-box.log.1";
    // The core appends (as it does to its standard streams); two floods of 12 MiB each, in
    // 64 KiB lines. Each is moved aside whole or in part, never kept beside more than one
    // older file.
    const std::string line = std::string(65535, 'q') + "\n";
    for (int round = 0; round < 2; ++round) {
        FILE* f = fopen(log.c_str(), "a");
        for (int i = 0; i < 192; ++i) fputs(line.c_str(), f);
        fclose(f);
        EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(log) <= (4u << 20); }));
        EXPECT_TRUE(std::filesystem::exists(older));
        // The log may still hold up to its cap of the round before when a flood lands on it, so
        // the older file holds at most one flood and that cap; both floods would be 24 MiB.
        EXPECT_LE(std::filesystem::file_size(older), 16u << 20) << "only the latest content";
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sb.app_dir()),
                            std::filesystem::directory_iterator()),
              std::ptrdiff_t(4))
        << "config.json, the log, the older log and the run's record";
    EXPECT_TRUE(call("core_log").ok);
    ASSERT_TRUE(call("disconnect").ok);
}

}  // namespace
}  // namespace bolk
