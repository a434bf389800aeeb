// The stand-in for the sing-box core (version 1.11) that bolk's tests run in its place. It is
// built as "sing-box" next to the test programs and behaves like the core where bolk can see
// it: the command line, the refusal of configurations the core refuses (with the core's
// FATAL line and exit code 1), the log format, the listeners of the mixed inbound and of the
// control API, the GNOME/KDE system proxy in proxy mode, the TUN rights failure, the control
// API, and a clean close on SIGINT/SIGTERM. It moves no traffic.
//
//   sing-box run -c <file> [-D <dir>]     -D is created if missing and becomes the working
//                                          folder before the configuration is read
//   sing-box check -c <file> [-D <dir>]   silent exit 0, or one FATAL line and exit 1
//   sing-box version
//
// Test controls, all read from the environment by `run`:
//
//   BOLK_STANDIN_FAIL="line1\nline2"  print these lines to standard error at once and exit 1
//                                     ("\n" written as backslash-n or as a real line feed),
//                                     e.g. "Access is denied." to imitate a refused start
//   BOLK_STANDIN_EXIT_AFTER_MS=N      crash N ms after the program started: an ERROR line,
//                                     exit code 1, nothing cleaned up (a system proxy it set
//                                     stays on)
//   BOLK_STANDIN_IGNORE_TERM=1        ignore SIGTERM (SIGINT and SIGKILL still work)
//   BOLK_STANDIN_SLOW_MS=N            the control API answers every request N ms late
//   BOLK_STANDIN_TUN=deny|eacces|access-denied|allow
//                                     what starting a TUN inbound does. Default "deny": the
//                                     core without CAP_NET_ADMIN, "start service: start
//                                     inbound/tun[tun-in]: configure tun interface: operation
//                                     not permitted". "eacces" ends in "permission denied"
//                                     (no access to /dev/net/tun), "access-denied" in the
//                                     Windows text "Access is denied.", "allow" starts a TUN
//                                     inbound that does nothing. The tests run as root, so the
//                                     real rights are not looked at.
//   BOLK_STANDIN_RULESET=fail|N       a remote rule set not yet in the cache file is
//                                     "downloaded" during the start: in N ms (default 100), or
//                                     "fail" makes the start fail with
//                                     "start service: initialize rule-set[0]: …"
//   BOLK_STANDIN_URLTEST_MS=N         the automatic (urltest) groups make their first test N ms
//                                     after the start (default 1000); until then their "now"
//                                     is "". The test takes the group's first member that
//                                     answers.
//   BOLK_STANDIN_STDOUT="text"        write this line on standard output at the start (the core
//                                     itself writes nothing there; this shows where the
//                                     stream goes)
//   BOLK_STANDIN_RECORD=<file>        append one JSON line per control API request:
//                                     {"method","path","headers":{lower-case name: value},"body"}
//
// Simulated delay tests (GET /proxies/{name}/delay): every server answers after a fixed
// pseudo-random delay of 40 to 599 ms derived from its name; a server whose name contains
// "timeout" answers 504 {"message":"Timeout"} when the asked time-out has passed, one whose
// name contains "fail" answers 503 (letter case ignored in both).

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "config.h"
#include "log.h"
#include "platform.h"
#include "service.h"

using namespace standin;

namespace {

struct Args {
    std::string command;
    std::vector<std::string> configs;
    std::string directory;
    bool disable_color = false;
    std::string error;
};

Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const std::string& name) -> std::string {
            if (i + 1 < argc) return argv[++i];
            a.error = "flag needs an argument: " + name;
            return "";
        };
        if (arg == "-c" || arg == "--config")
            a.configs.push_back(value(arg));
        else if (arg.rfind("--config=", 0) == 0)
            a.configs.push_back(arg.substr(9));
        else if (arg.rfind("-c", 0) == 0 && arg.size() > 2)
            a.configs.push_back(arg.substr(arg[2] == '=' ? 3 : 2));
        else if (arg == "-D" || arg == "--directory")
            a.directory = value(arg);
        else if (arg.rfind("--directory=", 0) == 0)
            a.directory = arg.substr(12);
        else if (arg.rfind("-D", 0) == 0 && arg.size() > 2)
            a.directory = arg.substr(arg[2] == '=' ? 3 : 2);
        else if (arg == "--disable-color")
            a.disable_color = true;
        else if (arg == "-C" || arg == "--config-directory")
            value(arg);
        else if (arg == "-h" || arg == "--help")
            a.command = "help";
        else if (!arg.empty() && arg[0] == '-')
            a.error = arg.rfind("--", 0) == 0
                          ? "unknown flag: " + arg
                          : "unknown shorthand flag: '" + arg.substr(1, 1) + "' in " + arg;
        else if (a.command.empty())
            a.command = arg;
    }
    if (a.configs.empty()) a.configs.push_back("config.json");
    return a;
}

const char* kUsage =
    "Usage:\n"
    "  sing-box [command]\n\n"
    "Available Commands:\n"
    "  check       Check configuration\n"
    "  run         Run service\n"
    "  version     Print current version of sing-box\n\n"
    "Flags:\n"
    "  -c, --config stringArray             set configuration file path\n"
    "  -C, --config-directory stringArray   set configuration directory path\n"
    "  -D, --directory string               set working directory\n"
    "      --disable-color                  disable color output\n"
    "  -h, --help                           help for sing-box\n";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int env_int(const char* name, int fallback) {
    std::string v = env(name);
    if (v.empty()) return fallback;
    return std::atoi(v.c_str());
}

