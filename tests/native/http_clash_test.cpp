// ctest-label: concurrency
// ctest-resource-lock: ports
// `clash` through the real dispatcher against the loopback server on the control API's port (on
// Windows run on the Linux side, with WinHTTP as the client): the relay's rules are the same on
// both clients; only the client's own words differ, and the few places that say so keep both.
// Every test here holds a lock on port 17891 so that test processes never overlap on it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/secret.h"
#include "runtime/runtime.h"
#ifdef _WIN32
#include "loopback_server_win.h"
#else
#include "../http/loopback_server.h"
#endif

namespace bolk {
namespace {

using httptest::LoopbackServer;
using httptest::PortLock;

constexpr int kPort = 17891;
const std::string kBase = "http://127.0.0.1:17891";

Reply clash(const std::string& method, const std::string& path, const Json& body = Json()) {
    Json args = {{"method", method}, {"path", path}};
    if (!body.is_null()) args["body"] = body;
    return httptest::call("clash", args);
}

// What the server received, from its /echo answer.
struct Seen {
    std::string method, target, body;
    bool content_length_sent = false;
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string* header(const std::string& name) const {
        for (auto& [k, v] : headers)
            if (k == name) return &v;
        return nullptr;
    }
};

Seen seen(const Reply& r) {
    EXPECT_TRUE(r.ok) << r.error;
    Seen s;
    if (!r.ok) return s;
    Json j = Json::parse(r.value.get<std::string>());
    s.method = j["method"];
    s.target = j["target"];
    s.body = j["body"];
    s.content_length_sent = j["content_length_sent"];
    for (auto& h : j["headers"]) s.headers.emplace_back(h[0], h[1]);
    return s;
}

class Clash : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        lock = new PortLock();
        if (httptest::port_free(kPort)) server = new LoopbackServer(kPort);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        delete lock;
        lock = nullptr;
    }
    void SetUp() override {
        if (!server) GTEST_SKIP() << "port 17891 is taken by a process outside these tests";
    }
    static PortLock* lock;
    static LoopbackServer* server;
};
PortLock* Clash::lock = nullptr;
LoopbackServer* Clash::server = nullptr;

TEST_F(Clash, RelaysMethodPathAndBodyWithTheSecret) {
    const std::string bearer = "Bearer " + control_api_secret();

    Seen s = seen(clash("PUT", "/echo?x=1", "{\"name\":\"Сервер\"}"));
    EXPECT_EQ(s.method, "PUT");
    EXPECT_EQ(s.target, "/echo?x=1");
    EXPECT_EQ(s.body, "{\"name\":\"Сервер\"}");
#ifdef _WIN32
    // WinHTTP adds lines of its own (its connection handling); ours are all there, and no
    // User-Agent.
    ASSERT_TRUE(s.header("Authorization"));
    EXPECT_EQ(*s.header("Authorization"), bearer);
    ASSERT_TRUE(s.header("Content-Type"));
    EXPECT_EQ(*s.header("Content-Type"), "application/json");
    ASSERT_TRUE(s.header("Content-Length"));
    EXPECT_EQ(*s.header("Content-Length"), std::to_string(s.body.size()));
    EXPECT_FALSE(s.header("User-Agent")) << "no User-Agent of ours";
#else
    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "127.0.0.1:17891"},          {"Accept", "*/*"},
        {"accept-encoding", "gzip"},          {"Authorization", bearer},
        {"Content-Type", "application/json"}, {"Content-Length", std::to_string(s.body.size())}};
    EXPECT_EQ(s.headers, want) << "no User-Agent of ours, nothing else";
#endif

    // An empty text is a body: the type and a zero length go out.
    s = seen(clash("PUT", "/echo", ""));
    EXPECT_TRUE(s.content_length_sent);
    ASSERT_TRUE(s.header("Content-Type"));
    EXPECT_EQ(*s.header("Content-Type"), "application/json");
    ASSERT_TRUE(s.header("Content-Length"));
    EXPECT_EQ(*s.header("Content-Length"), "0");

    // Missing and null both mean no body: no type, no length.
    for (const Json& args : {Json{{"method", "PUT"}, {"path", "/echo"}},
                             Json{{"method", "PUT"}, {"path", "/echo"}, {"body", nullptr}}}) {
        s = seen(httptest::call("clash", args));
        EXPECT_EQ(s.method, "PUT");
        EXPECT_EQ(s.body, "");
#ifdef _WIN32
        // WinHTTP announces a zero length for PUT and POST without content; nothing more.
        if (s.content_length_sent) {
            EXPECT_EQ(*s.header("Content-Length"), "0");
        }
#else
        EXPECT_FALSE(s.content_length_sent);
#endif
        EXPECT_FALSE(s.header("Content-Type"));
        EXPECT_EQ(*s.header("Authorization"), bearer);
    }

    // The method goes out exactly as given.
    EXPECT_EQ(seen(clash("get", "/echo")).method, "get");
    EXPECT_EQ(seen(clash("PATCH", "/echo", "{}")).method, "PATCH");
}

