// `fetch_sub` on WinHTTP through the real dispatcher, against tests/http/server.py on the Linux
// side: the same rules as on Linux; the client's own words differ where the client does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "loopback_server_win.h"
#include "test_support_win.h"

namespace bolk {
namespace {

using httptest::LoopbackServer;
using test::Sandbox;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Every test in the suite shares one LoopbackServer, created in SetUpTestSuite before the first
// test and deleted in TearDownTestSuite. The helpers are static and read that shared pointer, so
// it must not be used outside the suite's lifetime.
class FetchSubWin : public testing::Test {
  protected:
    static void SetUpTestSuite() { server = new LoopbackServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    // Sends a single fetch_sub command through the real dispatcher, with the url as its only
    // argument.
    static Reply fetch(const std::string& url) {
        return httptest::call("fetch_sub", {{"url", url}});
    }
    // Resolves a path against the shared server. A failure is recorded but the value is still
    // returned, so the expectations after it run and report as well.
    static Json ok(const std::string& path) {
        Reply r = fetch(server->url(path));
        EXPECT_TRUE(r.ok) << path << ": " << r.error;
        return r.value;
    }
    // Expects a failure. If the call resolved, the message shows the first 200 characters of the
    // dumped value to help diagnose it.
    static std::string err(const std::string& url) {
        Reply r = fetch(url);
        EXPECT_FALSE(r.ok) << url << " resolved: " << r.value.dump().substr(0, 200);
        return r.error;
    }
    // rfind with a start position of 0 can match only at the very beginning. The tests use this
    // where WinHTTP's system-worded message follows our own prefix.
    static bool starts(const std::string& text, const std::string& prefix) {
        return text.rfind(prefix, 0) == 0;
    }

    static LoopbackServer* server;
};
LoopbackServer* FetchSubWin::server = nullptr;

// Keys are collected in iteration order, so this pins the order status, body, headers as well as
// their presence.
TEST_F(FetchSubWin, AnyStatusIsAnAnswerWithStatusBodyHeadersInThatOrder) {
    Json v = ok("/html404");
    std::vector<std::string> keys;
    for (auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "body", "headers"}));
    EXPECT_EQ(v["status"], 404);
    EXPECT_EQ(v["body"], "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>");
    EXPECT_EQ(v["headers"]["content-type"], "text/html; charset=utf-8");

