// ctest-resource-lock: ports
// The policy over the page's core configuration: what reaches the core, and that a refused one
// starts nothing and writes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "core/config_policy.h"
#include "test_support.h"

namespace bolk {
namespace {

using test::call;
using test::core_config;
using test::read_file;
using test::Sandbox;
using test::write_file;

const std::string kSecret = "s3cret";
const std::string kRefused = "Конфигурация отклонена: ";

// Builds {"route": …} with depth - 1 nested empty arrays, so the outer object makes the document
// exactly `depth` levels deep. For example, nested(3) gives {"route":[[]]}, which is three levels.
// The caller must pass at least 1.
std::string nested(std::size_t depth) {
    return std::string(R"({"route":)") + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
}

// The stand-in's proxy-mode configuration with `change` applied.
std::string edited(const std::function<void(Json&)>& change) {
    Json doc = Json::parse(core_config(false));
    change(doc);
    // dump() with no indent gives compact text, and the last passing case compares the policy's
    // output with it byte for byte.
    return doc.dump();
}

// Returns a reference into `doc`, so a case's lambda can edit experimental.clash_api in place.
Json& api(Json& doc) {
    return doc["experimental"]["clash_api"];
}
Json& inbound(Json& doc) {
    return doc["inbounds"][0];
}

// One configuration the policy must refuse. `name` labels failures, and `text` is handed to
// prepare_core_config.
struct Refusal {
    const char* name;
    std::string text;
    const char* sentence;  // what the user reads after the common prefix
    const char* detail;    // a piece of the technical line
};

// The sentence constants are the user-facing part of each refusal. An error must begin with the
// common prefix, the sentence and a newline, and the technical detail comes after that.
const char* const NOT_ONE = "это не один JSON-объект.";
const char* const DEEP = "слишком глубокая вложенность.";
const char* const CASE = "ключ записан в другом регистре.";
const char* const API = "API управления может слушать только 127.0.0.1:17891.";
// Used for an inbound on a non-loopback address or one with no listen key. 127.x and ::1 listeners
// and a TUN inbound without `listen` pass in the cases below.
const char* const LISTEN = "входящие подключения могут слушать только локальный адрес.";
// Covers log.output, experimental.cache_file.path and experimental.clash_api.external_ui, in
// either letter case of the key.
const char* const FILES = "в ней указаны файлы.";
// Used where a section has the wrong JSON type, so the other checks cannot look inside it.
const char* const SHAPE = "неверная структура.";

// Both the policy test and the connect test walk this list, so each refusal is checked directly
// and again through "connect" in both modes.
std::vector<Refusal> refusals() {
    // The base text passes on its own (see the last passing case), so each refusal differs from an
    // accepted configuration only by its edit.
    const std::string good = core_config(false);
    return {
        // The core reads comments and trailing text, so the text it sees is not the one checked.
        {"line comment after", good + " // note", NOT_ONE, "parse error at line 1"},
        {"block comment before", "/* */ " + good, NOT_ONE, "parse error at line 1, column 1"},
        {"trailing text", good + " tail", NOT_ONE, "parse error"},
        {"two objects", good + good, NOT_ONE, "parse error"},
        {"an array", "[" + good + "]", NOT_ONE, "the text is an array"},
        {"a string", R"("{}")", NOT_ONE, "the text is a string"},
        {"empty", "", NOT_ONE, "parse error"},
        // Keys the core reads in any letter case.
        {"Experimental", edited([](Json& d) {
             // Copying and then erasing leaves only the capitalised key, which the policy must map
             // back to "experimental".
             d["Experimental"] = d["experimental"];
             d.erase("experimental");
         }),
         CASE, R"(key "Experimental" in the top level stands for "experimental")"},
        {"a second EXPERIMENTAL after the checked one", edited([](Json& d) {
             // The lower-case section stays intact. The policy must still catch a second spelling
             // that would point the API at all interfaces.
             d["EXPERIMENTAL"] = {{"clash_api", {{"external_controller", "0.0.0.0:9090"}}}};
         }),
         CASE, R"(key "EXPERIMENTAL")"},
        {"Clash_API", edited([](Json& d) {
             // The whole section is replaced, so the address itself is allowed and the refusal
             // comes from the key's case alone.
             d["experimental"] = {{"Clash_API", {{"external_controller", "127.0.0.1:17891"}}}};
         }),
         CASE, R"(key "Clash_API" in experimental stands for "clash_api")"},
        {"clash_api with a long s (U+017F)", edited([](Json& d) {
             // Under Unicode case mapping the long s becomes "S", so a case-insensitive reader
             // would take this key for clash_api.
             d["experimental"]["cla\u017Fh_api"] = {{"external_controller", "0.0.0.0:17891"}};
         }),
         CASE, "stands for \"clash_api\""},
        {"an empty Secret after ours", edited([](Json& d) { api(d)["Secret"] = ""; }), CASE,
         R"(key "Secret" in experimental.clash_api stands for "secret")"},
        {"Log with a file", edited([](Json& d) {
             d["Log"] = {{"output", "/tmp/x"}};
         }),
         CASE, R"(key "Log")"},
        {"Output in log", edited([](Json& d) { d["log"]["Output"] = "/tmp/x"; }), CASE,
         R"(key "Output" in log)"},
        {"Inbounds on every address", edited([](Json& d) {
             // A capitalised copy of the inbounds list whose one listener is on every address.
             d["Inbounds"] = {{{"type", "mixed"}, {"listen", "0.0.0.0"}, {"listen_port", 1080}}};
         }),
         CASE, R"(key "Inbounds")"},
        {"LISTEN in an inbound", edited([](Json& d) { inbound(d)["LISTEN"] = "0.0.0.0"; }), CASE,
         R"(key "LISTEN" in inbounds[0])"},
        {"Type tun on a listener", edited([](Json& d) { inbound(d)["Type"] = "tun"; }), CASE,
         R"(key "Type" in inbounds[0])"},
        {"Path of the cache file", edited([](Json& d) {
             // A miscased key for the cache file path: it is refused for its case before the file
             // rule is reached.
             d["experimental"]["cache_file"] = {{"enabled", true}, {"Path", "/tmp/x.db"}};
         }),
         CASE, R"(key "Path" in experimental.cache_file)"},
        // The control API is where the relay sends the secret, and nowhere else.
        {"control API on all interfaces",
         edited([](Json& d) { api(d)["external_controller"] = "0.0.0.0:17891"; }), API,
         R"(external_controller is "0.0.0.0:17891")"},
        {"control API on another port",
         edited([](Json& d) { api(d)["external_controller"] = "127.0.0.1:9090"; }), API,
         "127.0.0.1:9090"},
        {"control API by name",
         edited([](Json& d) { api(d)["external_controller"] = "localhost:17891"; }), API,
         "localhost:17891"},
        {"control API on every address of the port",
         edited([](Json& d) { api(d)["external_controller"] = ":17891"; }), API, "\":17891\""},
        {"control API without an address",
         edited([](Json& d) { api(d).erase("external_controller"); }), API,
         "external_controller is missing"},
        {"control API address as a number",
         edited([](Json& d) { api(d)["external_controller"] = 17891; }), API, "is 17891"},
        // Inbounds that others could reach.
        {"mixed inbound on 0.0.0.0", edited([](Json& d) { inbound(d)["listen"] = "0.0.0.0"; }),
         LISTEN, R"(inbounds[0].listen is "0.0.0.0")"},
        {"mixed inbound on ::", edited([](Json& d) { inbound(d)["listen"] = "::"; }), LISTEN,
         R"("::")"},
        {"a LAN address", edited([](Json& d) { inbound(d)["listen"] = "192.168.1.2"; }), LISTEN,
         "192.168.1.2"},
        {"a leading zero the core would not read",
         edited([](Json& d) { inbound(d)["listen"] = "127.0.0.01"; }), LISTEN, "127.0.0.01"},
        {"no listen address at all", edited([](Json& d) { inbound(d).erase("listen"); }), LISTEN,
         "inbounds[0] has no listen address"},
        {"a second inbound without one", edited([](Json& d) {
             // Appends a socks inbound without `listen` as inbounds[1], so the check must cover
             // every element and not only the first.
             d["inbounds"].push_back({{"type", "socks"}, {"listen_port", 1080}});
         }),
         LISTEN, "inbounds[1] has no listen address"},
        // Files the core would write or serve.
        {"log into a user file", edited([](Json& d) { d["log"]["output"] = "/home/user/.bashrc"; }),
         FILES, "log.output is set"},
        {"cache file elsewhere", edited([](Json& d) {
             // The lower-case path under an enabled cache file is refused as a file the core would
             // write.
             d["experimental"]["cache_file"] = {{"enabled", true}, {"path", "/tmp/cache.db"}};
         }),
         FILES, "experimental.cache_file.path is set"},
        {"a folder served as UI", edited([](Json& d) { api(d)["external_ui"] = "/home/user"; }),
         FILES, "experimental.clash_api.external_ui is set"},
        // Nesting the native side would copy and write recursively.
        {"10,000 levels", nested(10'000), DEEP, "nesting deeper than 64 levels"},
        {"20,000 levels of objects",
         [] {
             // Opens 20,000 {"a": objects, puts 1 in the middle and closes them all. This shows
             // that object nesting is limited as well as array nesting.
             std::string s;
             for (int i = 0; i < 20'000; ++i) s += R"({"a":)";
             return s + "1" + std::string(20'000, '}');
         }(),
         DEEP, "64"},
        {"65 levels", nested(65), DEEP, "64"},
        // Shapes the checks cannot look into.
        {"log as text", edited([](Json& d) { d["log"] = "x"; }), SHAPE, "log is a string"},
        {"inbounds as an object", edited([](Json& d) { d["inbounds"] = Json::object(); }), SHAPE,
         "inbounds is an object, not an array"},
        {"an inbound as text", edited([](Json& d) { d["inbounds"] = {"mixed"}; }), SHAPE,
         "inbounds[0] is a string"},
        {"clash_api as null", edited([](Json& d) { d["experimental"]["clash_api"] = nullptr; }),
         SHAPE, "experimental.clash_api is null"},
    };
}

// Each refusal must fail. Its error must start with the prefix, the sentence and "\n", contain the
// detail, and never contain the secret.
TEST(ConfigPolicy, RefusesWhatCouldOpenTheCoreToOthers) {
    for (const auto& c : refusals()) {
        auto r = prepare_core_config(c.text, kSecret);
        // ADD_FAILURE followed by continue records an unexpected pass and goes on, so one wrong
        // case does not hide the others.
        if (r.ok()) {
            ADD_FAILURE() << c.name << " passed as " << *r;
            continue;
        }
        // rfind with position 0 looks only at the start, so a result of 0 means the error begins
        // with this text.
        EXPECT_EQ(r.error().rfind(kRefused + c.sentence + "\n", 0), 0u)
            << c.name << ": " << r.error();
        EXPECT_NE(r.error().find(c.detail), std::string::npos) << c.name << ": " << r.error();
        EXPECT_EQ(r.error().find(kSecret), std::string::npos) << c.name;
    }
}

// Accepted inputs come back as compact text, with member order and key spelling kept and the
// secret put into experimental.clash_api.
TEST(ConfigPolicy, PassesThePagesShapesCompactWithTheSecret) {
    struct Pass {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"secret added last, order kept, white space dropped",
         "{ \"log\": {\"level\": \"info\"},\n  \"experimental\": {\"clash_api\": "
         "{\"external_controller\": \"127.0.0.1:17891\"}, \"cache_file\": {\"enabled\": true}} }",
         R"({"log":{"level":"info"},"experimental":{"clash_api":{"external_controller":"127.0.0.1:17891","secret":"s3cret"},"cache_file":{"enabled":true}}})"},
        {"a secret sent along is replaced in its place",
         R"({"experimental":{"clash_api":{"secret":"","external_controller":"127.0.0.1:17891"}}})",
         R"({"experimental":{"clash_api":{"secret":"s3cret","external_controller":"127.0.0.1:17891"}}})"},
        {"no control API: none is added", R"({"route":{"final":"proxy"}})",
         R"({"route":{"final":"proxy"}})"},
        {"loopback listeners and a TUN inbound",
         R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1"},{"type":"socks","listen":"::1"},)"
         R"({"type":"http","listen":"127.10.0.255"},{"type":"tun","tag":"tun-in"}]})",
         R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1"},{"type":"socks","listen":"::1"},)"
         R"({"type":"http","listen":"127.10.0.255"},{"type":"tun","tag":"tun-in"}]})"},
        {"names and escapes come out as UTF-8",
         R"({"outbounds":[{"tag":"\ud83c\uddeb\ud83c\uddee \u0425\u0435\u043b"}]})",
         R"({"outbounds":[{"tag":"🇫🇮 Хел"}]})"},
        {"keys the policy does not read are left to the core",
         R"({"LOG_extra":1,"logs":{"Output":1}})", R"({"LOG_extra":1,"logs":{"Output":1}})"},
        {"64 levels", nested(64), nested(64)},
        {"the stand-in's own configuration", core_config(false),
         edited([](Json& d) { api(d)["secret"] = "s3cret"; })},
    };
    // ASSERT_TRUE ends the test at the first refusal, so `*r` is read only from a successful
    // result.
    for (const auto& c : cases) {
        auto r = prepare_core_config(c.text, kSecret);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.name;
    }
}

#ifndef _WIN32
// Every configuration the page builds passes unchanged but for the secret.
TEST(ConfigPolicy, ThePagesOwnConfigurationsPass) {
    // The script prints the page's configurations, one per line.
    const std::string script = std::string(BOLK_SOURCE_DIR) + "/tests/support/page_configs.js";
    // Redirecting stderr with 2>&1 puts the script's own errors into `out`, so they show in the
    // failure messages below.
    FILE* p = popen(("node " + script + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = pclose(p);
    // The shell exits with 127 when it cannot find a command, so a machine without node skips the
    // test instead of failing it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "no node: " << out;
    ASSERT_EQ(status, 0) << out;

    int count = 0;
    // Splits `out` on '\n' and counts each complete line. Text after the last newline is neither
    // checked nor counted.
    for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos;
         start = nl + 1, ++count) {
        const std::string config = out.substr(start, nl - start);
        auto r = prepare_core_config(config, kSecret);
        ASSERT_TRUE(r.ok()) << r.error() << "\n" << config;
        // The expected text is the page's own document with only the secret set, dumped compactly,
        // so any other change to the output fails the comparison.
        Json expected = Json::parse(config);
        expected["experimental"]["clash_api"]["secret"] = kSecret;
        EXPECT_EQ(*r, expected.dump()) << "key order and text kept";
    }
    // Four configurations are expected: proxy and TUN, each with and without direct Russian sites.
    EXPECT_EQ(count, 4) << "proxy and TUN, with and without direct Russian sites";
}
#endif

class ConfigPolicyConnect : public ::testing::Test {
  protected:
    void TearDown() override {
        // Disconnecting first stops any core a failed test left running, so the child count checks
        // only what a disconnect leaves behind.
        call("disconnect");
        EXPECT_EQ(test::count_children_named("sing-box"), 0) << "a core or zombie was left";
    }
    Sandbox sb;
};

// A refused configuration reaches neither the disk nor a core: the files of the last start stay
// as they were, and the core that ran is stopped as for every failed connect.
TEST_F(ConfigPolicyConnect, ARefusalStartsNothingAndWritesNothing) {
    // A successful proxy-mode start first, so there are files from a last start for the refusals
    // to leave untouched.
    ASSERT_TRUE(call("connect", Json{{"config", core_config(false)}, {"tun", false}}).ok);
    const std::string config = read_file(sb.app_dir() / "config.json");
    const std::string log = read_file(sb.app_dir() / "sing-box.log");
    // A marker in the TUN folder shows that refused TUN connects write no configuration there.
    write_file(sb.tun_dir() / "config.json", "earlier TUN run");

    for (const auto& c : refusals()) {
        // Each refusal is tried in proxy and in TUN mode, and no sing-box child may remain after
        // either.
        for (bool tun : {false, true}) {
            Reply r = call("connect", Json{{"config", c.text}, {"tun", tun}});
            ASSERT_FALSE(r.ok) << c.name;
            EXPECT_EQ(r.error.rfind(kRefused + c.sentence, 0), 0u) << c.name << ": " << r.error;
            EXPECT_EQ(test::count_children_named("sing-box"), 0) << c.name;
        }
    }
    // The core from the first connect was stopped by the first refused connect, so status is idle.
    EXPECT_EQ(call("status").value, (Json{{"running", false}, {"tun", false}}));
    EXPECT_EQ(read_file(sb.app_dir() / "config.json"), config);
    EXPECT_EQ(read_file(sb.app_dir() / "sing-box.log"), log);
    EXPECT_EQ(read_file(sb.tun_dir() / "config.json"), "earlier TUN run");
    // No refused TUN connect has created a TUN log.
    EXPECT_FALSE(std::filesystem::exists(sb.tun_dir() / "sing-box.log"));
}

}  // namespace
}  // namespace bolk
