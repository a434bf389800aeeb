/*
 * Gives tests a private environment and ways to drive the program. Sandbox makes a temporary root,
 * points the XDG data and config variables and GSettings into it, and does not restore them
 * afterwards. call and call_async send a command through dispatch_command and turn its respond
 * callback into a future. The POSIX helpers shell out to gsettings, read /proc for child
 * processes, and run a program with a file as its standard input.
 */
#include "test_support.h"

// The POSIX parts; test_support_win.cpp has the Windows ones.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "commands/dispatch.h"

namespace bolk::test {

#ifndef _WIN32
// mkdtemp fills in the XXXXXX and creates the folder; data is only named here, not created.
Sandbox::Sandbox() {
    char tmpl[] = "/tmp/bolk-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    data = root / "data";
    config = root / "config";
    fs::create_directories(config);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    // Clears these controls so a value exported in the shell or set by an earlier test does not
    // carry over.
    for (const char* v :
         {"BOLK_STANDIN_EXIT_AFTER_MS", "BOLK_STANDIN_FAIL", "BOLK_STANDIN_IGNORE_TERM",
          "BOLK_STANDIN_SLOW_MS", "BOLK_STANDIN_TUN", "BOLK_STANDIN_RECORD"}) {
        unsetenv(v);
    }
}

// Gives the owner back full permissions on root before removal; the error_code overloads keep the
// destructor from throwing.
Sandbox::~Sandbox() {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}
#endif

fs::path Sandbox::app_dir() const {
    return data / "app.bolk.desk";
}
fs::path Sandbox::tun_dir() const {
    return app_dir() / "tun";
}

// The promise is shared with the respond callback, so it lives as long as the dispatcher keeps the
// call; respond must run at most once.
std::future<Reply> call_async(const std::string& cmd, Json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto fut = promise->get_future();
    Call c;
    c.cmd = cmd;
    c.args = std::move(args);
    c.respond = [promise](Reply r) { promise->set_value(std::move(r)); };
    // The future is taken before dispatching because respond may run inside dispatch_command;
    // false means no handler took the command.
    if (!dispatch_command(c)) promise->set_value(Reply::failure(not_found_text(cmd)));
    return fut;
}

// Throws after `limit`; a later reply still lands in the promise the callback owns.
Reply call(const std::string& cmd, Json args, std::chrono::seconds limit) {
    auto fut = call_async(cmd, std::move(args));
    if (fut.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("no answer to " + cmd);
    }
    return fut.get();
}

// `tun` only picks the inbound; the route ends at the selector proxy, whose default is the urltest
// auto over the single trojan outbound A.
std::string core_config(bool tun) {
    Json inbound = Json::object();
    if (tun) {
        inbound = {{"type", "tun"},      {"tag", "tun-in"},      {"address", {"172.19.0.1/30"}},
                   {"auto_route", true}, {"strict_route", true}, {"stack", "mixed"}};
    } else {
        inbound = {{"type", "mixed"},
                   {"tag", "mixed-in"},
                   {"listen", "127.0.0.1"},
                   {"listen_port", 17890},
                   {"set_system_proxy", true}};
    }
    Json doc = {{"log", {{"level", "info"}, {"timestamp", true}}},
                {"inbounds", {inbound}},
                {"outbounds",
                 {{{"type", "selector"},
                   {"tag", "proxy"},
                   {"outbounds", {"auto", "A"}},
                   {"default", "auto"}},
                  {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"A"}}},
                  {{"type", "trojan"},
                   {"tag", "A"},
                   {"server", "203.0.113.1"},
                   {"server_port", 443},
                   {"password", "p"},
                   {"tls", {{"enabled", true}, {"server_name", "example.org"}}}},
                  {{"type", "direct"}, {"tag", "direct"}}}},
                {"route", {{"final", "proxy"}}},
                {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:17891"}}}}}};
    return doc.dump();
}

#ifndef _WIN32
namespace {
// Collects all standard output and trims trailing newlines and spaces, so 'manual' plus a newline
// becomes 'manual'; gives an empty string when popen fails.
std::string capture(const std::string& cmdline) {
    FILE* p = popen(cmdline.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}
}  // namespace

// Standard error is discarded, so an unknown schema or key yields an empty string.
std::string gsettings_get(const std::string& schema, const std::string& key) {
    return capture("gsettings get " + schema + " " + key + " 2>/dev/null");
}

// Double quotes keep the value one shell argument; the exit status is ignored.
void gsettings_set(const std::string& schema, const std::string& key, const std::string& value) {
    std::system(("gsettings set " + schema + " " + key + " \"" + value + "\"").c_str());
}

// Host and port go into each protocol schema before mode is switched to manual.
void set_gnome_proxy(int port, const std::string& host) {
    for (const char* t : {"ftp", "http", "https", "socks"}) {
        std::string schema = std::string("org.gnome.system.proxy.") + t;
        gsettings_set(schema, "host", host);
        gsettings_set(schema, "port", std::to_string(port));
    }
    gsettings_set("org.gnome.system.proxy", "use-same-proxy", "true");
    gsettings_set("org.gnome.system.proxy", "mode", "manual");
}

// gsettings prints string values in single quotes, hence the quoted comparison.
bool system_proxy_on() {
    return gsettings_get("org.gnome.system.proxy", "mode") == "'manual'";
}

void set_core_proxy(int port, const std::string& host) {
    set_gnome_proxy(port, host);
}

std::string name_taken_text() {
    return "File exists (os error 17)";
}
#endif

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

#ifndef _WIN32
// Counts /proc entries whose parent is this process and whose short name contains needle. The
// state is not checked, so zombies count too, and a process gone mid-scan leaves an empty stat and
// is skipped.
int count_children_named(const std::string& needle) {
    int count = 0;
    const std::string me = std::to_string(getpid());
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // The last ')' ends the name, which may itself contain one; e.g. 1234 (core) S 999 leaves
        // S and 999.
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid != me) continue;
        std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        if (comm.find(needle) != std::string::npos) ++count;
    }
    return count;
}

// No stat file means no such process; a zombie (state Z) also counts as not alive.
bool pid_alive(long pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// waitpid blocks until the child ends and removes its zombie.
void kill_and_reap(long pid) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    int st;
    ::waitpid(static_cast<pid_t>(pid), &st, 0);
}

// The input goes through a temporary file named after this process id and a shell redirect;
// exit_code gets -1 when the program did not exit normally, such as on a signal.
std::vector<Json> run_invoke(const std::string& input, int* exit_code, const fs::path& program) {
    fs::path in_file = fs::temp_directory_path() / ("bolk-invoke-in-" + std::to_string(getpid()));
    write_file(in_file, input);
    const fs::path exe = program.empty() ? fs::path(BOLK_TEST_BIN) / "bolk-invoke" : program;
    std::string cmd = exe.string() + " < " + in_file.string();
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<Json> lines;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (exit_code) *exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::istringstream ss(text);
    for (std::string l; std::getline(ss, l);) lines.push_back(Json::parse(l));
    fs::remove(in_file);
    return lines;
}

std::string exe_name(const std::string& base) {
    return base;
}
#endif

}  // namespace bolk::test
