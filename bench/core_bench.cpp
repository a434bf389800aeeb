// Figures for the command layer (run by hand inside a private network namespace:
//   unshare --net sh -c 'ip link set lo up; build/tests/core-bench'
// ). Uses the stand-in core next to the binary and a throw-away data folder. Only the page's
// commands and the test driver are used, so the same file measures older builds too.
#ifndef _WIN32  // the fault figures need POSIX processes; Windows gets the first ones only
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "test_support.h"

using namespace bolk;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

#ifndef _WIN32
// Processes named sing-box whose parent is `parent`.
static std::vector<long> cores_of(long parent) {
    std::vector<long> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = test::read_file(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(sing-box)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != "Z") out.push_back(std::stol(name));
    }
    return out;
}

// Milliseconds until `cond` holds, or -1 when it still does not after `limit_ms`.
template <class F>
static double time_until(F cond, double limit_ms) {
    auto t = Clock::now();
    while (!cond()) {
        if (ms_since(t) > limit_ms) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return ms_since(t);
}

static long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

static void print_time(const char* what, const std::vector<double>& v) {
    std::vector<double> got;
    int never = 0;
    for (double x : v) (x < 0 ? ++never : (got.push_back(x), 0));
    if (got.empty()) {
        std::printf("%s: never within the limit (%d of %zu runs)\n", what, never, v.size());
        return;
    }
    std::printf("%s: median %.1f ms, max %.1f ms (%zu runs, %d never within the limit)\n", what,
                median(got), *std::max_element(got.begin(), got.end()), v.size(), never);
}

#endif

int main() {
    test::Sandbox sb;
    const Json args = {{"config", test::core_config(false)}, {"tun", false}};

#ifndef _WIN32
    {
        // core_log on a 200 MB log of ordinary lines; first, while the peak is still low.
        std::filesystem::create_directories(sb.tun_dir());
        FILE* f = std::fopen((sb.app_dir() / "sing-box.log").c_str(), "w");
        const std::string line =
            "+0000 2026-12-13 20:00:00 INFO [12345 0ms] outbound/trojan[A]: outbound connection to "
            "example.org:443\n";
        for (std::size_t n = 0; n < (200u << 20); n += line.size()) std::fputs(line.c_str(), f);
        std::fclose(f);
        long before = peak_rss_kb();
        auto t = Clock::now();
        Reply r = test::call("core_log");
        double ms = ms_since(t);
        std::printf("core_log on a 200 MB log: %.1f ms, peak memory +%.1f MB (ok=%d)\n", ms,
                    (peak_rss_kb() - before) / 1024.0, r.ok);
        std::filesystem::remove(sb.app_dir() / "sing-box.log");
    }
#endif

    std::vector<double> connect_ms;
    for (int i = 0; i < 5; ++i) {
        auto t = Clock::now();
        Reply r = test::call("connect", args);
        connect_ms.push_back(ms_since(t) - 1500.0);
        if (!r.ok) {
            std::fprintf(stderr, "connect failed: %s\n", r.error.c_str());
            return 1;
        }
    }
    std::printf(
        "connect: own cost beyond the 1.5 s wait, median of 5 (includes stopping the previous "
        "core): %.2f ms\n",
        median(connect_ms));

    std::vector<double> status_us;
    for (int i = 0; i < 1000; ++i) {
        auto t = Clock::now();
        test::call("status");
        status_us.push_back(ms_since(t) * 1000.0);
    }
    std::printf("status: latency median %.1f us, p99 %.1f us (1000 sequential calls)\n",
                median(status_us), [&] {
                    auto v = status_us;
                    std::sort(v.begin(), v.end());
                    return v[v.size() * 99 / 100];
                }());

    auto t = Clock::now();
    std::vector<std::future<Reply>> calls;
    for (int i = 0; i < 1000; ++i) calls.push_back(test::call_async("status"));
    for (auto& f : calls) f.get();
    std::printf("1000 concurrent status: wall %.1f ms, peak worker threads %zu\n", ms_since(t),
                runtime().workers().peak_threads());
    test::call("disconnect");

#ifndef _WIN32
    // The core dies (SIGKILL, so it cannot undo its proxy) and nobody calls status.
    std::vector<double> cleared;
    for (int i = 0; i < 5; ++i) {
        Reply r = test::call("connect", args);
        auto cores = cores_of(getpid());
        if (!r.ok || cores.size() != 1) {
            std::fprintf(stderr, "connect failed: %s (%zu cores)\n", r.error.c_str(), cores.size());
            return 1;
        }
        kill(static_cast<pid_t>(cores[0]), SIGKILL);
        cleared.push_back(time_until([] { return !test::system_proxy_on(); }, 5000));
        test::call("status");  // lets an older build clean up before the next round
        test::call("disconnect");
    }
    print_time("the core's death to the system proxy cleared (no status call)", cleared);

    // The program (the test driver) is killed while connected.
    std::vector<double> orphan;
    for (int i = 0; i < 5; ++i) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return 1;
        pid_t driver = fork();
        if (driver == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string exe = std::string(BOLK_TEST_BIN) + "/bolk-invoke";
            execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        std::string req = Json{{"id", 1}, {"cmd", "connect"}, {"args", args}}.dump() + "\n";
        if (write(in[1], req.data(), req.size()) < 0) return 1;
        char buf[4096];
        if (read(out[0], buf, sizeof buf) <= 0) return 1;
        auto cores = cores_of(driver);
        if (cores.size() != 1) {
            std::fprintf(stderr, "the driver runs %zu cores\n", cores.size());
            return 1;
        }
        const long core = cores[0];
        kill(driver, SIGKILL);
        int st;
        waitpid(driver, &st, 0);
        orphan.push_back(time_until([&] { return !test::pid_alive(core); }, 5000));
        if (test::pid_alive(core)) kill(static_cast<pid_t>(core), SIGKILL);
        close(in[1]);
        close(out[0]);
        time_until([&] { return !test::pid_alive(core); }, 5000);
    }
    print_time("the program's SIGKILL to its core gone", orphan);
#endif
    return 0;
}
