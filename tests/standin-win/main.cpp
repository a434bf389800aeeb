// The Windows stand-in for the core in the tests: sing-box's command line ("run -c <file> -D
// <dir>"), its start-up failures (one FATAL line on standard error, exit 1), its proxy-mode
// system proxy in the user's Internet Settings, and a small control API. Told by the environment
// what to do:
//   BOLK_STANDIN_FAIL=<text>        print <text> as the failure and exit 1
//   BOLK_STANDIN_TUN=allow          a TUN inbound starts (otherwise "Access is denied.", as
//                                   without administrator rights)
//   BOLK_STANDIN_EXIT_AFTER_MS=<n>  run, then crash after n ms (leaving the system proxy set)
//   BOLK_STANDIN_STDOUT=<text>      also write <text> as one line on standard output at start
// A terminated process cannot react on Windows, so there is nothing to ignore a stop with.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
// Set during static initialisation, so FATAL prefixes count whole seconds from process start; a
// start-up failure normally shows [0000].
const auto start_time = std::chrono::steady_clock::now();

// An unset variable reads as empty, so every BOLK_STANDIN_* check treats unset and empty alike.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Converts in two calls: the first returns the UTF-8 byte count, the second fills a string of that
// size. An empty input returns at once, without calling the API.
std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// Writes the text and a bare line feed, then flushes at once. A reader of the pipe then sees each
// line even when the process later ends through _Exit.
void line_to(FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

long seconds_since_start() {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start_time)
                                 .count());
}

// The core colours FATAL even when its output is a file.
[[noreturn]] void fatal(const std::string& message) {
    char head[64];
    // The seconds are zero-padded to four digits, e.g. three seconds after start gives [0003].
    std::snprintf(head, sizeof head, "\x1b[31mFATAL\x1b[0m[%04ld] ", seconds_since_start());
    line_to(stderr, head + message);
    std::exit(1);
}

// With timestamp set, each line gets the local time and its UTC offset in front; otherwise only
// the coloured INFO tag is written.
void info(bool timestamp, const std::string& message) {
    std::string prefix;
    if (timestamp) {
        SYSTEMTIME t;
        GetLocalTime(&t);
        TIME_ZONE_INFORMATION tz;
        DWORD mode = GetTimeZoneInformation(&tz);
        // Bias is the number of minutes to add to local time to get UTC, so its negation is the
        // offset east of UTC. During daylight time DaylightBias is subtracted as well. E.g. Bias
        // -180 gives 180 minutes, printed as +0300.
        long bias = -tz.Bias - (mode == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : 0);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%c%02ld%02ld %04u-%02u-%02u %02u:%02u:%02u ",
                      bias < 0 ? '-' : '+', std::labs(bias) / 60, std::labs(bias) % 60, t.wYear,
                      t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
        prefix = buf;
    }
    line_to(stderr, prefix + "\x1b[36mINFO\x1b[0m " + message);
}

// What the core does through WinINet in proxy mode; its settings end up in these values.
void set_system_proxy(int port) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER,
                        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                        nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        fatal("start service: initialize system proxy: cannot open Internet Settings");
    }
    // The scheme prefix is part of the value, the same form the clean-up test calls "as the core
    // writes it".
    std::wstring server = L"http://127.0.0.1:" + std::to_wstring(port);
    // REG_SZ sizes are in bytes and include the terminating null, hence (size + 1) *
    // sizeof(wchar_t).
    RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
    DWORD one = 1;
    RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                   sizeof one);
    RegCloseKey(key);
}

// Builds a complete response with Content-Length and Connection: close, so the client knows where
// the body ends and expects the socket to close.
std::string http_reply(int status, const char* reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

void serve(SOCKET client, const std::string& secret) {
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the headers, 64 KiB, or the peer closing; any request
    // body is ignored.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::string target;
    // The target is the text between the first and second spaces of the request line, e.g.
    // "/version" from "GET /version HTTP/1.1".
    if (auto sp = head.find(' '); sp != std::string::npos) {
        target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    }
    std::string reply;
    // With a secret set, the exact header "Authorization: Bearer <secret>" ended by CRLF must
    // appear, or every path answers 401. With no secret, no header is needed.
    if (!secret.empty() &&
        head.find("Authorization: Bearer " + secret + "\r\n") == std::string::npos) {
        reply = http_reply(401, "Unauthorized", "{\"message\":\"Unauthorized\"}\n");
    } else if (target == "/version") {
        reply = http_reply(200, "OK",
                           "{\"version\":\"sing-box 1.11.15\",\"premium\":true,\"meta\":true}\n");
    } else {
        reply = http_reply(404, "Not Found", "{\"message\":\"Resource not found\"}\n");
    }
    send(client, reply.data(), static_cast<int>(reply.size()), 0);
    // The send side is shut before closing, so the client sees the end of the reply.
    shutdown(client, SD_SEND);
    closesocket(client);
}

// Splits address at its last colon into host and port, then binds an IPv4 listener. When the bind
// or listen fails, it exits with the core's wording for a port already in use.
void start_control_api(const std::string& address, const std::string& secret) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    int port = std::atoi(address.substr(colon + 1).c_str());
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    BOOL exclusive = TRUE;
    // Exclusive use keeps any other socket from binding the same address, so a second instance on
    // that port reaches the fatal bind error.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, SOMAXCONN) != 0) {
        fatal("start service: start clash-api: listen tcp " + address +
              ": bind: Only one usage of each socket address (protocol/network address/port) is "
              "normally permitted.");
    }
    // The accept loop runs on a detached thread and gives each connection a detached thread of its
    // own; it ends when accept fails.
    std::thread([s, secret] {
        for (;;) {
            SOCKET c = accept(s, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            std::thread(serve, c, secret).detach();
        }
    }).detach();
}