[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads still serve connections; the process ends without waiting for them.
    std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& message, bool color) {
    Logger::fatal_line(message, color);
    finish(1);
}

[[noreturn]] void go_panic(const GoPanic& p) {
    std::string text = "panic: " + p.message + "\n\ngoroutine 1 [running]:\nmain.main()\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    finish(2);
}

// The working folder comes first: the configuration path may be relative to it.
void enter_directory(const Args& a) {
    if (a.directory.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(a.directory, ec))
        std::filesystem::create_directories(a.directory, ec);
    std::filesystem::current_path(a.directory, ec);
    if (ec) {
        std::string text = ec.message();
        if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
        fatal("chdir " + a.directory + ": " + text, !a.disable_color);
    }
}

Config read_config(const Args& a) {
    const std::string& path = a.configs.front();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        fatal("read config at " + path + ": read " + path + ": is a directory", !a.disable_color);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::string reason = errno == ENOENT ? "no such file or directory" : "permission denied";
        fatal("read config at " + path + ": open " + path + ": " + reason, !a.disable_color);
    }
    std::stringstream content;
    content << in.rdbuf();
    Config config;
    if (auto e = decode_config(content.str(), config))
        fatal("decode config at " + path + ": " + *e, !a.disable_color);
    return config;
}

int run_check(const Args& a) {
    enter_directory(a);
    Config config = read_config(a);
    try {
        if (auto e = create_check(config)) fatal(*e, !a.disable_color);
    } catch (const GoPanic& p) {
        go_panic(p);
    }
    return 0;
}

// What the signal watcher and the main thread share while the core runs.
struct StopState {
    std::mutex mu;
    std::condition_variable cv;
    bool requested = false;
    Service* service = nullptr;
};

StopState& stop_state() {
    static StopState s;
    return s;
}

void print_given_failure(const std::string& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == '\\' && i + 1 < lines.size() && lines[i + 1] == 'n') {
            text += '\n';
            ++i;
        } else {
            text += lines[i];
        }
    }
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

int run_core(const Args& a) {
    enter_directory(a);
    if (std::string said = env("BOLK_STANDIN_STDOUT"); !said.empty()) {
        std::fwrite(said.data(), 1, said.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    if (std::string given = env("BOLK_STANDIN_FAIL"); !given.empty()) {
        print_given_failure(given);
        finish(1);
    }

    sys::watch_stop_signals(env("BOLK_STANDIN_IGNORE_TERM") == "1", [](int) {
        StopState& s = stop_state();
        std::lock_guard lk(s.mu);
        s.requested = true;
        if (s.service) s.service->cancel();
        s.cv.notify_all();
    });

    static Logger logger;
    if (int crash_ms = env_int("BOLK_STANDIN_EXIT_AFTER_MS", -1); crash_ms >= 0) {
        std::thread([crash_ms] {
            std::this_thread::sleep_until(program_start() + std::chrono::milliseconds(crash_ms));
            logger.error("", "core crashed: simulated by BOLK_STANDIN_EXIT_AFTER_MS=" +
                                 std::to_string(crash_ms));
            finish(1);
        }).detach();
    }

    Config config = read_config(a);
    LogSettings log;
    log.level = config.log_level;
    log.timestamp = config.log_timestamp;
    log.disabled = config.log_disabled;
    log.output = config.log_output;
    log.color = !a.disable_color;
    logger.configure(log);

    try {
        if (auto e = create_check(config)) fatal("create service: " + *e, !a.disable_color);
    } catch (const GoPanic& p) {
        go_panic(p);
    }

    TestControls controls;
    if (std::string tun = env("BOLK_STANDIN_TUN"); !tun.empty()) controls.tun = tun;
    controls.rule_set = env("BOLK_STANDIN_RULESET");
    controls.slow_ms = env_int("BOLK_STANDIN_SLOW_MS", 0);
    controls.record_path = env("BOLK_STANDIN_RECORD");
    controls.urltest_ms = env_int("BOLK_STANDIN_URLTEST_MS", 1000);

    static Service service(std::move(config), logger, controls);
    StopState& stop = stop_state();
    {
        std::lock_guard lk(stop.mu);
        stop.service = &service;
        if (stop.requested) service.cancel();
    }
    if (auto e = service.start()) fatal("start service: " + *e, !a.disable_color);
    logger.info("", "sing-box started (" + start_seconds_text() + "s)");

    std::unique_lock lk(stop.mu);
    stop.cv.wait(lk, [&] { return stop.requested; });
    lk.unlock();
    service.close();
    finish(0);
}

void print_version() {
    std::cout << "sing-box version 1.11.15\n\n"
              << "Environment: go1.23.10 " << sys::platform_name() << "\n"
              << "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,"
                 "with_reality_server,with_acme,with_clash_api\n"
                 "Revision: bolk-stand-in\n"
                 "CGO: disabled\n";
}

}  // namespace

int main(int argc, char** argv) {
    sys::prepare_std_streams();
    Args args = parse_args(argc, argv);
    if (!args.error.empty()) {
        std::cerr << "Error: " << args.error << "\n" << kUsage;
        return 1;
    }
    if (args.command == "run") return run_core(args);
    if (args.command == "check") return run_check(args);
    if (args.command == "version") {
        print_version();
        return 0;
    }
    if (args.command.empty() || args.command == "help") {
        std::cout << kUsage;
        return 0;
    }
    std::cerr << "Error: unknown command \"" << args.command << "\" for \"sing-box\"\n"
              << "Run 'sing-box --help' for usage.\n";
    return 1;
}
