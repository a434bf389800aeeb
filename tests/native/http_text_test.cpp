// The text rules of the HTTP exchange that need no server: UTF-8 repair, header values, the
// response head, and address parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "net/exchange_rules.h"
#include "net/response_head.h"
#include "net/url.h"

namespace bolk::net {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain ascii", "plain ascii"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xD0\x96", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xD0\x96"},
        {"\x80", R},
        {"\xFF", R},
        {"\xC0\xAF", R + R},                  // C0 and C1 never start a sequence
        {"\xE0\x80\xAF", R + R + R},          // overlong: E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE1\x80", R},                      // truncated at the end: one replacement
        {"\xF0\x9F\x98"
         "A",
         R + "A"},  // truncated before ASCII
        // The standard example: a, F1 80 80, E1 80, C2, b, 80, c, 80, BF, d.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        // Past the eight-byte fast path, and truncated right at the end.
        {"abcdefgh\xFFijklmnop", "abcdefgh" + R + "ijklmnop"},
        {"abcdefghi\xE2\x82", "abcdefghi" + R},
        // windows-1251 "Привет, мир": every letter is a lone lead byte.
        {"\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0", R + R + R + R + R + R + ", " + R + R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << "input bytes: " << testing::PrintToString(c.in);
        EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
    }
}

TEST(HeaderValue, AcceptsOnlyTrimmedVisibleAscii) {
    struct Case {
        std::string raw;
        bool ok;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"  a b  ", true, "a b"},
        {"", true, ""},
        {" \t x \t ", true, "x"},
        {"a\tb", true, "a\tb"},
        {"\xC2\xA0"
         "abc\xC2\xA0",
         true, "abc"},  // Unicode white space is trimmed too
        {"a\xC2\xA0"
         "b",
         false, ""},
        {"\xD0\x9C\xD0\xBE\xD1\x8F", false, ""},  // Cyrillic
        {"caf\xE9", false, ""},                   // not UTF-8
        {"a\x01"
         "b",
         false, ""},
        {"a\x7F"
         "b",
         false, ""},
    };
    for (const auto& c : cases) {
        std::string out = "unset";
        EXPECT_EQ(accept_header_value(c.raw, &out), c.ok) << testing::PrintToString(c.raw);
        if (c.ok) {
            EXPECT_EQ(out, c.value);
        }
    }
}

ResponseHead::Step feed_all(ResponseHead& h, const std::vector<std::string>& lines) {
    ResponseHead::Step last = ResponseHead::Step::more;
    for (const auto& l : lines) {
        last = h.feed(l + "\r\n");
        if (last == ResponseHead::Step::bad_status || last == ResponseHead::Step::too_many_headers)
            break;
    }
    return last;
}

TEST(ResponseHead, KeepsTheFinalHeadFirstValueAndValidNamesOnly) {
    ResponseHead h;
    auto step =
        feed_all(h, {"HTTP/1.1 100 Continue", "X-Interim: 1", "", "HTTP/1.1 200 OK",
                     "Content-Type: text/plain", "X-Repeat: a", "x-repeat: b", "X-Bad: \xD0\x9F",
                     "x-bad: fine", "Bad Name: x", ": no name", "no colon", "X-Empty:", ""});
    EXPECT_EQ(step, ResponseHead::Step::done);
    EXPECT_EQ(h.status(), 200);
    HeaderList want = {{"content-type", "text/plain"}, {"x-repeat", "a"}, {"x-empty", ""}};
    EXPECT_EQ(h.headers(), want);
    // Trailers of a chunked body come through the same callback and change nothing.
    EXPECT_EQ(h.feed("X-Trailer: 1\r\n"), ResponseHead::Step::done);
    EXPECT_EQ(h.headers(), want);
}

