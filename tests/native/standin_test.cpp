// ctest-platform: linux
// Tests of the stand-in core itself: the other tests trust it to refuse what the core refuses,
// to fail its start the way the core does, to serve the control API with the core's answers,
// and to set and clear the desktop proxy. Each test runs the real stand-in binary.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// This declares the process environment, which each child's environment is built from.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// BOLK_TEST_BIN is supplied at build time and names the folder holding the built binary. Every
// Core is spawned from this path.
const std::string kCore = std::string(BOLK_TEST_BIN) + "/sing-box";
// This is the exact prefix of a fatal line on the child's standard error. It is kept byte for byte
// so whole lines can be compared.
const std::string kRed = "\x1b[31mFATAL\x1b[0m[0000] ";

// Reads a file as raw bytes. A file that does not exist yet reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file is truncated on open. Tests rewrite one file case after case, so a shorter text must
// not keep the tail of the previous one.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Provides a fresh folder per test, made by mkdtemp, which swaps the X's for a unique suffix. The
// folder and everything under it are removed on destruction, and errors are swallowed so the
// destructor never throws.
struct TempDir {
    fs::path path;
    TempDir() {
        // The template must stay a writable buffer, because mkdtemp rewrites it in place.
        std::string tmpl = (fs::temp_directory_path() / "standin-test-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Binds a loopback socket to port 0 so the system picks a free port, then reads the number back.
// The socket is closed so that a child can bind the same port.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A loopback listener that keeps a port taken.
struct PortHolder {
    int fd = -1;
    explicit PortHolder(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // SO_REUSEADDR lets this bind succeed on a port that free_port has only just closed.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The socket listens for the life of the holder, keeping the port occupied while a child
        // tries to open its own listener there.
        listen(fd, 8);
    }
    ~PortHolder() { close(fd); }
};

// The stand-in as a child process, its standard error in a file.
class Core {
  public:
    // Builds argv with the binary first, then the given arguments. The environment is the
    // parent's, minus every variable whose name appears in env, plus env's own pairs, so a given
    // key replaces the inherited one instead of appearing twice. Standard input and output go to
    // /dev/null. Standard error goes to log, truncated, so log() shows only this run.
    Core(std::vector<std::string> args, std::map<std::string, std::string> env, const fs::path& log)
        : log_(log) {
        std::vector<std::string> argv = {kCore};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            // The key is everything before the first '='. An entry with no '=' is treated as a key
            // in full.
            if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
        }
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        // These pointers point into the argv and envs strings, which stay alive until posix_spawn
        // has returned.
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        for (auto& e : envs) ev.push_back(e.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A failed spawn records a test failure without throwing, so the test goes on with the
        // object as built.
        EXPECT_EQ(posix_spawn(&pid_, kCore.c_str(), &fa, nullptr, av.data(), ev.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    // If nobody has collected the child's exit, it is killed with SIGKILL and reaped. This way a
    // test that stops early at an assertion leaves no running process behind.
    ~Core() {
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Rereads the whole file on each call, so callers always see the latest output.
    std::string log() const { return read_file(log_); }

    // Polls every 20 ms until needle appears or the limit passes. Once the child has exited,
    // waiting stops, but the log is read one more time, since lines written just before the exit
    // may have landed after the previous read.
    bool wait_for_log(const std::string& needle, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (log().find(needle) != std::string::npos) return true;
            if (exit_code(0ms)) return log().find(needle) != std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The exit code once the process has ended within `limit`.
    std::optional<int> exit_code(std::chrono::milliseconds limit = 5s) {
        // After the child has been reaped, the cached code is returned, because waitpid cannot
        // collect the same child twice.
        if (exited_) return code_;
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            // WNOHANG keeps each check from blocking, so the loop can honour the deadline while
            // polling every 5 ms.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A death by signal is reported as 128 plus the signal number. For example,
                // SIGKILL, which is 9, gives 137.
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code_;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }

    // Only sends the signal. Callers follow with exit_code to learn how the child ended.
    void signal(int sig) { kill(pid_, sig); }

  private:
    fs::path log_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

// status stays 0 when the connection failed or the answer had no end of head.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

// A one-shot HTTP/1.1 client. It sends Connection: close and reads until the peer closes, so the
// whole answer arrives without parsing Content-Length. Extra headers are sent verbatim. When a
// body is given, it is labelled JSON and its length is stated.
Reply http(int port, const std::string& method, const std::string& path,
           const std::vector<std::string>& headers = {},
           const std::optional<std::string>& body = {}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Reply r;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return r;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (body)
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
               "\r\n";
    // The blank line ends the head, and an absent body adds nothing after it.
    req += "\r\n" + body.value_or("");
    // MSG_NOSIGNAL keeps a peer that has already closed from ending the test process with SIGPIPE.
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string data;
    char buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, size_t(n));
    close(fd);
    std::size_t split = data.find("\r\n\r\n");
    if (split == std::string::npos) return r;
    r.head = data.substr(0, split);
    r.body = data.substr(split + 4);
    // The code sits at offset 9 of the status line. In "HTTP/1.1 200 OK", the text "HTTP/1.1 " is
    // nine characters long, so substr(9, 3) gives "200".
    r.status = std::stoi(r.head.substr(9, 3));
    return r;
}

// A configuration shaped like the one the page builds, on the given ports.
Json model_config(int proxy_port, int api_port, bool proxy_mode = true) {
    // In proxy mode, the inbound is a mixed listener on proxy_port that sets the desktop proxy.
    // Otherwise it is a tun inbound, which the start test expects to fail for lack of rights.
    Json inbound =
        proxy_mode ? Json{{"type", "mixed"},
                          {"tag", "mixed-in"},
                          {"listen", "127.0.0.1"},
                          {"listen_port", proxy_port},
                          {"set_system_proxy", true}}
                   : Json{{"type", "tun"},    {"tag", "tun-in"},    {"address", {"172.19.0.1/30"}},
                          {"mtu", 9000},      {"auto_route", true}, {"strict_route", true},
                          {"stack", "system"}};
    // The tests index the outbounds by position: 0 is the selector proxy, 1 the urltest auto, 2
    // the hysteria2 NL fail, 3 the vless Berlin server, 4 the shadowsocks FI timeout and 5 direct.
    // The control API test shows NL fail erroring, FI timeout timing out and Berlin answering with
    // a delay.
    return Json{
        {"log", {{"level", "info"}, {"timestamp", true}}},
        {"dns",
         {{"servers",
           {{{"tag", "remote"}, {"address", "https://1.1.1.1/dns-query"}, {"detour", "proxy"}},
            {{"tag", "local"}, {"address", "local"}, {"detour", "direct"}}}},
          {"rules", {{{"outbound", "any"}, {"server", "local"}}}},
          {"final", "remote"},
          {"strategy", "ipv4_only"}}},
        {"inbounds", {inbound}},
        {"outbounds",
         {{{"type", "selector"},
           {"tag", "proxy"},
           {"outbounds", {"auto", "NL fail", "🇩🇪 Berlin/1", "FI timeout"}},
           {"default", "auto"},
           {"interrupt_exist_connections", true}},
          {{"type", "urltest"},
           {"tag", "auto"},
           {"outbounds", {"NL fail", "🇩🇪 Berlin/1", "FI timeout"}},
           {"url", "https://www.gstatic.com/generate_204"},
           {"interval", "3m"},
           {"tolerance", 80}},
          {{"type", "hysteria2"},
           {"server", "nl.example"},
           {"server_port", 443},
           {"password", "p"},
           {"tls", {{"enabled", true}, {"server_name", "nl.example"}}},
           {"obfs", {{"type", "salamander"}, {"password", "o"}}},
           {"server_ports", {"20000:30000"}},
           {"hop_interval", "30s"},
           {"tag", "NL fail"}},
          {{"type", "vless"},
           {"server", "de.example"},
           {"server_port", 443},
           {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
           {"flow", "xtls-rprx-vision"},
           {"tls",
            {{"enabled", true},
             {"server_name", "de.example"},
             {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
             {"reality",
              {{"enabled", true},
               {"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
               {"short_id", "0123abcd"}}}}},
           {"tag", "🇩🇪 Berlin/1"}},
          {{"type", "shadowsocks"},
           {"server", "fi.example"},
           {"server_port", 8388},
           {"method", "aes-256-gcm"},
           {"password", "pw"},
           {"tag", "FI timeout"}},
          {{"type", "direct"}, {"tag", "direct"}}}},
        {"route",
         {{"rules",
           {{{"action", "sniff"}},
            {{"protocol", "dns"}, {"action", "hijack-dns"}},
            {{"ip_is_private", true}, {"outbound", "direct"}}}},
          {"final", "proxy"},
          {"auto_detect_interface", true}}},
        {"experimental",
         {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api_port)}}},
          {"cache_file", {{"enabled", true}}}}}};
}

// code stays -1 when the child did not end in time.
struct Outcome {
    int code = -1;
    std::string err;
};

// Runs the binary to its end with standard error in dir's stderr.txt, waiting up to 10 s. If the
// child hangs, the Core destructor kills it when this returns.
Outcome run_to_end(const std::vector<std::string>& args, const TempDir& dir,
                   std::map<std::string, std::string> env = {}) {
    Core core(args, std::move(env), dir.path / "stderr.txt");
    auto code = core.exit_code(10s);
    EXPECT_TRUE(code.has_value()) << "the stand-in did not end";
    return {code.value_or(-1), core.log()};
}

TEST(StandinCore, CheckRefusesWhatTheCoreRefusesAndAcceptsTheModelsDocument) {
    TempDir dir;
    fs::path file = dir.path / "config.json";
    write_file(file, model_config(free_port(), free_port()).dump());
    // The model configuration must pass with code 0 and write nothing at all to standard error.
    Outcome good = run_to_end({"check", "-c", file.string()}, dir);
    EXPECT_EQ(good.code, 0);
    EXPECT_EQ(good.err, "");

    // Each copy breaks exactly one thing. For example, outbound 2 takes the group's tag "auto",
    // group 1 loses its members, the vless TLS block gains an unknown key and the shadowsocks port
    // becomes a string. Ports 1 and 2 do no harm, because check never binds.
    Json dup = model_config(1, 2);
    dup["outbounds"][2]["tag"] = "auto";
    Json empty_group = model_config(1, 2);
    empty_group["outbounds"][1]["outbounds"] = Json::array();
    Json unknown_field = model_config(1, 2);
    unknown_field["outbounds"][3]["tls"]["foo"] = 1;
    Json string_port = model_config(1, 2);
    string_port["outbounds"][4]["server_port"] = "8388";
    Json no_tls = model_config(1, 2);
    no_tls["outbounds"][2].erase("tls");
    Json flow = model_config(1, 2);
    flow["outbounds"][3]["flow"] = "xtls-rprx-direct";
    Json no_utls = model_config(1, 2);
    no_utls["outbounds"][3]["tls"].erase("utls");
    Json method = model_config(1, 2);
    method["outbounds"][4]["method"] = "aes-256-cfb8";

    struct Case {
        std::string name;
        std::string text;
        std::string fatal;  // after "decode config at <file>: " where that applies
    };
    // Errors from decoding the text carry this file prefix, while errors from building outbounds
    // do not, as the expected messages below show.
    std::string at = "decode config at " + file.string() + ": ";
    std::vector<Case> cases = {
        {"not json", "hello",
         at + "invalid character 'h' looking for beginning of value: row 1, column 1"},
        {"cut short", "{\"log\": {", at + "unexpected EOF"},
        {"duplicate tag", dup.dump(), at + "duplicate outbound/endpoint tag: auto"},
        {"unknown field", unknown_field.dump(),
         at + "outbounds[3].tls.foo: json: unknown field \"foo\""},
        {"string port", string_port.dump(),
         at + "outbounds[4].server_port: json: cannot unmarshal string into Go value of type "
              "uint16"},
        {"empty group", empty_group.dump(), "initialize outbound[1]: missing tags"},
        {"hysteria2 without tls", no_tls.dump(), "initialize outbound[2]: TLS required"},
        {"flow", flow.dump(), "initialize outbound[3]: unsupported flow: xtls-rprx-direct"},
        {"reality without utls", no_utls.dump(),
         "initialize outbound[3]: uTLS is required by reality client"},
        {"method", method.dump(), "initialize outbound[4]: unknown method: aes-256-cfb8"},
    };
    // All cases share one file, rewritten each time. Each case must exit with 1 and print exactly
    // one fatal line.
    for (const auto& c : cases) {
        write_file(file, c.text);
        Outcome out = run_to_end({"check", "-c", file.string()}, dir);
        EXPECT_EQ(out.code, 1) << c.name;
        EXPECT_EQ(out.err, kRed + c.fatal + "\n") << c.name;
    }

    // Missing members are found only when the core starts, so `check` lets them pass.
    Json member = model_config(1, 2);
    member["outbounds"][0]["outbounds"].push_back("gone");
    write_file(file, member.dump());
    EXPECT_EQ(run_to_end({"check", "-c", file.string()}, dir).code, 0);
}

TEST(StandinCore, RunFailsItsStartAsTheCoreDoes) {
    TempDir dir;
    fs::path file = dir.path / "config.json";
    int proxy_port = free_port();
    int api_port = free_port();

    // These are three ways of naming an outbound that does not exist: a selector member, a urltest
    // member and the selector's default.
    Json member = model_config(proxy_port, api_port);
    member["outbounds"][0]["outbounds"].push_back("gone");
    Json group_member = model_config(proxy_port, api_port);
    group_member["outbounds"][1]["outbounds"].push_back("gone");
    Json default_member = model_config(proxy_port, api_port);
    default_member["outbounds"][0]["default"] = "gone";

    struct Case {
        std::string name;
        Json config;
        std::string fatal;
    };
    // The proxy port as text is used later, in the message about a taken port.
    std::string port = std::to_string(proxy_port);
    std::vector<Case> cases = {
        {"selector member", member,
         "start service: dependency[gone] not found for outbound[proxy]"},
        {"group member", group_member,
         "start service: dependency[gone] not found for outbound[auto]"},
        {"selector default", default_member,
         "start service: start outbound/selector[proxy]: default outbound not found: gone"},
        {"tun without rights", model_config(proxy_port, api_port, false),
         "start service: start inbound/tun[tun-in]: configure tun interface: operation not "
         "permitted"},
    };
    // Each case runs with -D, which names a work folder. Only the end of standard error is
    // compared, because a run may log other lines before failing.
    for (const auto& c : cases) {
        write_file(file, c.config.dump());
        Outcome out =
            run_to_end({"run", "-c", file.string(), "-D", (dir.path / "work").string()}, dir);
        EXPECT_EQ(out.code, 1) << c.name;
        // The size check comes first, so the start position given to compare cannot wrap below
        // zero as an unsigned value.
        EXPECT_TRUE(out.err.size() >= c.fatal.size() + 1 &&
                    out.err.compare(out.err.size() - c.fatal.size() - 1, std::string::npos,
                                    c.fatal + "\n") == 0)
            << c.name << ": " << out.err;
    }

    // The local proxy port taken by another program.
    PortHolder holder(proxy_port);
    // The holder lives to the end of the test, so the port stays taken while the child tries to
    // listen on it. This time the whole of standard error must be that single fatal line.
    write_file(file, model_config(proxy_port, api_port).dump());
    Outcome taken = run_to_end({"run", "-c", file.string()}, dir);
    EXPECT_EQ(taken.code, 1);
    EXPECT_EQ(taken.err,
              kRed + "start service: start inbound/mixed[mixed-in]: listen tcp4 127.0.0.1:" + port +
                  ": bind: address already in use\n");
}

TEST(StandinCore, ControlApiAnswersAsTheCoreAndHonoursTheSecret) {
    TempDir dir;
    fs::path file = dir.path / "config.json";
    fs::path record = dir.path / "requests.jsonl";
    int api = free_port();
    Json config = model_config(free_port(), api);
    // With the desktop proxy switched off, this run leaves the machine's proxy settings untouched.
    config["inbounds"][0]["set_system_proxy"] = false;
    config["experimental"]["clash_api"]["secret"] = "s3cret";
    write_file(file, config.dump());
    // The parent "new" does not exist yet, so finding cache.db under work later shows that the
    // child creates the whole path.
    fs::path work = dir.path / "new" / "work";
    // BOLK_STANDIN_URLTEST_MS is given 600000 ms, ten minutes, and the test relies on the group
    // having no choice until asked. BOLK_STANDIN_RECORD names the file read at the end, one JSON
    // object per request.
    Core core({"run", "-c", file.string(), "-D", work.string()},
              {{"BOLK_STANDIN_URLTEST_MS", "600000"}, {"BOLK_STANDIN_RECORD", record.string()}},
              dir.path / "stderr.txt");
    // Waiting for the started line ensures the API is listening before the first request is sent.
    ASSERT_TRUE(core.wait_for_log("INFO\x1b[0m sing-box started (")) << core.log();
    EXPECT_NE(core.log().find("INFO\x1b[0m clash-api: restful api listening at 127.0.0.1:" +
                              std::to_string(api)),
              std::string::npos);
    EXPECT_TRUE(fs::exists(work / "cache.db"));

    const std::vector<std::string> auth = {"Authorization: Bearer s3cret"};
    // Without a token, the answer carries a JSON message body. The trailing newline is part of the
    // expected body.
    EXPECT_EQ(http(api, "GET", "/version").body, "{\"message\":\"Unauthorized\"}\n");
    EXPECT_EQ(http(api, "GET", "/version", {"Authorization: Bearer wrong"}).status, 401);
    // Only the exact secret, sent as a bearer token, is let through.
    Reply version = http(api, "GET", "/version", auth);
    EXPECT_EQ(version.status, 200);
    EXPECT_NE(version.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(Json::parse(version.body)["version"], "sing-box 1.11.15");

    // The automatic group has no choice before its first test; a test of the group makes it.
    EXPECT_EQ(Json::parse(http(api, "GET", "/proxies/auto", auth).body)["now"], "");
    // Testing the group is what makes it choose. Of its three members, only Berlin answers with a
    // delay in this test, so it becomes "now".
    Reply group_delay =
        http(api, "GET", "/proxies/auto/delay?timeout=4000&url=https%3A%2F%2Fx", auth);
    EXPECT_EQ(group_delay.status, 200);
    Json group = Json::parse(http(api, "GET", "/proxies/auto", auth).body);
    EXPECT_EQ(group["type"], "URLTest");
    EXPECT_EQ(group["now"], "🇩🇪 Berlin/1");

    // This is the Berlin server's tag, percent-encoded. The slash is encoded as well, so the name
    // stays a single path segment.
    const std::string berlin = "/proxies/%F0%9F%87%A9%F0%9F%87%AA%20Berlin%2F1";
    Reply d1 =
        http(api, "GET",
             berlin + "/delay?timeout=4000&url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204", auth);
    // d2 sends no url. Its body must still equal d1's, so the reported delay depends on neither
    // the call nor the url.
    Reply d2 = http(api, "GET", berlin + "/delay?timeout=4000", auth);
    ASSERT_EQ(d1.status, 200);
    int delay = Json::parse(d1.body)["delay"];
    EXPECT_GT(delay, 0);
    EXPECT_EQ(d1.body, d2.body) << "the delay of a server is the same every time";
    Json server = Json::parse(http(api, "GET", berlin, auth).body);
    EXPECT_EQ(server["type"], "VLESS");
    // The delay just measured must appear as the first entry of the server's history.
    EXPECT_EQ(server["history"][0]["delay"], delay);

    EXPECT_EQ(http(api, "GET", "/proxies/NL%20fail/delay?timeout=4000", auth).body,
              "{\"message\":\"An error occurred in the delay test\"}\n");
    // With a 200 ms timeout, the FI server's test answers 504 with a Timeout message.
    Reply timed_out = http(api, "GET", "/proxies/FI%20timeout/delay?timeout=200", auth);
    EXPECT_EQ(timed_out.status, 504);
    EXPECT_EQ(timed_out.body, "{\"message\":\"Timeout\"}\n");
    // A timeout of 32768 is refused as an invalid body while 4000 is accepted. A request with no
    // timeout at all gets status 400.
    EXPECT_EQ(http(api, "GET", berlin + "/delay?timeout=32768", auth).body,
              "{\"message\":\"Body invalid\"}\n");
    EXPECT_EQ(http(api, "GET", berlin + "/delay", auth).status, 400);
    Reply unknown = http(api, "GET", "/proxies/nobody/delay?timeout=4000", auth);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "{\"message\":\"Resource not found\"}\n");

    // Switching the selector answers 204 with an empty body. A member that does not exist, a group
    // that is not a selector and a body that is not JSON each get a message of their own.
    Reply put = http(api, "PUT", "/proxies/proxy", auth, "{\"name\":\"NL fail\"}");
    EXPECT_EQ(put.status, 204);
    EXPECT_EQ(put.body, "");
    EXPECT_EQ(Json::parse(http(api, "GET", "/proxies/proxy", auth).body)["now"], "NL fail");
    EXPECT_EQ(http(api, "PUT", "/proxies/proxy", auth, "{\"name\":\"gone\"}").body,
              "{\"message\":\"Selector update error: not found\"}\n");
    EXPECT_EQ(http(api, "PUT", "/proxies/auto", auth, "{\"name\":\"NL fail\"}").body,
              "{\"message\":\"Must be a Selector\"}\n");
    EXPECT_EQ(http(api, "PUT", "/proxies/proxy", auth, "name=x").body,
              "{\"message\":\"Body invalid\"}\n");

    // Two readings are taken 100 ms apart. No connection is listed, yet both traffic totals must
    // grow between them.
    Json first = Json::parse(http(api, "GET", "/connections", auth).body);
    std::this_thread::sleep_for(100ms);
    Json second = Json::parse(http(api, "GET", "/connections", auth).body);
    EXPECT_EQ(first["connections"], Json::array());
    EXPECT_GT(second["downloadTotal"].get<long long>(), first["downloadTotal"].get<long long>());
    EXPECT_GT(second["uploadTotal"].get<long long>(), first["uploadTotal"].get<long long>());

    // Every request was recorded with what the client sent.
    std::istringstream lines(read_file(record));
    std::string line;
    bool found_put = false;
    // Each line of the record is one JSON object. Header names are stored in lower case, as the
    // authorization lookup shows.
    while (std::getline(lines, line)) {
        Json r = Json::parse(line);
        found_put = found_put || (r["method"] == "PUT" && r["path"] == "/proxies/proxy" &&
                                  r["body"] == "{\"name\":\"NL fail\"}" &&
                                  r["headers"]["authorization"] == "Bearer s3cret");
    }
    EXPECT_TRUE(found_put);

    // After SIGTERM the child must end with code 0 within 2 s, and the elapsed time must in fact
    // stay under 1 s.
    auto asked = std::chrono::steady_clock::now();
    core.signal(SIGTERM);
    EXPECT_EQ(core.exit_code(2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

TEST(StandinCore, AnswersAThousandDelayTestsAtOnce) {
    TempDir dir;
    fs::path file = dir.path / "config.json";
    int api = free_port();
    Json config = model_config(free_port(), api);
    // Switching the desktop proxy off leaves the machine's settings alone, and setting no secret
    // means the requests below need no Authorization header.
    config["inbounds"][0]["set_system_proxy"] = false;
    write_file(file, config.dump());
    Core core({"run", "-c", file.string()}, {}, dir.path / "stderr.txt");
    ASSERT_TRUE(core.wait_for_log("sing-box started"));

    // All connections are open and every request is sent before the first answer is read.
    std::vector<int> fds;
    // This asks for the Berlin server's delay. Connection: close makes each answer end with the
    // server closing its side.
    const std::string req =
        "GET /proxies/%F0%9F%87%A9%F0%9F%87%AA%20Berlin%2F1/delay?timeout=4000 HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // All 1000 sockets stay open at once, and every connect and send must succeed before any
    // answer is read. The server must therefore accept and hold every one of them.
    for (int i = 0; i < 1000; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(api));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
        fds.push_back(fd);
    }
    int ok = 0;
    for (int fd : fds) {
        std::string data;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, size_t(n));
        close(fd);
        // rfind with position 0 checks only that the answer begins with a 200 status line.
        if (data.rfind("HTTP/1.1 200 OK", 0) == 0) ++ok;
    }
    EXPECT_EQ(ok, 1000);
}

TEST(StandinCore, ProxyModeSetsTheGnomeProxyAndOnlyACleanCloseClearsIt) {
    // Without the gsettings tool the test is skipped, not failed.
    if (std::system("command -v gsettings >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gsettings";
    TempDir dir;
    fs::path file = dir.path / "config.json";
    int proxy_port = free_port();
    write_file(file, model_config(proxy_port, free_port()).dump());
    // The keyfile backend, with XDG_CONFIG_HOME inside the temp folder, keeps both the child and
    // the queries below away from the user's real settings.
    std::map<std::string, std::string> env = {{"GSETTINGS_BACKEND", "keyfile"},
                                              {"XDG_CONFIG_HOME", (dir.path / "xdg").string()}};
    std::string prefix =
        "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME=" + (dir.path / "xdg").string() +
        " gsettings get ";
    // Runs gsettings get with the same two variables prefixed on its command line. The printed
    // value comes back with its trailing newline, as the expected strings show.
    auto get = [&](const std::string& schema_key) {
        std::string out;
        if (FILE* p = popen((prefix + schema_key).c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        return out;
    };

    {
        Core core({"run", "-c", file.string()}, env, dir.path / "stderr.txt");
        ASSERT_TRUE(core.wait_for_log("sing-box started")) << core.log();
        EXPECT_EQ(get("org.gnome.system.proxy mode"), "'manual'\n");
        EXPECT_EQ(get("org.gnome.system.proxy use-same-proxy"), "true\n");
        for (const char* type : {"ftp", "http", "https", "socks"}) {
            EXPECT_EQ(get(std::string("org.gnome.system.proxy.") + type + " host"),
                      "'127.0.0.1'\n");
            EXPECT_EQ(get(std::string("org.gnome.system.proxy.") + type + " port"),
                      std::to_string(proxy_port) + "\n");
        }
        // A SIGTERM must end the child with code 0 and return the mode to none.
        core.signal(SIGTERM);
        EXPECT_EQ(core.exit_code(), 0);
        EXPECT_EQ(get("org.gnome.system.proxy mode"), "'none'\n");
    }
    {
        // The second child reuses the same settings and the same log file. The log is truncated
        // again when the child is spawned.
        Core core({"run", "-c", file.string()}, env, dir.path / "stderr.txt");
        ASSERT_TRUE(core.wait_for_log("sing-box started"));
        // SIGKILL gives the child no chance to clean up, so the mode it set must still read
        // manual.
        core.signal(SIGKILL);
        // The child is reaped before the settings are read, so the check happens after it is
        // certainly gone.
        core.exit_code();
        EXPECT_EQ(get("org.gnome.system.proxy mode"), "'manual'\n");
    }
}

TEST(StandinCore, EnvironmentMakesItFailCrashOrIgnoreTermination) {
    TempDir dir;
    fs::path file = dir.path / "config.json";
    Json config = model_config(free_port(), free_port());
    config["inbounds"][0]["set_system_proxy"] = false;
    write_file(file, config.dump());

    // The value contains a backslash and an n as two separate characters. The child must print
    // them as a real line break, exit with 1 and write nothing else.
    Outcome given = run_to_end({"run", "-c", file.string()}, dir,
                               {{"BOLK_STANDIN_FAIL", "Access is denied.\\nsecond line"}});
    EXPECT_EQ(given.code, 1);
    EXPECT_EQ(given.err, "Access is denied.\nsecond line\n");

    Outcome crash =
        run_to_end({"run", "-c", file.string()}, dir, {{"BOLK_STANDIN_EXIT_AFTER_MS", "300"}});
    EXPECT_EQ(crash.code, 1);
    EXPECT_NE(crash.err.find("sing-box started"), std::string::npos);
    EXPECT_NE(crash.err.find("ERROR\x1b[0m core crashed"), std::string::npos);

    // With BOLK_STANDIN_IGNORE_TERM set, SIGTERM must leave the child running past 300 ms, while
    // SIGINT still ends it with code 0.
    Core stubborn({"run", "-c", file.string()}, {{"BOLK_STANDIN_IGNORE_TERM", "1"}},
                  dir.path / "stderr.txt");
    ASSERT_TRUE(stubborn.wait_for_log("sing-box started"));
    stubborn.signal(SIGTERM);
    EXPECT_FALSE(stubborn.exit_code(300ms).has_value());
    stubborn.signal(SIGINT);
    EXPECT_EQ(stubborn.exit_code(), 0);
}

}  // namespace