    v = ok("/204");
    EXPECT_EQ(v["status"], 204);
    EXPECT_EQ(v["body"], "");
    // The whole headers object is compared, so any extra header from the 204 reply would fail the
    // test.
    EXPECT_EQ(v["headers"], Json({{"x-kind", "empty"}}));
}

TEST_F(FetchSubWin, HeadersAreLowerCaseFirstValueTrimmedAndVisibleAsciiOnly) {
    Json h = ok("/headers")["headers"];
    EXPECT_EQ(h["subscription-userinfo"], "upload=1; download=2; total=3; expire=4");
    EXPECT_EQ(h["x-repeat"], "a");
    EXPECT_EQ(h["x-empty"], "");
    EXPECT_EQ(h["x-padded"], "padded value");
    EXPECT_EQ(h["x-tab-inside"], "a\tb");
    // profile-title is missing here but present from /headers-ascii below, as base64 text.
    for (const char* absent : {"profile-title", "x-bad-first", "x-latin1", "x-control", "bad name"})
        EXPECT_FALSE(h.contains(absent)) << absent;
    for (auto& [name, _] : h.items()) {
        for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
    }
    EXPECT_EQ(ok("/headers-ascii")["headers"]["profile-title"],
              "base64:0JzQvtGPINC/0L7QtNC/0LjRgdC60LA=");
}

TEST_F(FetchSubWin, BodiesBecomeUtf8TextAndGzipIsUndone) {
    // The charset named by the server is ignored: the body is decoded as UTF-8, and the bytes that
    // fail show up as the replacement mark R.
    EXPECT_EQ(ok("/cp1251")["body"], R + R + R + R + R + R + ", " + R + R + R + " ok");
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "сжатый текст ";
    EXPECT_EQ(ok("/gzip")["body"], expected);
    EXPECT_EQ(ok("/xgzip")["body"], expected);
}

TEST_F(FetchSubWin, BodyCapCountsDecompressedBytes) {
    // 10485760 (10 × 1024 × 1024) bytes is the largest body accepted, and one byte more fails. For
    // /gzbytes the same cap applies to the decompressed size, and /bomb is stopped by it too.
    Json v = ok("/bytes/10485760");
    EXPECT_EQ(v["body"].get_ref<const std::string&>().size(), 10485760u);
    EXPECT_EQ(err(server->url("/bytes/10485761")), "response too big for into_string");
    EXPECT_EQ(err(server->url("/gzbytes/10485761")), "response too big for into_string");
    EXPECT_EQ(err(server->url("/bomb")), "response too big for into_string");
}

TEST_F(FetchSubWin, FollowsFourRedirectsAndFailsOnTheFifth) {
    for (int code : {301, 302, 303, 307, 308}) {
        std::string base = "/r/" + std::to_string(code) + "/";
        Json v = ok(base + "4");
        EXPECT_EQ(v["status"], 200) << code;
        EXPECT_EQ(v["body"], "final");
        EXPECT_EQ(v["headers"]["x-final"], "yes");
        EXPECT_FALSE(v["headers"].contains("x-hop")) << "headers of a redirect leaked";
        // /r/<code>/4 reaches the final answer after four hops, while /5 needs a fifth and fails.
        // The failure text starts with the /1 address, not the one that was requested.
        EXPECT_EQ(err(server->url(base + "5")), server->url(base + "1") + ": Too Many Redirects");
    }
    // A 300 is not treated as a redirect, so its own status comes back.
    EXPECT_EQ(ok("/to?code=300&url=/r/302/0")["status"], 300);
    EXPECT_EQ(err(server->url("/to?url=ftp://127.0.0.1/x")),
              "ftp://127.0.0.1/x: Unknown Scheme: unknown scheme 'ftp'");
    EXPECT_EQ(err(server->url("/to?url=file:///etc/passwd")),
              "file:///etc/passwd: Unknown Scheme: unknown scheme 'file'");
}

TEST_F(FetchSubWin, SendsOneDirectGetWithItsOwnUserAgentAndNoBody) {
    // Neither the environment's nor the system's proxy is used: both point where nothing listens.
    Sandbox sb;
    // Both the environment proxy and the core proxy point at port 9, where nothing listens. A
    // successful answer therefore proves the request went direct.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    test::set_core_proxy(9);
    Json v = ok("/echo%20x?q=a b");
    // Removed right after the request so that later tests do not inherit the proxy setting.
    unsetenv("http_proxy");
    Json got = Json::parse(v["body"].get<std::string>());
    EXPECT_EQ(got["method"], "GET");
    EXPECT_EQ(got["target"], "/echo%20x?q=a%20b");
    EXPECT_EQ(got["body_len"], 0);
    // A GET without a body must not announce a Content-Length.
    EXPECT_FALSE(got["content_length_sent"]);
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& h : got["headers"]) {
        // WinHTTP announces its own connection handling; that line is the client's business.
        if (h[0] != "Connection") headers.emplace_back(h[0], h[1]);
    }
    // WinHTTP picks its own header order, so both lists are compared sorted. want is already in
    // byte order: "User-Agent" sorts before "accept-encoding" because 'U' < 'a'.
    std::sort(headers.begin(), headers.end());
    std::vector<std::pair<std::string, std::string>> want = {
        {"Accept", "*/*"},
        {"Host", "127.0.0.1:" + std::to_string(server->port())},
        {"User-Agent", "bolk-desktop/1.0"},
        {"accept-encoding", "gzip"}};
    EXPECT_EQ(headers, want);
}

