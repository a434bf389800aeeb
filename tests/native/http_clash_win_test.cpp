// ctest-label: concurrency
// `clash` on WinHTTP through the real dispatcher, against tests/http/server.py on the control
// API's port: the relay's rules as on Linux; the client's own words differ where the client does.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/secret.h"
#include "loopback_server_win.h"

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

class ClashWin : public testing::Test {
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
PortLock* ClashWin::lock = nullptr;
LoopbackServer* ClashWin::server = nullptr;

TEST_F(ClashWin, RelaysMethodPathAndBodyWithTheSecret) {
    const std::string bearer = "Bearer " + control_api_secret();

    Seen s = seen(clash("PUT", "/echo?x=1", "{\"name\":\"Сервер\"}"));
    EXPECT_EQ(s.method, "PUT");
    EXPECT_EQ(s.target, "/echo?x=1");
    EXPECT_EQ(s.body, "{\"name\":\"Сервер\"}");
    ASSERT_TRUE(s.header("Authorization"));
    EXPECT_EQ(*s.header("Authorization"), bearer);
    ASSERT_TRUE(s.header("Content-Type"));
    EXPECT_EQ(*s.header("Content-Type"), "application/json");
    ASSERT_TRUE(s.header("Content-Length"));
    EXPECT_EQ(*s.header("Content-Length"), std::to_string(s.body.size()));
    EXPECT_FALSE(s.header("User-Agent")) << "no User-Agent of ours";

    // An empty text is a body: the type and a zero length go out.
    s = seen(clash("PUT", "/echo", ""));
    ASSERT_TRUE(s.header("Content-Type"));
    EXPECT_EQ(*s.header("Content-Type"), "application/json");
    ASSERT_TRUE(s.header("Content-Length"));
    EXPECT_EQ(*s.header("Content-Length"), "0");

    // Missing and null both mean no body: no type, nothing sent.
    for (const Json& args : {Json{{"method", "PUT"}, {"path", "/echo"}},
                             Json{{"method", "PUT"}, {"path", "/echo"}, {"body", nullptr}}}) {
        s = seen(httptest::call("clash", args));
        EXPECT_EQ(s.method, "PUT");
        EXPECT_EQ(s.body, "");
        // WinHTTP announces a zero length for PUT and POST without content; nothing more.
        if (s.content_length_sent) {
            EXPECT_EQ(*s.header("Content-Length"), "0");
        }
        EXPECT_FALSE(s.header("Content-Type"));
        EXPECT_EQ(*s.header("Authorization"), bearer);
    }

    // The method goes out exactly as given.
    EXPECT_EQ(seen(clash("get", "/echo")).method, "get");
    EXPECT_EQ(seen(clash("PATCH", "/echo", "{}")).method, "PATCH");
}

TEST_F(ClashWin, ReturnsTheBodyOfEveryStatus) {
    Reply r = clash("GET", "/nothing-here");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "{\"message\":\"Resource not found\"}");
    r = clash("PUT", "/204", "{\"name\":\"x\"}");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "");
}

TEST_F(ClashWin, PathWithoutSlashIsABadUrl) {
    EXPECT_EQ(
        clash("GET", "proxies").error,
        "Bad URL: failed to parse URL: Port number was not a decimal number between 0 and 65535");
}

TEST_F(ClashWin, RedirectElsewhereDropsTheSecretAndPostBecomesGet) {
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

TEST_F(ClashWin, SlowAnswersEndAtEightSecondsAndManyRelaysRunSideBySide) {
    auto t0 = std::chrono::steady_clock::now();
    auto stall = httptest::call_async("clash", {{"method", "GET"}, {"path", "/stall"}});
    auto never = httptest::call_async("clash", {{"method", "GET"}, {"path", "/never"}});
    // Each answer takes a second; run in batches of the core count, 200 would take 25 s or more.
    std::vector<std::future<Reply>> calls;
    for (int i = 0; i < 200; ++i)
        calls.push_back(
            httptest::call_async("clash", {{"method", "GET"}, {"path", "/delay/1000"}}));
    int ok = 0;
    for (auto& f : calls) {
        Reply r = f.get();
        if (r.ok && r.value == "{\"delay\":1000}") ++ok;
    }
    EXPECT_EQ(ok, 200);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 7.5);
    Reply s = stall.get(), n = never.get();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(s.error, "timed out reading response");
    EXPECT_EQ(n.error, kBase + "/never: Network Error: timed out reading response");
    EXPECT_GE(secs, 7.5);
    EXPECT_LT(secs, 15.0);
}

// With nothing listening: the client's connection failure, starting with the address.
TEST(ClashWinNoCore, RefusedConnectionGivesTheClientsTextWithoutTheSecret) {
    PortLock lock;
    if (!httptest::port_free(kPort)) GTEST_SKIP() << "port 17891 is taken";
    Reply r = clash("GET", "/version");
    EXPECT_EQ(r.error.rfind(kBase + "/version: Connection Failed: Connect error: ", 0), 0u)
        << r.error;
    for (const char* path : {"/version", "proxies", "/x y"}) {
        Reply e = clash("PUT", path, "{}");
        EXPECT_EQ(e.error.find(control_api_secret()), std::string::npos) << e.error;
    }
}

}  // namespace
}  // namespace bolk