// Follows the core's start order: read and decode the config, check the inbounds, start the
// control API, set the system proxy, report the start, then run until terminated or until the
// crash delay ends.
int run(const std::wstring& config_file) {
    const std::string config_path = narrow(config_file);
    // Checked before the config is read, so the text is printed as given, without the FATAL
    // prefix, even when no config exists.
    if (std::string fail = env("BOLK_STANDIN_FAIL"); !fail.empty()) {
        line_to(stderr, fail);
        return 1;
    }
    std::ifstream in(std::filesystem::path(config_file), std::ios::binary);
    if (!in)
        fatal("read config at " + config_path + ": open " + config_path +
              ": The system cannot find the file specified.");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parsing with exceptions off: a syntax error gives a discarded value instead of throwing.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded())
        fatal("decode config at " + config_path +
              ": invalid character or unexpected end of JSON input");
    if (!doc.is_object()) {
        fatal("decode config at " + config_path + ": json: cannot unmarshal " +
              std::string(doc.type_name()) + " into Go value of type option._Options");
    }
    // INFO lines carry timestamps only when log.timestamp is true.
    bool timestamp = doc.contains("log") && doc["log"].value("timestamp", false);

    int proxy_port = 0;
    // The first tun inbound aborts start-up unless BOLK_STANDIN_TUN is allow. When several mixed
    // inbounds set the system proxy, the last one's port is used.
    for (const auto& inbound : doc.value("inbounds", Json::array())) {
        std::string type = inbound.value("type", "");
        if (type == "tun" && env("BOLK_STANDIN_TUN") != "allow") {
            fatal("start service: start inbound/tun[" + inbound.value("tag", "") +
                  "]: configure tun interface: Access is denied.");
        }
        if (type == "mixed" && inbound.value("set_system_proxy", false)) {
            proxy_port = inbound.value("listen_port", 0);
        }
    }
    if (doc.contains("experimental") && doc["experimental"].contains("clash_api")) {
        const Json& api = doc["experimental"]["clash_api"];
        std::string address = api.value("external_controller", "");
        if (!address.empty()) {
            start_control_api(address, api.value("secret", ""));
            info(timestamp, "clash-api: restful api listening at " + address);
        }
    }
    // A port of 0 means no mixed inbound asked for the system proxy, so the registry is left
    // alone.
    if (proxy_port) set_system_proxy(proxy_port);
    if (std::string out = env("BOLK_STANDIN_STDOUT"); !out.empty()) line_to(stdout, out);
    info(timestamp, "sing-box started (0.00s)");

    // The crash path uses _Exit, which skips exit handlers. Every line was already flushed by
    // line_to, so the output is complete.
    if (std::string after = env("BOLK_STANDIN_EXIT_AFTER_MS"); !after.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(after.c_str())));
        // A crash: no clean-up, the system proxy stays set.
        std::_Exit(1);
    }
    // Without the crash variable the process ends only when it is terminated.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // The core writes bare line feeds, not the C runtime's text-mode CRLF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
    if (args.empty() || args[0] != "run") {
        line_to(stderr, "Usage: sing-box run -c <config> -D <directory>");
        return 1;
    }
    // Without -c, config.json is opened relative to the working folder, which -D may have changed.
    std::wstring config = L"config.json";
    // Options are read in pairs after "run". Because args[i] is argv[i + 1], its value is argv[i +
    // 2], taken as wide text so non-ASCII paths survive. E.g. "run -c a.json -D w" gives config
    // a.json and working folder w.
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "-c") config = argv[i + 2];
        if (args[i] == "-D") {
            std::wstring dir = argv[i + 2];
            // A missing working folder is created; a failed create is ignored, and only a failed
            // change of directory is fatal.
            CreateDirectoryW(dir.c_str(), nullptr);
            if (!SetCurrentDirectoryW(dir.c_str())) fatal("set working directory: " + args[i + 1]);
        }
    }
    return run(config);
}
