// ctest-label: concurrency
// ctest-resource-lock: ports
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/runtime.h"
#include "test_support.h"

namespace bolk {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::call_async;
using test::Sandbox;

// The reply callback must run before dispatch_command returns and on the thread that called it,
// with no pool hop. The unknown key "ignored" shows that extra arguments do not stop the answer.
TEST(Dispatch, PlatformIsAnsweredOnTheCallingThread) {
    std::thread::id answered_on;
    Call c{"platform", Json{{"ignored", 1}}, [&](Reply r) {
               answered_on = std::this_thread::get_id();
#ifdef _WIN32
               EXPECT_EQ(r.value, "windows");
#else
               EXPECT_EQ(r.value, "linux");
#endif
           }};
    EXPECT_TRUE(dispatch_command(c));
    EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST(Dispatch, NamesMatchExactly) {
    // Each name differs from a real command only by case, a trailing blank or newline, or is empty
    // or plugin-style. A false return with no reply leaves the answer to the caller, which builds
    // it from not_found_text.
    for (const char* name : {"Platform", "status ", "", "core_log\n", "plugin:event|listen"}) {
        bool answered = false;
        Call c{name, Json::object(), [&](Reply) { answered = true; }};
        EXPECT_FALSE(dispatch_command(c)) << name;
        EXPECT_FALSE(answered) << name;
    }
    EXPECT_EQ(not_found_text("Platform"), "command Platform not found");
}

// Each key is checked in order and the first bad one is named. Null arguments count as a missing
// config key.
TEST(Dispatch, BadArgumentsAreRefusedBeforeAnyWork) {
    Sandbox sb;
    struct Case {
        const char* cmd;
        Json args;
        const char* error;
    } cases[] = {
        {"fetch_sub", Json::object(),
         "invalid arguments for command fetch_sub: missing required key url"},
        {"fetch_sub",
         {{"url", 5}},
         "invalid arguments for command fetch_sub: key url must be a string, got a number"},
        {"connect",
         {{"tun", true}},
         "invalid arguments for command connect: missing required key config"},
        {"connect",
         {{"config", "{}"}, {"tun", "yes"}},
         "invalid arguments for command connect: key tun must be a boolean, got a string"},
        {"connect", nullptr, "invalid arguments for command connect: missing required key config"},
        {"clash", Json::object(),
         "invalid arguments for command clash: missing required key method"},
        {"clash",
         {{"method", "GET"}},
         "invalid arguments for command clash: missing required key path"},
        {"clash",
         {{"method", "GET"}, {"path", "/"}, {"body", 1}},
         "invalid arguments for command clash: key body must be a string or null, got a number"},
        {"clash",
         {{"method", "GET"}, {"path", "/"}, {"body", Json::object()}},
         "invalid arguments for command clash: key body must be a string or null, got an object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.cmd, c.args).error, c.error) << c.cmd << " " << c.args.dump();
    }
    // The app directory is never created, so connect was refused before writing its configuration.
    EXPECT_FALSE(std::filesystem::exists(sb.app_dir())) << "connect did no work";
}

// A throwing job is not lost: its callback receives an Outcome with no value and a failure text
// built from the exception's message.
TEST(Runtime, AFailedJobIsDescribedByTheRuntime) {
    std::promise<Outcome<int>> p;
    runtime().spawn_blocking<int>([]() -> int { throw std::runtime_error("boom"); },
                                  [&](Outcome<int> o) { p.set_value(std::move(o)); });
    Outcome<int> o = p.get_future().get();
    EXPECT_FALSE(o.value);
    EXPECT_TRUE(o.failure.rfind("task ", 0) == 0) << o.failure;
    EXPECT_NE(o.failure.find(" panicked with message \"boom\""), std::string::npos) << o.failure;
}

// A reusable meeting point for `width` threads at a time (std::barrier's waits are slow to wake
// on some C++ runtimes).
class Waves {
  public:
    explicit Waves(std::ptrdiff_t width) : width_(width) {}
    // Each caller notes the generation it joined. The width_-th arrival resets the count and
    // advances the generation, so the barrier can be reused at once. With width 4, three threads
    // wait on generation 0 and the fourth makes it 1 and wakes them.
    void arrive_and_wait() {
        std::unique_lock lk(mu_);
        const long generation = generation_;
        if (++arrived_ == width_) {
            arrived_ = 0;
            ++generation_;
            cv_.notify_all();
            return;
        }
        // Waiting on a changed generation rather than on the count lets fast threads enter the
        // next wave before slow ones wake, without releasing anyone early.
        cv_.wait(lk, [&] { return generation_ != generation; });
    }

  private:
    const std::ptrdiff_t width_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::ptrdiff_t arrived_ = 0;
    long generation_ = 0;
};

TEST(Runtime, BlockingJobsRunSideBySideUpToTheBoundAndAllFinish) {
    // Jobs meet in waves as wide as the bound: each wave finishes only when that many run at
    // once, so a pool that ran fewer side by side would never get through, and one that ran more
    // would show in its peak. Every one of the 400 still finishes.
    constexpr int kJobs = 400;
    const auto bound = static_cast<std::ptrdiff_t>(Runtime::kBlockingThreads);
    // A remainder would leave a last wave narrower than the bound, whose jobs would wait forever.
    static_assert(kJobs % Runtime::kBlockingThreads == 0);
    // Left to the process (and reachable, so no leak is reported): a job stuck on it after a
    // failure must not outlive its storage.
    static Waves* const wave = new Waves(bound);
    std::atomic<int> done{0};
    auto finished = std::make_shared<std::promise<void>>();
    for (int i = 0; i < kJobs; ++i) {
        runtime().spawn_blocking<int>(
            [] {
                wave->arrive_and_wait();
                return 1;
            },
            [&done, finished](Outcome<int> o) {
                EXPECT_TRUE(o.value);
                if (++done == kJobs) finished->set_value();
            });
    }
    ASSERT_EQ(finished->get_future().wait_for(60s), std::future_status::ready);
    // The peak must not exceed the bound. Together with the waves needing the full bound at once,
    // this pins concurrency to exactly kBlockingThreads.
    EXPECT_LE(runtime().blocking().peak_threads(), Runtime::kBlockingThreads);
}

// All 10,000 calls fail validation with the same text. They must queue on the command pool rather
// than grow it past kCommandThreads.
TEST(Runtime, TenThousandCallsAreAllAnsweredOnTheBoundedCommandPool) {
    std::vector<std::future<Reply>> calls;
    for (int i = 0; i < 10'000; ++i) calls.push_back(call_async("clash", Json::object()));
    for (auto& f : calls) {
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(f.get().error,
                  "invalid arguments for command clash: missing required key method");
    }
    EXPECT_LE(runtime().workers().peak_threads(), Runtime::kCommandThreads);
}

TEST(Dispatch, StatusCallsDuringAConnectWaitForIt) {
    Sandbox sb;
    auto connecting =
        call_async("connect", Json{{"config", test::core_config(false)}, {"tun", false}});
    // The pause lets connect begin before any status call is issued, so the statuses arrive
    // mid-start.
    std::this_thread::sleep_for(200ms);
    std::vector<std::future<Reply>> statuses;
    for (int i = 0; i < 200; ++i) statuses.push_back(call_async("status"));
    Reply c = connecting.get();
    ASSERT_TRUE(c.ok) << c.error;
    for (auto& f : statuses) {
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        // Every status must report running. A status answered without waiting for the connect
        // would report a stopped or half-started core.
        EXPECT_EQ(f.get().value, (Json{{"running", true}, {"tun", false}}))
            << "no status sees a half-started core";
    }
    // Disconnecting leaves the process without a running core for later tests.
    EXPECT_TRUE(call("disconnect").ok);
}

}  // namespace
}  // namespace bolk