TEST(ResponseHead, StatusLineForms) {
    for (const char* good : {"HTTP/1.1 200 OK", "HTTP/1.0 404 Not Found", "HTTP/1.1 204",
                             "HTTP/1.1 599 Whatever it says"}) {
        ResponseHead h;
        EXPECT_EQ(h.feed(std::string(good) + "\r\n"), ResponseHead::Step::more) << good;
    }
    for (const char* bad : {"HTTP/1.1 2000 OK", "HTTP/1.1 abc", "HTTP/2 200", "HTTP/1.1 099 x",
                            "SOMETHING ELSE", "HTTP/1.1 20"}) {
        ResponseHead h;
        EXPECT_EQ(h.feed(std::string(bad) + "\r\n"), ResponseHead::Step::bad_status) << bad;
    }
}

TEST(ResponseHead, AHundredHeaderLinesPassAHundredAndOneFail) {
    for (int n : {100, 101}) {
        ResponseHead h;
        std::vector<std::string> lines = {"HTTP/1.1 200 OK"};
        for (int i = 0; i < n; ++i) lines.push_back("X-H" + std::to_string(i) + ": v");
        lines.push_back("");
        EXPECT_EQ(feed_all(h, lines),
                  n == 100 ? ResponseHead::Step::done : ResponseHead::Step::too_many_headers);
    }
}

TEST(Url, ParsesLikeAnAddressBar) {
    auto u = parse_url("  http://example.com/a b/\xD0\xBF?c d&e=\"x\"#frag \n");
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->text, "http://example.com/a%20b/%D0%BF?c%20d&e=%22x%22");

    u = parse_url("HTTP://Example.COM");
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->scheme, "http");
    EXPECT_EQ(u->host, "example.com");
    EXPECT_EQ(u->port, "80");

    u = parse_url("https://user:s3cret@example.com:8443/sub");
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_NE(u->text.find("s3cret"), std::string::npos);  // sent, as basic credentials
    EXPECT_EQ(u->shown, "https://user@example.com:8443/sub");
}

TEST(Url, RefusesWhatIsNotHttpWithTheClientsText) {
    struct Case {
        const char* in;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"ftp://user:s3cret@example.com/x",
         "ftp://user@example.com/x: Unknown Scheme: unknown scheme 'ftp'"},
        {"file:///etc/passwd", "file:///etc/passwd: Unknown Scheme: unknown scheme 'file'"},
        {"mailto:x@example.com", "Unknown Scheme: unknown scheme 'mailto'"},
        {"example.com/sub", "Bad URL: failed to parse URL: relative URL without a base"},
        {"", "Bad URL: failed to parse URL: relative URL without a base"},
        {"http://exa mple.com/", "Bad URL: failed to parse URL: Bad hostname"},
        {"http://127.0.0.1:17891proxies",
         "Bad URL: failed to parse URL: Port number was not a decimal number between 0 and 65535"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.in);
        ASSERT_FALSE(u.ok()) << c.in;
        EXPECT_EQ(u.error(), c.error);
    }
}

TEST(Url, ResolvesRedirectTargets) {
    auto base = parse_url("http://a.example/x/y?q");
    ASSERT_TRUE(base.ok());
    auto rel = resolve_url(*base, "../z?k=a b");
    ASSERT_TRUE(rel.ok()) << rel.error();
    EXPECT_EQ(rel->text, "http://a.example/z?k=a%20b");
    EXPECT_TRUE(rel->same_origin(*base));

    auto other = resolve_url(*base, "//b.example/p");
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other->same_origin(*base));
    EXPECT_FALSE(resolve_url(*base, "http://a.example:81/")->same_origin(*base));

    EXPECT_EQ(resolve_url(*base, "ftp://x/y").error(),
              "ftp://x/y: Unknown Scheme: unknown scheme 'ftp'");
    EXPECT_EQ(resolve_url(*base, "http://[bad").error(),
              "http://a.example/x/y?q: Bad URL: bad redirect location: Bad IPv6 address");
}

}  // namespace
}  // namespace bolk::net

