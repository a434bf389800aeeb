// The page's access list, the gate in front of every call, the opener's address check, the
// content-security policy as served, and the build step that embeds the page's files.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "shell/access_gate.h"
#include "shell/access_list.h"
#include "shell/bridge_message.h"
#include "shell/csp.h"
#include "shell/embedded_files.h"

namespace bolk::shell {
namespace {

namespace fs = std::filesystem;

// Built once and shared by the tests that only read it; a test that changes the list builds its
// own copy.
const AccessList& list() {
    static const AccessList l = build_access_list();
    return l;
}

// The origin the gate treats as the program's own page: the flag set and the page's own address.
PageOrigin local() {
    return PageOrigin{true, "bolk://localhost/index.html"};
}
// An origin with the flag clear, at any address, even one using the program's scheme.
PageOrigin remote(const char* url = "https://example.com/") {
    return PageOrigin{false, url};
}

TEST(AccessList, GrantsTheFrameworkFamiliesToTheWindowMainOnly) {
    const AccessList& l = list();
    // The family counts below add up to this total: 8+4+5+22+2+8+1+12+4+28 = 94.
    EXPECT_EQ(l.allowed.size(), 94u);
    std::map<std::string, int> per_family;
    for (const auto& [key, grants] : l.allowed) {
        ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
        // The family is the text between the 7 characters of "plugin:" and the first '|'. For
        // example, in "plugin:event|listen" the '|' is at 12, so substr(7, 5) gives "event".
        per_family[key.substr(7, key.find('|') - 7)]++;
        for (const CommandGrant& g : grants) {
            EXPECT_TRUE(g.local) << key;
            EXPECT_EQ(g.window_patterns, std::vector<std::string>{"main"}) << key;
            EXPECT_TRUE(g.webview_patterns.empty()) << key;
        }
        // Every event command and open_url carry two grants; every other key carries exactly one.
        const bool twice = key.rfind("plugin:event|", 0) == 0 || key == "plugin:opener|open_url";
        EXPECT_EQ(grants.size(), twice ? 2u : 1u) << key;
        for (std::size_t i = 0; i < grants.size(); ++i) {
            // Only open_url's second grant names a scope, scope 1.
            const bool scoped = key == "plugin:opener|open_url" && i == 1;
            EXPECT_EQ(grants[i].scope_id, scoped ? std::optional<std::uint64_t>(1) : std::nullopt)
                << key;
        }
    }
    const std::map<std::string, int> expected{
        {"app", 8},  {"event", 4},     {"image", 5}, {"menu", 22},   {"opener", 2},
        {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
    EXPECT_EQ(per_family, expected);
    EXPECT_TRUE(l.denied.empty());
    // Left unset, which matches the gate cases below: any name that is not framework-shaped passes
    // from the local page, even an unknown one.
    EXPECT_FALSE(l.own_commands_checked);

    // Scope 1, held by open_url's second grant, allows the messenger's addresses. The opener
    // family's own scope allows the generic schemes.
    ASSERT_EQ(l.grant_scopes.size(), 1u);
    const GrantScope& s1 = l.grant_scopes.at(1);
    EXPECT_EQ(Json(s1.allow), Json::parse(R"([{"url":"https://t.me/*"},{"url":"tg://*"}])"));
    EXPECT_TRUE(s1.deny.empty());
    ASSERT_EQ(l.family_scopes.size(), 1u);
    const GrantScope& opener = l.family_scopes.at("opener");
    EXPECT_EQ(
        Json(opener.allow),
        Json::parse(
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
    EXPECT_TRUE(opener.deny.empty());
}

// The program's own commands ("status", "connect", "platform") are absent too: the list holds
// framework keys only.
TEST(AccessList, ListsNothingThatChangesWindowsOrOpensPaths) {
    for (const char* key :
         {"plugin:window|set_title", "plugin:window|close", "plugin:window|hide",
          "plugin:window|set_size", "plugin:window|start_dragging", "plugin:window|create",
          "plugin:webview|create_webview", "plugin:app|app_hide", "plugin:app|app_show",
          "plugin:app|exit", "plugin:opener|open_path", "status", "connect", "platform"})
        EXPECT_EQ(list().allowed.count(key), 0u) << key;
}

// One gate check: the command, the window label, the caller's origin and whether the call must
// pass.
struct GateCase {
    const char* cmd;
    const char* window;
    PageOrigin origin;
    bool admitted;
};

TEST(AccessGate, AdmitsOwnCommandsFromTheOwnPageAndGrantedFrameworkCommandsOnly) {
    // The "plugin:" prefix is compared with its case, so "PLUGIN:event|listen" counts as an own
    // command. Family and command names are compared exactly, so "Event", "Listen" and a trailing
    // space are all refused.
    const GateCase cases[] = {
        // The program's own commands pass to the dispatcher, also names it does not know.
        {"status", "main", local(), true},
        {"connect", "main", local(), true},
        {"fetch_sub", "main", local(), true},
        {"no_such_command", "main", local(), true},
        {"PLUGIN:event|listen", "main", local(), true},  // not framework-shaped: an own name
        // Granted framework commands.
        {"plugin:event|listen", "main", local(), true},
        {"plugin:event|emit", "main", local(), true},
        {"plugin:opener|open_url", "main", local(), true},
        {"plugin:window|internal_toggle_maximize", "main", local(), true},
        {"plugin:menu|set_as_windows_menu_for_nsapp", "main", local(), true},
        // Not listed, or listed in other letter case, or an unknown family.
        {"plugin:opener|open_path", "main", local(), false},
        {"plugin:window|set_title", "main", local(), false},
        {"plugin:window|start_dragging", "main", local(), false},
        {"plugin:Event|listen", "main", local(), false},
        {"plugin:event|Listen", "main", local(), false},
        {"plugin:event|listen ", "main", local(), false},
        {"plugin:nosuch|thing", "main", local(), false},
        {"plugin:", "main", local(), false},
        // Another window.
        {"plugin:event|listen", "other", local(), false},
        {"plugin:event|listen", "Main", local(), false},
        // A remote page gets nothing, own commands included.
        {"status", "main", remote(), false},
        {"platform", "main", remote("bolk://evil/index.html"), false},
        {"plugin:event|listen", "main", remote(), false},
    };
    for (const GateCase& c : cases) {
        // The window label is passed for both label arguments.
        Admission a = admit_call(list(), c.cmd, c.window, c.window, c.origin);
        EXPECT_EQ(a.admitted, c.admitted) << c.cmd << " from " << c.window << " " << c.origin.url;
        if (!c.admitted) {
            // Every refusal, whatever its cause, carries the same text built from the command
            // name.
            EXPECT_EQ(a.refusal, std::string("Command ") + c.cmd + " not allowed by ACL");
        }
    }
}

// Both grants come back in list order, and only the second carries the scope, so the scope check
// can find scope 1.
TEST(AccessGate, OpenUrlHoldsTheMessengerScopeThroughItsSecondGrant) {
    Admission a = admit_call(list(), "plugin:opener|open_url", "main", "main", local());
    ASSERT_TRUE(a.admitted);
    ASSERT_EQ(a.grants.size(), 2u);
    EXPECT_FALSE(a.grants[0]->scope_id.has_value());
    EXPECT_EQ(a.grants[1]->scope_id, std::optional<std::uint64_t>(1));
}

TEST(Opener, OpensOnlyAddressesOfTheAllowedSchemesAsWritten) {
    // The grants come from the gate, so url_allowed sees what a real open_url call would get.
    const std::vector<const CommandGrant*> grants =
        admit_call(list(), "plugin:opener|open_url", "main", "main", local()).grants;
    const std::pair<const char*, bool> cases[] = {
        {"https://t.me/bolk_bot", true},
        {"https://example.com/a?b=c#d", true},
        {"http://example.com", true},
        {"mailto:help@example.com", true},
        {"tel:+70000000000", true},
        {"tg://resolve?domain=bolk_news", true},
        {"https://", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {"Https://example.com", false},
        {"ftp://example.com", false},
        {" https://example.com", false},
        {"data:text/html,x", false},
        {"", false},
        {"bolk://localhost/index.html", false},
    };
    // No application named: the usual call from the page.
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(url_allowed(list(), grants, url, std::nullopt), allowed) << url;
    // The program's entries name no application to open with, so a call naming one opens nothing.
    EXPECT_FALSE(url_allowed(list(), grants, "https://example.com", std::string("firefox")));
    // The refusal text quotes the address as given.
    EXPECT_EQ(url_refusal_text("file:///x"), "Not allowed to open url file:///x");
}

TEST(Opener, DenyEntriesWinOverAllowEntries) {
    // A private copy, so the shared list stays as built for the other tests.
    AccessList l = build_access_list();
    l.family_scopes["opener"].deny.push_back(Json{{"url", "https://blocked.example/*"}});
    const auto grants = admit_call(l, "plugin:opener|open_url", "main", "main", local()).grants;
    EXPECT_FALSE(url_allowed(l, grants, "https://blocked.example/x", std::nullopt));
    EXPECT_TRUE(url_allowed(l, grants, "https://other.example/x", std::nullopt));
}

// Only '*' is special: '?' and brackets match only themselves. In "a*c" against "abcbc" the star
// takes "bcb", and "**" behaves as one star.
TEST(Wildcard, StarMatchesAnyRunAndEverythingElseItself) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "Main", false},
        {"*", "", true},
        {"*", "a/b/c", true},
        {"https://*", "https://a/b", true},
        {"https://*", "http://a", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"a*c", "abcbc", true},
        {"?", "x", false},
        {"[a]", "a", false},
        {"[a]", "[a]", true},
        {"**", "x", true},
    };
    for (const auto& [pattern, text, match] : cases)
        EXPECT_EQ(wildcard_match(pattern, text), match) << pattern << " ~ " << text;
}

TEST(Policy, AddsTheNonceToStylesAndTheHashesToScripts) {
    const char* hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
    const std::string policy = served_policy(configured_policy(), "N0nce", hashes);
    // The nonce is appended to style-src and the hashes to script-src in the order given; the
    // other directives are left as configured.
    EXPECT_EQ(policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-N0nce'; "
              "img-src 'self' data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "
              "connect-src ipc:; frame-src 'none'; child-src 'none'; object-src 'none'; "
              "base-uri 'none'; form-action 'none'");
}

TEST(Policy, EveryNonceIsFreshAndReplacesEveryPlaceholder) {
    std::set<std::string> seen;
    // A hundred nonces, each 24 characters, with no repeat among them.
    for (int i = 0; i < 100; ++i) {
        const std::string n = fresh_nonce();
        EXPECT_EQ(n.size(), 24u);
        EXPECT_TRUE(seen.insert(n).second);
    }
    // Every placeholder is replaced, not only the first, and text without one comes back
    // unchanged.
    EXPECT_EQ(with_style_nonce("<style nonce=\"__BOLK_STYLE_NONCE__\"></style>__BOLK_STYLE_NONCE__",
                               "xyz"),
              "<style nonce=\"xyz\"></style>xyz");
    EXPECT_EQ(with_style_nonce("no placeholder", "xyz"), "no placeholder");
}

// Builds the policy's source form of a SHA-256 hash. GLib returns 64 hex digits; each pair is
// parsed back into one of the 32 digest bytes, which are then base64-encoded and wrapped as
// 'sha256-…'.
std::string sha256_source(const std::string& text) {
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.data(), text.size());
    guint8 digest[32];
    for (int i = 0; i < 32; ++i)
        digest[i] = static_cast<guint8>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    g_free(hex);
    gchar* b64 = g_base64_encode(digest, sizeof digest);
    std::string s = std::string("'sha256-") + b64 + "'";
    g_free(b64);
    return s;
}

std::string read(const fs::path& p) {
    // Binary mode keeps CR LF pairs, so the byte comparisons and the hashes below see the file as
    // stored.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The build step: stored bytes unchanged, script hashes over the text with CR LF turned into LF.
TEST(Embedding, HashesScriptsOverTheirTextWithLineFeedsOnly) {
    // The process id in the folder name keeps parallel runs from writing into each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("bolk-embed-" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub");
    const std::string crlf = "let a = 1;\r\nlet b = 2;\r\n";
    std::ofstream(dir / "a.js", std::ios::binary) << crlf;
    std::ofstream(dir / "sub" / "b.html", std::ios::binary) << "<p>x</p>";
    const fs::path out = dir / "out.cpp";
    // The embedding tool gets the output file, the word "table", the root folder and each file to
    // embed.
    const std::string cmd = std::string(BOLK_EMBED) + " " + out.string() + " table " +
                            dir.string() + " " + (dir / "a.js").string() + " " +
                            (dir / "sub" / "b.html").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string generated = read(out);
    // Keys are paths relative to the root, with a leading slash and forward slashes.
    EXPECT_NE(generated.find("{\"/a.js\""), std::string::npos);
    EXPECT_NE(generated.find("{\"/sub/b.html\""), std::string::npos);
    // The hash over the LF-only text is present, and the hash over the stored CR LF bytes is
    // absent.
    EXPECT_NE(generated.find(sha256_source("let a = 1;\nlet b = 2;\n")), std::string::npos);
    EXPECT_EQ(generated.find(sha256_source(crlf)), std::string::npos);
    // A single hash: of the two files, only the .js file is a script.
    EXPECT_NE(generated.find("std::span<const char* const>(hashes, 1)"), std::string::npos);
    fs::remove_all(dir);
}

// What the program carries: every file of ui/, byte for byte, and one hash per script.
TEST(Embedding, TheProgramCarriesEveryPageFileAndItsScriptHashes) {
    const fs::path ui = fs::path(BOLK_SOURCE_DIR) / "ui";
    const EmbeddedFiles& files = embedded_ui();
    std::set<std::string> expected_hashes, on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(ui)) {
        // Skips folders, other non-regular entries and any name starting with a dot.
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
        // For example, "ui/sub/x.js" becomes "/sub/x.js" on any platform.
        const std::string key = "/" + entry.path().lexically_relative(ui).generic_string();
        on_disk.insert(key);
        const EmbeddedFile* f = files.find(key);
        ASSERT_NE(f, nullptr) << key;
        const std::string bytes = read(entry.path());
        // Compared byte for byte with what is on disk.
        EXPECT_TRUE(f->bytes() == bytes) << key << " differs from the file: the build is stale";
        if (entry.path().extension() == ".js") {
            std::string lf;
            // Drops only a CR directly followed by LF; a lone CR stays. For example, "a\r\nb\r"
            // becomes "a\nb\r".
            for (std::size_t i = 0; i < bytes.size(); ++i)
                if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
                    lf += bytes[i];
            expected_hashes.insert(sha256_source(lf));
        }
    }
    // Each file on disk was found above, so equal counts mean the program carries no file beyond
    // them.
    EXPECT_EQ(files.files.size(), on_disk.size());
    EXPECT_TRUE(on_disk.count("/index.html"));
    std::set<std::string> stored(files.script_hashes.begin(), files.script_hashes.end());
    EXPECT_EQ(stored, expected_hashes);
}

// A large message's parts, as the bridge sends them and as a reloaded or hostile page could.
TEST(MessageParts, JoinsPartsInOrderAndDropsAMessageWhosePartsDoNotFollow) {
    const std::string key = "k";
    // Encodes one part as the bridge would, with the right key, and decodes it. A failed decode
    // fails the check and yields an empty part.
    const auto part = [&](std::uint64_t id, std::size_t i, std::size_t n, const std::string& t) {
        Json m = {{"key", key}, {"part", {id, i, n}}, {"text", t}};
        Expected<BridgeMessage> d = decode_message(m.dump(), key);
        EXPECT_TRUE(d && d->part) << m.dump();
        return d && d->part ? *d->part : MessagePart{};
    };
    const std::string whole = R"({"key":"k","cmd":"status","args":{}})";

    MessageParts parts;
    // add answers success with no text while parts remain, and the joined text on the last part.
    auto a = parts.add(part(1, 0, 3, whole.substr(0, 10)));
    ASSERT_TRUE(a);
    EXPECT_FALSE(*a);
    ASSERT_TRUE(parts.add(part(1, 1, 3, whole.substr(10, 10))));
    auto c = parts.add(part(1, 2, 3, whole.substr(20)));
    ASSERT_TRUE(c && *c);
    EXPECT_EQ(**c, whole);
    Expected<Call> call = decode_call(**c, key);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->cmd, "status");

    struct Case {
        const char* what;
        std::vector<MessagePart> sent;
    };
    // Each case sends parts that break the order; the last add must fail.
    const Case refused[] = {
        {"a part skipped", {part(2, 0, 3, "a"), part(2, 2, 3, "c")}},
        {"a part of another message", {part(3, 0, 2, "a"), part(4, 1, 2, "b")}},
        {"a later part first", {part(5, 1, 2, "b")}},
        {"another count", {part(6, 0, 2, "a"), part(6, 1, 3, "b")}},
    };
    for (const Case& t : refused) {
        MessageParts p;
        // Starts as a success with no text, so only a refused part can make it false.
        Expected<std::optional<std::string>> last = std::optional<std::string>();
        for (const MessagePart& m : t.sent) last = p.add(m);
        EXPECT_FALSE(last) << t.what;
        // Dropped: the message's remaining parts are refused too, a new message starts afresh.
        EXPECT_FALSE(p.add(part(2, 1, 2, "x"))) << t.what;
        // A one-part message completes at once, whatever was dropped before it.
        auto fresh = p.add(part(9, 0, 1, whole));
        ASSERT_TRUE(fresh && *fresh) << t.what;
    }

    MessageParts big;
    // Four quarters come to at most MAX_BYTES and are accepted; one more byte is refused.
    const std::string quarter(MessageParts::MAX_BYTES / 4, 'x');
    for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(big.add(part(7, i, 5, quarter)));
    EXPECT_FALSE(big.add(part(7, 4, 5, "y"))) << "a message above the cap";

    // Refused: a part with two numbers instead of three, a text that is not a string, and a key
    // other than the one expected.
    EXPECT_FALSE(decode_message(R"({"key":"k","part":[1,0],"text":"a"})", key));
    EXPECT_FALSE(decode_message(R"({"key":"k","part":[1,0,1],"text":5})", key));
    EXPECT_FALSE(decode_message(R"({"key":"other","part":[1,0,1],"text":"a"})", key));
}

// Releases follow the traffic: a large call at once, small ones once they add up, one pending at
// a time, and follow-ups while calls went on meanwhile, until they stop.
TEST(ReleasePacer, FollowsLargeCallsAndBurstsOfSmallOnesAndStopsWhenQuiet) {
    ReleasePacer large;
    // 10u << 20 is 10,485,760 bytes, enough for a release at once.
    EXPECT_TRUE(large.note(10u << 20));
    EXPECT_FALSE(large.note(10u << 20)) << "one already pending";
    // released() answers true when calls were noted while a release was pending, which means a
    // follow-up is due.
    EXPECT_TRUE(large.released()) << "the call noted meanwhile gets a follow-up";
    EXPECT_FALSE(large.released()) << "nothing since the follow-up was scheduled";
    // After the follow-up the count starts from zero, and FOLLOW_UP_AFTER bytes noted alone start
    // nothing.
    EXPECT_FALSE(large.note(ReleasePacer::FOLLOW_UP_AFTER)) << "counted afresh";

    // A delay test: ~300-byte calls in a burst, then a poll now and then.
    ReleasePacer burst;
    const std::size_t call = 300;
    std::size_t calls = 0;
    while (!burst.note(call)) ++calls;
    // The loop counts the calls that did not trigger; the call that triggered adds one. Together
    // they make the ceiling of RELEASE_AFTER / 300.
    EXPECT_EQ(calls + 1, (ReleasePacer::RELEASE_AFTER + call - 1) / call);
    int releases = 1;
    // Each simulated second notes 200 calls of 300 bytes, 60,000 bytes, while one release is
    // pending; each release then reports a follow-up.
    for (int second = 0; second < 100; ++second) {
        for (int i = 0; i < 200; ++i) EXPECT_FALSE(burst.note(call)) << "one already pending";
        ASSERT_TRUE(burst.released());
        ++releases;
    }
    // The release the burst first started, plus one for each of the 100 seconds.
    EXPECT_EQ(releases, 101) << "one a second while the burst lasts";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(burst.note(call));
    // No calls came in during the last follow-up, so released() schedules nothing further.
    EXPECT_FALSE(burst.released()) << "the last one came after the burst's last call";
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(burst.note(call)) << "a few polls start nothing";
}

}  // namespace
}  // namespace bolk::shell