TEST_F(Clash, ReturnsTheBodyOfEveryStatus) {
    Reply r = clash("GET", "/nothing-here");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "{\"message\":\"Resource not found\"}");
    r = clash("PUT", "/204", "{\"name\":\"x\"}");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "");
    r = clash("GET", "/delay/0");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "{\"delay\":0}");
}

// Paths that would move the request off the control API's address: each is refused before
// anything is sent, and the secret appears in no answer. On Linux a listener on another loopback
// address (the host those spellings name) checks that nothing reached it.
TEST_F(Clash, PathsThatLeaveTheControlApiAreRefusedAndNothingIsSent) {
#ifndef _WIN32
    httptest::Listener elsewhere("127.0.0.2");
    const std::string other = "127.0.0.2:" + std::to_string(elsewhere.port());
#else
    const std::string other = "127.0.0.2:9999";
#endif
    const std::string bad_path = "Bad URL: the control API path must begin with exactly one \"/\"";
    const std::vector<std::string> paths = {
        "@" + other + "/x",
        "//" + other + "/x",
        "x",
        "",
        "proxies",
        ":1@" + other + "/x",
        "." + other + "/x",
        "?@" + other + "/x",
        "#@" + other + "/x",
        "\\\\" + other + "/x",
        "///" + other + "/x",
        " /" + other,
        "\t//" + other + "/x",
    };
    for (const auto& path : paths) {
        for (const char* method : {"GET", "PUT"}) {
            Reply r = clash(method, path, "{}");
            EXPECT_FALSE(r.ok) << testing::PrintToString(path);
            EXPECT_EQ(r.error, bad_path) << testing::PrintToString(path);
            EXPECT_EQ(r.error.find(control_api_secret()), std::string::npos);
        }
    }
#ifndef _WIN32
    EXPECT_EQ(elsewhere.connections(), 0);
#endif
    // A path that merely looks odd stays on the control API.
    Seen s = seen(clash("GET", "/echo@" + other + "/x"));
    EXPECT_EQ(s.target, "/echo@" + other + "/x");
}

TEST_F(Clash, RedirectElsewhereDropsTheSecretAndPostBecomesGet) {
    // localhost is another origin than 127.0.0.1, although the same server answers.
    Seen s = seen(clash("GET", "/to?code=307&url=http://localhost:17891/echo"));
    EXPECT_EQ(s.target, "/echo");
    EXPECT_FALSE(s.header("Authorization"));

    s = seen(clash("POST", "/to?code=303&url=/echo", "{}"));
    EXPECT_EQ(s.method, "GET");
    EXPECT_FALSE(s.content_length_sent);
    EXPECT_FALSE(s.header("Content-Type"));
    EXPECT_TRUE(s.header("Authorization"));

    s = seen(clash("PUT", "/to?code=307&url=/echo", "{\"a\":1}"));
    EXPECT_EQ(s.method, "PUT");
    EXPECT_EQ(s.body, "{\"a\":1}");
}

