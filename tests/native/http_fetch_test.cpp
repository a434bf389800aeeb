// `fetch_sub` through the real dispatcher against the loopback server of tests/http/server.py
// (on Windows run on the Linux side, with WinHTTP as the client). The rules are the same on both
// clients; only the client's own words differ, and the few places that say so keep both.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include "loopback_server_win.h"
#include "test_support_win.h"
#else
#include "../http/loopback_server.h"
#include "net/test_overrides.h"
#endif

namespace bolk {
namespace {

using httptest::LoopbackServer;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A failure text before the response head: "<url>: <Kind>[: <detail>]: <the client's message>".
// Ours is everything up to the message; libcurl's message is fixed, WinHTTP's is the system's
// (worded by its locale and version), so on Windows only our part is compared.
void expect_client_text(const std::string& got, const std::string& ours,
                        [[maybe_unused]] const std::string& libcurl_message) {
#ifdef _WIN32
    EXPECT_EQ(got.rfind(ours, 0), 0u) << got;
#else
    EXPECT_EQ(got, ours + libcurl_message);
#endif
}

class FetchSub : public testing::Test {
  protected:
    static void SetUpTestSuite() {
#ifndef _WIN32
        // A proxy from the environment must never be used: every exchange below would fail.
        for (const char* v :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            setenv(v, "http://127.0.0.1:9", 1);
#endif
        server = new LoopbackServer();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    static Reply fetch(const std::string& url) {
        return httptest::call("fetch_sub", {{"url", url}});
    }
    static Json ok(const std::string& path) {
        Reply r = fetch(server->url(path));
        EXPECT_TRUE(r.ok) << path << ": " << r.error;
        return r.value;
    }
    static Json ok_url(const std::string& url) {
        Reply r = fetch(url);
        EXPECT_TRUE(r.ok) << url << ": " << r.error;
        return r.value;
    }
    static std::string err(const std::string& url) {
        Reply r = fetch(url);
        EXPECT_FALSE(r.ok) << url << " resolved: " << r.value.dump().substr(0, 200);
        return r.error;
    }

    static LoopbackServer* server;
};
LoopbackServer* FetchSub::server = nullptr;

TEST_F(FetchSub, AnyStatusIsAnAnswerWithStatusBodyHeadersInThatOrder) {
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
    EXPECT_EQ(v["headers"], Json({{"x-kind", "empty"}}));
}

TEST_F(FetchSub, HeadersAreLowerCaseFirstValueTrimmedAndVisibleAsciiOnly) {
    Json h = ok("/headers")["headers"];
    EXPECT_EQ(h["subscription-userinfo"], "upload=1; download=2; total=3; expire=4");
    EXPECT_EQ(h["x-repeat"], "a");
    EXPECT_EQ(h["x-empty"], "");
    EXPECT_EQ(h["x-padded"], "padded value");
    EXPECT_EQ(h["x-tab-inside"], "a\tb");
    for (const char* absent : {"profile-title", "x-bad-first", "x-latin1", "x-control", "bad name"})
        EXPECT_FALSE(h.contains(absent)) << absent;
    for (auto& [name, _] : h.items()) {
        for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
    }
    EXPECT_EQ(ok("/headers-ascii")["headers"]["profile-title"],
              "base64:0JzQvtGPINC/0L7QtNC/0LjRgdC60LA=");
}

TEST_F(FetchSub, BodiesBecomeUtf8TextAndGzipIsUndone) {
    // windows-1251 named in Content-Type is decoded as UTF-8 all the same.
    EXPECT_EQ(ok("/cp1251")["body"], R + R + R + R + R + R + ", " + R + R + R + " ok");
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "сжатый текст ";
    EXPECT_EQ(ok("/gzip")["body"], expected);
    EXPECT_EQ(ok("/xgzip")["body"], expected);
}

TEST_F(FetchSub, BodyCapCountsDecompressedBytes) {
    Json v = ok("/bytes/10485760");
    EXPECT_EQ(v["body"].get_ref<const std::string&>().size(), 10485760u);
    EXPECT_EQ(err(server->url("/bytes/10485761")), "response too big for into_string");
    EXPECT_EQ(err(server->url("/gzbytes/10485761")), "response too big for into_string");
    EXPECT_EQ(err(server->url("/bomb")), "response too big for into_string");
}

TEST_F(FetchSub, FollowsFourRedirectsAndFailsOnTheFifth) {
    for (int code : {301, 302, 303, 307, 308}) {
        std::string base = "/r/" + std::to_string(code) + "/";
        Json v = ok(base + "4");
        EXPECT_EQ(v["status"], 200) << code;
        EXPECT_EQ(v["body"], "final");
        EXPECT_EQ(v["headers"]["x-final"], "yes");
        EXPECT_FALSE(v["headers"].contains("x-hop")) << "headers of a redirect leaked";
        EXPECT_EQ(err(server->url(base + "5")), server->url(base + "1") + ": Too Many Redirects");
    }
    // Not a redirect status, or no location: the response itself.
    EXPECT_EQ(ok("/to?code=300&url=/r/302/0")["status"], 300);
    // A redirect may not leave http(s) either.
    EXPECT_EQ(err(server->url("/to?url=ftp://127.0.0.1/x")),
              "ftp://127.0.0.1/x: Unknown Scheme: unknown scheme 'ftp'");
    EXPECT_EQ(err(server->url("/to?url=file:///etc/passwd")),
              "file:///etc/passwd: Unknown Scheme: unknown scheme 'file'");
}

TEST_F(FetchSub, SendsOneDirectGetWithItsOwnUserAgentAndNoBody) {
#ifdef _WIN32
    // Neither the environment's nor the system's proxy is used: both point where nothing listens.
    test::Sandbox sb;
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    test::set_core_proxy(9);
#endif
    Json v = ok("/echo%20x?q=a b");  // the space is encoded on the way, as a browser would
#ifdef _WIN32
    unsetenv("http_proxy");
#endif
    Json got = Json::parse(v["body"].get<std::string>());
    EXPECT_EQ(got["method"], "GET");
    EXPECT_EQ(got["target"], "/echo%20x?q=a%20b");
    EXPECT_EQ(got["body_len"], 0);
    EXPECT_FALSE(got["content_length_sent"]);
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& h : got["headers"]) headers.emplace_back(h[0], h[1]);
    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "127.0.0.1:" + std::to_string(server->port())},
        {"Accept", "*/*"},
        {"accept-encoding", "gzip"},
        {"User-Agent", "bolk-desktop/1.0"}};
#ifdef _WIN32
    // WinHTTP orders the lines its own way and announces its connection handling; both are the
    // client's business.
    std::erase_if(headers, [](const auto& h) { return h.first == "Connection"; });
    std::sort(headers.begin(), headers.end());
    std::sort(want.begin(), want.end());
#endif
    EXPECT_EQ(headers, want);
}

TEST_F(FetchSub, MalformedResponsesFailWithTheClientsKinds) {
    const std::string u = server->url("");
    expect_client_text(err(u + "/badstatus"),
                       u + "/badstatus: Bad Status: ", "Unsupported HTTP version in response");
    expect_client_text(err(u + "/garbage"),
                       u + "/garbage: Bad Status: ", "Received HTTP/0.9 when not allowed");
    EXPECT_EQ(ok("/headers/100")["headers"].size(), 100u);
    EXPECT_EQ(err(u + "/headers/101"), u + "/headers/101: Bad Header: more than 100 header lines");
#ifdef _WIN32
    // No answer at all: WinHTTP cannot tell that from a reply it cannot parse.
    expect_client_text(err(u + "/close"), u + "/close: Bad Status: ", {});
    const std::string truncated = "connection closed with 990 bytes of the body not received";
#else
    expect_client_text(err(u + "/close"), u + "/close: Network Error: ", "Empty reply from server");
    const std::string truncated = "transfer closed with 990 bytes remaining to read";
#endif
    // A body cut short is a reading error: its own text, never a partial body.
    EXPECT_EQ(err(u + "/truncated"), truncated);
}

TEST_F(FetchSub, AddressesThatCannotWorkFailBeforeAnyConnection) {
    EXPECT_EQ(err("ftp://127.0.0.1/x"), "ftp://127.0.0.1/x: Unknown Scheme: unknown scheme 'ftp'");
    EXPECT_EQ(err("file:///etc/passwd"),
              "file:///etc/passwd: Unknown Scheme: unknown scheme 'file'");
    EXPECT_EQ(err("example.com/sub"), "Bad URL: failed to parse URL: relative URL without a base");
    EXPECT_EQ(err("http://exa mple.com/"), "Bad URL: failed to parse URL: Bad hostname");
    expect_client_text(err("http://nonexistent.invalid/sub"),
                       "http://nonexistent.invalid/sub: Dns Failed: ",
                       "Could not resolve host: nonexistent.invalid");
    expect_client_text(err("http://127.0.0.1:9/sub"),
                       "http://127.0.0.1:9/sub: Connection Failed: Connect error: ",
                       "Connection refused (os error 111)");
}

TEST_F(FetchSub, PasswordOfTheAddressNeverAppearsInAFailure) {
    const std::string pw = "Pa55-w0rd-XYZ";
    for (const std::string& url :
         {"http://user:" + pw + "@127.0.0.1:9/", "http://user:" + pw + "@nonexistent.invalid/",
          "ftp://user:" + pw + "@127.0.0.1/",
          "http://user:" + pw + "@127.0.0.1:" + std::to_string(server->port()) + "/r/302/5",
          "http://user:" + pw + "@exa mple.com/"}) {
        std::string e = err(url);
        EXPECT_EQ(e.find(pw), std::string::npos) << e;
    }
    expect_client_text(err("http://user:" + pw + "@127.0.0.1:9/"),
                       "http://user@127.0.0.1:9/: Connection Failed: Connect error: ",
                       "Connection refused (os error 111)");
}

TEST_F(FetchSub, StalledBodyAndSilentServerEndAtTheOverallLimit) {
    auto t0 = std::chrono::steady_clock::now();
    auto stall = httptest::call_async("fetch_sub", {{"url", server->url("/stall")}});
    auto never = httptest::call_async("fetch_sub", {{"url", server->url("/never")}});
    Reply s = stall.get(), n = never.get();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, "timed out reading response");
    EXPECT_FALSE(n.ok);
    EXPECT_EQ(n.error, server->url("/never") + ": Network Error: timed out reading response");
    EXPECT_GE(secs, 19.5);
    EXPECT_LT(secs, 30.0);
}