namespace bolk::net {
namespace {

TEST(HostClass, LoopbackAndLinkLocalInEverySpellingTheResolverTakes) {
    struct Case {
        const char* host;
        bool loopback, link_local;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, false},
        {"127.1.2.3", true, false},
        {"2130706433", true, false},
        {"0x7f.1", true, false},
        {"0177.0.0.1", true, false},
        {"127.0.0.1.", true, false},
        {"0.0.0.0", true, false},
        {"0", true, false},
        {"localhost", true, false},
        {"LocalHost.", true, false},
        {"api.localhost", true, false},
        {"[::1]", true, false},
        {"[0:0:0:0:0:0:0:1]", true, false},
        {"[::]", true, false},
        {"[::ffff:127.0.0.1]", true, false},
        {"[::ffff:7f00:1]", true, false},
        {"169.254.169.254", false, true},
        {"0xa9fe0101", false, true},
        {"[fe80::1]", false, true},
        {"[fe80::1%25eth0]", false, true},
        {"[febf::1]", false, true},
        {"[::ffff:169.254.1.1]", false, true},
        {"example.com", false, false},
        {"127.example.com", false, false},
        {"localhost.example", false, false},
        {"128.0.0.1", false, false},
        {"10.0.0.1", false, false},
        {"[2001:db8::1]", false, false},
        {"[fec0::1]", false, false},
        {"256.0.0.1", false, false},
        {"1.2.3.4.5", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
        EXPECT_EQ(is_link_local_host(c.host), c.link_local) << c.host;
    }
}

// The redirect rules both client libraries share, with the exchange's own texts.
TEST(FollowRedirect, RefusesHttpsToHttpAndRemoteToLocal) {
    struct Case {
        const char* from;
        const char* location;
        bool refused;
        const char* error;  // the whole text where it does not depend on the address parser
    };
    const std::vector<Case> cases = {
        {"https://sub.example/s", "http://sub.example/s", true,
         "https://sub.example/s: Bad URL: bad redirect location: https may not lead to "
         "http://sub.example/s"},
        {"https://user:pw@sub.example/s", "HTTP://other.example/", true,
         "https://user@sub.example/s: Bad URL: bad redirect location: https may not lead to "
         "http://other.example/"},
        {"https://sub.example/s", "https://other.example/s", false, nullptr},
        {"https://sub.example/s", "/next", false, nullptr},
        {"http://sub.example/s", "https://sub.example/s", false, nullptr},
        {"http://sub.example/s", "http://127.0.0.2:9999/x", true,
         "http://sub.example/s: Bad URL: bad redirect location: a remote address may not lead to "
         "http://127.0.0.2:9999/x"},
        {"https://sub.example/s", "https://localhost:17891/proxies", true,
         "https://sub.example/s: Bad URL: bad redirect location: a remote address may not lead to "
         "https://localhost:17891/proxies"},
        {"http://sub.example/s", "http://169.254.169.254/latest/meta-data", true,
         "http://sub.example/s: Bad URL: bad redirect location: a remote address may not lead to "
         "http://169.254.169.254/latest/meta-data"},
        {"http://sub.example/s", "http://2130706433/", true, nullptr},
        {"http://sub.example/s", "http://[::1]:17891/", true, nullptr},
        {"http://203.0.113.5/s", "http://[fe80::1]/", true, nullptr},
        // A subscription on this machine may move about on it.
        {"http://127.0.0.1:8080/s", "http://localhost:9090/t", false, nullptr},
        {"http://localhost/s", "http://169.254.1.1/t", false, nullptr},
    };
    for (const auto& c : cases) {
        auto hop = first_hop(c.from, "GET", std::nullopt, {});
        ASSERT_TRUE(hop.ok()) << hop.error();
        const Url before = hop->url;
        auto followed = follow_redirect(*hop, 0, 302, c.location);
        if (!c.refused) {
            EXPECT_TRUE(followed.ok())
                << c.from << " -> " << c.location << ": " << followed.error();
            continue;
        }
        ASSERT_FALSE(followed.ok()) << c.from << " -> " << c.location;
        if (c.error) {
            EXPECT_EQ(followed.error(), c.error);
        } else {
            EXPECT_NE(followed.error().find("a remote address may not lead to"), std::string::npos)
                << followed.error();
        }
        EXPECT_EQ(hop->url.text, before.text) << "unchanged after a refusal";
    }
}

}  // namespace
}  // namespace bolk::net