// Relays `calls` answers that each take a second, all at once; returns how many came back right.
int relay_side_by_side(int calls) {
    std::vector<std::future<Reply>> started;
    for (int i = 0; i < calls; ++i)
        started.push_back(
            httptest::call_async("clash", {{"method", "GET"}, {"path", "/delay/1000"}}));
    int ok = 0;
    for (auto& f : started) {
        Reply r = f.get();
        if (r.ok && r.value == "{\"delay\":1000}") ++ok;
    }
    return ok;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The answers of a relay that stalls in its body and of one that never answers, started at t0.
void expect_eight_second_limit(std::future<Reply>& stall, std::future<Reply>& never,
                               std::chrono::steady_clock::time_point t0) {
    Reply s = stall.get(), n = never.get();
    double secs = seconds_since(t0);
    EXPECT_EQ(s.error, "timed out reading response");
    EXPECT_EQ(n.error, kBase + "/never: Network Error: timed out reading response");
    EXPECT_GE(secs, 7.5);
    EXPECT_LT(secs, 15.0);
}

#ifdef _WIN32
// Under Wine both go in one run: the relays overlap the eight-second wait instead of adding to it.
TEST_F(Clash, SlowAnswersEndAtEightSecondsAndManyRelaysRunSideBySide) {
    auto t0 = std::chrono::steady_clock::now();
    auto stall = httptest::call_async("clash", {{"method", "GET"}, {"path", "/stall"}});
    auto never = httptest::call_async("clash", {{"method", "GET"}, {"path", "/never"}});
    // Each answer takes a second; run in batches of the core count, 200 would take 25 s or more.
    EXPECT_EQ(relay_side_by_side(200), 200);
    EXPECT_LT(seconds_since(t0), 7.5);
    expect_eight_second_limit(stall, never, t0);
}
#else
TEST_F(Clash, SlowAnswersEndAtEightSeconds) {
    auto t0 = std::chrono::steady_clock::now();
    auto stall = httptest::call_async("clash", {{"method", "GET"}, {"path", "/stall"}});
    auto never = httptest::call_async("clash", {{"method", "GET"}, {"path", "/never"}});
    expect_eight_second_limit(stall, never, t0);
}

TEST_F(Clash, ManyRelaysRunSideBySide) {
    // Each answer takes a second; run in batches of the core count, 200 would take 25 s or more.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(relay_side_by_side(200), 200);
    EXPECT_LT(seconds_since(t0), 8.0);
}

int threads_now() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

TEST_F(Clash, TwoThousandRelaysAreAllAnsweredOnBoundedThreadsAndAtMost64AtATime) {
    // Every thread the process may have: this one, the two bounded runtime pools and the HTTP
    // client's I/O thread. Relays to a numeric address need no resolver thread.
    const int bound =
        1 + static_cast<int>(Runtime::kCommandThreads + Runtime::kBlockingThreads) + 1;
    constexpr int kCalls = 2000;
    std::vector<std::future<Reply>> started;
    int peak_threads = threads_now();
    for (int i = 0; i < kCalls; ++i) {
        started.push_back(
            httptest::call_async("clash", {{"method", "GET"}, {"path", "/concurrent/100"}}));
        if (i % 100 == 0) peak_threads = std::max(peak_threads, threads_now());
    }
    int ok = 0, most_at_once = 0;
    std::string first_error;
    for (auto& f : started) {
        while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            peak_threads = std::max(peak_threads, threads_now());
        Reply r = f.get();
        if (!r.ok) {
            if (first_error.empty()) first_error = r.error;
            continue;
        }
        ++ok;
        most_at_once =
            std::max(most_at_once, Json::parse(r.value.get<std::string>())["peak"].get<int>());
    }
    EXPECT_EQ(ok, kCalls) << first_error;
    EXPECT_LE(peak_threads, bound);
    EXPECT_EQ(most_at_once, 64) << "the core sees at most 64 relays at once, and gets that many";
}

TEST_F(Clash, ManyRelaysFitUnderTheUsualDescriptorLimit) {
    // Desktop sessions start programs with a soft limit of 1024 descriptors; an exchange holds
    // three, so without raising it a third of these calls would fail to connect.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 4096) GTEST_SKIP() << "hard limit too low";
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("bolk-fd-" + std::to_string(getpid()));
    fs::create_directories(dir);
    constexpr int kCalls = 600;
    {
        std::ofstream in(dir / "in.jsonl");
        for (int i = 0; i < kCalls; ++i)
            in << Json{{"id", i},
                       {"cmd", "clash"},
                       {"args", {{"method", "GET"}, {"path", "/delay/500"}}}}
                      .dump()
               << "\n";
    }
    std::string cmd = "ulimit -Sn 1024 && exec '" + std::string(BOLK_TEST_BIN) +
                      "/bolk-invoke' < '" + (dir / "in.jsonl").string() + "' > '" +
                      (dir / "out.jsonl").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir / "out.jsonl");
    int ok = 0;
    std::string first_error;
    for (std::string line; std::getline(out, line);) {
        Json j = Json::parse(line);
        if (j.contains("ok"))
            ++ok;
        else if (first_error.empty())
            first_error = j.dump();
    }
    fs::remove_all(dir);
    EXPECT_EQ(ok, kCalls) << first_error;
}

#endif

TEST_F(Clash, ArgumentErrorsNameTheFirstBadKeyAndSendNothing) {
    EXPECT_EQ(httptest::call("clash", Json::object()).error,
              "invalid arguments for command clash: missing required key method");
    EXPECT_EQ(httptest::call("clash", {{"method", "GET"}}).error,
              "invalid arguments for command clash: missing required key path");
    EXPECT_EQ(
        httptest::call("clash", {{"method", "GET"}, {"path", "/echo"}, {"body", 5}}).error,
        "invalid arguments for command clash: key body must be a string or null, got a number");
    EXPECT_EQ(
        httptest::call("clash", {{"method", "GET"}, {"path", "/echo"}, {"body", {{"a", 1}}}}).error,
        "invalid arguments for command clash: key body must be a string or null, got an object");
}

// With nothing listening: the client's connection failure, starting with the address.
TEST(ClashNoCore, RefusedConnectionGivesTheClientsTextWithoutTheSecret) {
    PortLock lock;
    if (!httptest::port_free(kPort)) GTEST_SKIP() << "port 17891 is taken";
    Reply r = clash("GET", "/version");
    EXPECT_FALSE(r.ok);
#ifdef _WIN32
    // WinHTTP's own message follows, worded by the system.
    EXPECT_EQ(r.error.rfind(kBase + "/version: Connection Failed: Connect error: ", 0), 0u)
        << r.error;
#else
    EXPECT_EQ(
        r.error,
        kBase + "/version: Connection Failed: Connect error: Connection refused (os error 111)");
#endif
    for (const char* path : {"/version", "proxies", "/x y"}) {
        Reply e = clash("PUT", path, "{}");
        EXPECT_EQ(e.error.find(control_api_secret()), std::string::npos) << e.error;
    }
}

}  // namespace
}  // namespace bolk