// A certificate that the system does not trust ends the exchange before anything is sent.
TEST_F(FetchSub, TlsPeersAreVerified) {
#ifdef _WIN32
    // The server side makes its own certificate.
    LoopbackServer tls(0, {"--self-signed"});
#else
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("bolk-tls-" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "openssl is not available to make a certificate";
    LoopbackServer tls(0, {"--tls", (dir / "cert.pem").string(), (dir / "key.pem").string()});
#endif
    std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/echo";
    std::string e = err(url);
    EXPECT_EQ(e.rfind(url + ": Connection Failed: TLS error: ", 0), 0u) << e;
#ifndef _WIN32
    // WinHTTP under Wine names only the failed channel, not the certificate.
    EXPECT_NE(e.find("certificate"), std::string::npos) << e;
#endif
}

#ifndef _WIN32
// Redirects that would downgrade or turn inward, against real loopback servers: an https server
// the client is made to trust, a plain one that "sub.example" resolves to, and a bare listener on
// another loopback address that must see no connection. The WinHTTP client runs the same
// redirect rules (tests/native/http_text_test.cpp); only the trust and the names are Linux's.
TEST_F(FetchSub, RedirectsToPlainHttpOrFromRemoteToLocalAreRefusedAndNothingIsSent) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("bolk-door-" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            net::set_test_overrides({});
            fs::remove_all(dir);
        }
    } cleanup{dir};
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1,DNS:sub.example -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl is not available";
    LoopbackServer tls(0, {"--tls", cert, key});
    httptest::Listener local("127.0.0.2");
    const std::string https = "https://127.0.0.1:" + std::to_string(tls.port());
    const std::string remote = "http://sub.example:" + std::to_string(server->port());
    const std::string remote_tls = "https://sub.example:" + std::to_string(tls.port());
    const std::string inward = "http://127.0.0.2:" + std::to_string(local.port()) + "/x";
    net::set_test_overrides({cert,
                             {"sub.example:" + std::to_string(server->port()) + ":127.0.0.1",
                              "sub.example:" + std::to_string(tls.port()) + ":127.0.0.1"}});

    // The allowed forms first: the trust and the names work, so the refusals below are the rule's.
    EXPECT_EQ(ok_url(https + "/to?url=/echo")["status"], 200);
    EXPECT_EQ(ok_url(remote + "/r/302/1")["body"], "final");
    EXPECT_EQ(ok_url(remote_tls + "/to?url=/r/302/0")["body"], "final");

    struct Case {
        std::string url, refused_from, target;
    };
    const auto to = [](const std::string& base, const std::string& target) {
        return base + "/to?url=" + target;
    };
    const std::vector<Case> cases = {
        {to(https, inward), https + "/to?url=" + inward, inward},
        {to(https, "http://127.0.0.1:" + std::to_string(server->port()) + "/echo"), "",
         "http://127.0.0.1:" + std::to_string(server->port()) + "/echo"},
        {to(remote, inward), "", inward},
        {to(remote_tls, inward), "", inward},
        {to(remote, "http://localhost:" + std::to_string(local.port()) + "/x"), "",
         "http://localhost:" + std::to_string(local.port()) + "/x"},
        {to(remote, "http://127.0.0.1:17891/proxies"), "", "http://127.0.0.1:17891/proxies"},
        {to(remote, "http://169.254.169.254/latest"), "", "http://169.254.169.254/latest"},
        {to(remote, "http://[::1]:" + std::to_string(local.port()) + "/x"), "",
         "http://[::1]:" + std::to_string(local.port()) + "/x"},
    };
    for (const auto& c : cases) {
        std::string e = err(c.url);
        const std::string from = c.refused_from.empty() ? c.url : c.refused_from;
        EXPECT_EQ(e.rfind(from + ": Bad URL: bad redirect location: ", 0), 0u) << e;
        EXPECT_NE(e.find(c.target), std::string::npos) << e;
        EXPECT_TRUE(e.find("https may not lead to") != std::string::npos ||
                    e.find("a remote address may not lead to") != std::string::npos)
            << e;
    }
    EXPECT_EQ(local.connections(), 0);
}
#endif

TEST_F(FetchSub, ArgumentErrorsNameTheKey) {
    EXPECT_EQ(httptest::call("fetch_sub", Json::object()).error,
              "invalid arguments for command fetch_sub: missing required key url");
    EXPECT_EQ(httptest::call("fetch_sub", {{"url", 5}}).error,
              "invalid arguments for command fetch_sub: key url must be a string, got a number");
}

}  // namespace
}  // namespace bolk
