// Figures for the command layer (run by hand: build/tests/core-bench). Uses the stand-in core
// next to the binary and a throw-away data folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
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

int main() {
    test::Sandbox sb;
    const Json args = {{"config", test::core_config(false)}, {"tun", false}};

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
    std::printf("connect: own cost beyond the 1.5 s wait, median of 5 (includes stopping the previous core): %.2f ms\n",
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
    return 0;
}
