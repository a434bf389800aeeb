// Windows backend of the stand-in's system services (Winsock, console control events,
// CreateProcess). Stop requests arrive as console control events: Ctrl+C and Ctrl+Break count
// as interrupts, closing the console, logging off and shutting down as termination requests.
// Winsock 2 must come before windows.h, which would pull in the old Winsock otherwise.
#include <winsock2.h>
#include <ws2tcpip.h>
// (separate block so that include sorting keeps the order)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "platform.h"

namespace standin::sys {

namespace {

// WSAStartup runs once per process, before the first socket; listen_tcp calls this, and the other
// socket calls only work on sockets it made.
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// The text comes from a system-allocated buffer freed with LocalFree. The trailing CR and LF are
// stripped, and "error N" is used when no text is found.
std::string system_text(DWORD code) {
    char* buffer = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = n && buffer ? std::string(buffer, n) : "error " + std::to_string(code);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string address_text(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return std::string("[") + host + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

// Shared between watch_stop_signals, which fills it, and on_console_event, which the system calls
// on a thread of its own.
struct ConsoleWatch {
    bool ignore_term = false;
    std::function<void(int)> on_signal;
};

ConsoleWatch& console_watch() {
    static ConsoleWatch watch;
    return watch;
}

BOOL WINAPI on_console_event(DWORD event) {
    ConsoleWatch& w = console_watch();
    bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (!interrupt && w.ignore_term) return TRUE;
    // Interrupts report 2 and termination requests 15, the SIGINT and SIGTERM numbers, so callers
    // handle both platforms alike.
    if (w.on_signal) w.on_signal(interrupt ? 2 : 15);
    // Returning from a close, log-off or shutdown event ends the process, so give the
    // clean-up a moment first.
    if (!interrupt) Sleep(5000);
    return TRUE;
}

std::string quote_argument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

}  // namespace

ListenOutcome listen_tcp(const std::string& ip, int port) {
    start_winsock();
    ListenOutcome out;
    sockaddr_storage addr{};
    int len = 0;
    // Any colon marks the address as IPv6, as on POSIX.
    bool v6 = ip.find(':') != std::string::npos;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(u_short(port));
        if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) {
            out.error = "invalid address " + ip;
            return out;
        }
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(u_short(port));
        if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) {
            out.error = "invalid address " + ip;
            return out;
        }
        len = sizeof(sockaddr_in);
    }
    // The no-inherit flag keeps the listener out of helper processes.
    SOCKET s = WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        out.error = "socket: " + system_text(WSAGetLastError());
        return out;
    }
    if (v6) {
        DWORD zero = 0;
        // Turning IPV6_V6ONLY off lets "::" accept IPv4 connections too.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        out.error = "bind: " + system_text(WSAGetLastError());
        closesocket(s);
        return out;
    }
    if (listen(s, SOMAXCONN) != 0) {
        out.error = "listen: " + system_text(WSAGetLastError());
        closesocket(s);
        return out;
    }
    sockaddr_storage bound{};
    int bound_len = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    out.bound = address_text(bound);
    out.socket = Socket(s);
    return out;
}

Socket accept_connection(Socket listener) {
    for (;;) {
        SOCKET s = accept(SOCKET(listener), nullptr, nullptr);
        if (s != INVALID_SOCKET) return Socket(s);
        int err = WSAGetLastError();
        // A reset connection or an interrupted call is retried. Running out of sockets or buffers
        // waits 5 ms and tries again.
        if (err == WSAECONNRESET || err == WSAEINTR) continue;
        if (err == WSAEMFILE || err == WSAENOBUFS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        return kNoSocket;
    }
}

void stop_listener(Socket listener) {
    // Closing the socket makes a blocked accept fail, so accept_connection returns kNoSocket.
    closesocket(SOCKET(listener));
}

std::size_t receive(Socket s, char* data, std::size_t size) {
    int n = recv(SOCKET(s), data, int(size), 0);
    // End of stream and errors both return 0.
    return n > 0 ? std::size_t(n) : 0;
}

bool send_all(Socket s, std::string_view data) {
    while (!data.empty()) {
        int n = send(SOCKET(s), data.data(), int(data.size()), 0);
        if (n <= 0) return false;
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

void close_socket(Socket s) {
    closesocket(SOCKET(s));
}

void watch_stop_signals(bool ignore_term, std::function<void(int)> on_signal) {
    console_watch().ignore_term = ignore_term;
    console_watch().on_signal = std::move(on_signal);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool on_path(const std::string& program) {
    char found[MAX_PATH];
    // ".exe" is added only to names without an extension, and the system's standard search order
    // applies.
    return SearchPathA(nullptr, program.c_str(), ".exe", MAX_PATH, found, nullptr) > 0;
}

std::string run_program(const std::vector<std::string>& argv) {
    std::string line;
    // CreateProcessA takes one command line, so each argument is quoted and joined with spaces.
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + quote_argument(a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessA may write to the command-line buffer, so line.data() passes a mutable buffer.
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
        return "exec: \"" + argv[0] + "\": " + system_text(GetLastError());
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // A failed GetExitCodeProcess leaves code at 1, so it still reports as "exit status 1".
    return code == 0 ? "" : "exit status " + std::to_string(code);
}

long utc_offset_seconds(std::time_t when) {
    std::tm local{};
    localtime_s(&local, &when);
    // _mkgmtime reads the local broken-down time as if it were UTC, so the difference is the
    // offset. Example: local 14:00 at 12:00 UTC gives 7200.
    return long(_mkgmtime(&local) - when);
}

void prepare_std_streams() {
    // Binary mode stops "\n" from being written as "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

const char* platform_name() {
    return "windows/amd64";
}

const char* tun_denied_text() {
    return "Access is denied.";
}

}  // namespace standin::sys