TEST_F(FetchSubWin, MalformedResponsesFailWithTheClientsKinds) {
    const std::string u = server->url("");
    // Only our prefix is checked here. The text after it is WinHTTP's message, which depends on
    // the system's locale and version.
    EXPECT_TRUE(starts(err(u + "/badstatus"), u + "/badstatus: Bad Status: "));
    EXPECT_TRUE(starts(err(u + "/garbage"), u + "/garbage: Bad Status: "));
    EXPECT_EQ(ok("/headers/100")["headers"].size(), 100u);
    // 100 header lines are accepted; the 101st makes the response fail.
    EXPECT_EQ(err(u + "/headers/101"), u + "/headers/101: Bad Header: more than 100 header lines");
    // No answer at all: WinHTTP cannot tell that from a reply it cannot parse.
    EXPECT_TRUE(starts(err(u + "/close"), u + "/close: Bad Status: "));
    // A body cut short is a reading error: its own text, never a partial body.
    EXPECT_EQ(err(u + "/truncated"), "connection closed with 990 bytes of the body not received");
}

TEST_F(FetchSubWin, AddressesThatCannotWorkFailBeforeAnyConnection) {
    EXPECT_EQ(err("ftp://127.0.0.1/x"), "ftp://127.0.0.1/x: Unknown Scheme: unknown scheme 'ftp'");
    EXPECT_EQ(err("file:///etc/passwd"),
              "file:///etc/passwd: Unknown Scheme: unknown scheme 'file'");
    EXPECT_EQ(err("example.com/sub"), "Bad URL: failed to parse URL: relative URL without a base");
    EXPECT_EQ(err("http://exa mple.com/"), "Bad URL: failed to parse URL: Bad hostname");
    // DNS and connection failures end in a system-worded message, so only the prefix is compared.
    EXPECT_TRUE(starts(err("http://nonexistent.invalid/sub"),
                       "http://nonexistent.invalid/sub: Dns Failed: "));
    EXPECT_TRUE(starts(err("http://127.0.0.1:9/sub"),
                       "http://127.0.0.1:9/sub: Connection Failed: Connect error: "));
}

TEST_F(FetchSubWin, PasswordOfTheAddressNeverAppearsInAFailure) {
    const std::string pw = "Pa55-w0rd-XYZ";
    // These addresses cover each kind of failure: a refused connection, DNS, an unknown scheme,
    // too many redirects, and a bad URL. None of the texts may contain the password.
    for (const std::string& url :
         {"http://user:" + pw + "@127.0.0.1:9/", "http://user:" + pw + "@nonexistent.invalid/",
          "ftp://user:" + pw + "@127.0.0.1/",
          "http://user:" + pw + "@127.0.0.1:" + std::to_string(server->port()) + "/r/302/5",
          "http://user:" + pw + "@exa mple.com/"}) {
        std::string e = err(url);
        EXPECT_EQ(e.find(pw), std::string::npos) << e;
    }
    // The address quoted in the failure keeps the user name but drops ":password".
    EXPECT_TRUE(starts(err("http://user:" + pw + "@127.0.0.1:9/"),
                       "http://user@127.0.0.1:9/: Connection Failed: Connect error: "));
}

TEST_F(FetchSubWin, StalledBodyAndSilentServerEndAtTheOverallLimit) {
    auto t0 = std::chrono::steady_clock::now();
    // Both calls run at once through call_async, so the total wait is about one overall limit, not
    // two. The bounds of 19.5 s and 30 s follow from that.
    auto stall = httptest::call_async("fetch_sub", {{"url", server->url("/stall")}});
    auto never = httptest::call_async("fetch_sub", {{"url", server->url("/never")}});
    Reply s = stall.get(), n = never.get();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(s.error, "timed out reading response");
    EXPECT_EQ(n.error, server->url("/never") + ": Network Error: timed out reading response");
    EXPECT_GE(secs, 19.5);
    EXPECT_LT(secs, 30.0);
}

// A certificate that the system does not trust ends the exchange before anything is sent.
// (WinHTTP under Wine names only the failed channel, not the certificate.)
TEST_F(FetchSubWin, TlsPeersAreVerified) {
    // Port 0 lets the server choose a free port, which is then read back with port().
    LoopbackServer tls(0, {"--self-signed"});
    const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/echo";
    std::string e = err(url);
    EXPECT_TRUE(starts(e, url + ": Connection Failed: TLS error: ")) << e;
}

}  // namespace
}  // namespace bolk
