#pragma once
// The Windows form of tests/http/loopback_server.h: the same helpers, but the loopback server of
// tests/http/server.py runs on the Linux side, started by tests/support/server_broker_win.py
// (whose port is in BOLK_SERVER_BROKER_PORT), since a program under Wine cannot start it.

#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/call.h"
#include "commands/dispatch.h"
#include "test_support.h"

namespace bolk::httptest {

namespace detail {

inline void winsock_ready() {
    static const bool ready = [] {
        WSADATA wsa;
        return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    (void)ready;
}

inline SOCKET connect_loopback(int port) {
    winsock_ready();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

inline std::string read_line(SOCKET s) {
    std::string line;
    char c;
    while (recv(s, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
}

inline void send_text(SOCKET s, const std::string& text) {
    send(s, text.data(), static_cast<int>(text.size()), 0);
}

}  // namespace detail

// Runs the server until destroyed; `port` 0 lets the system pick one.
class LoopbackServer {
  public:
    explicit LoopbackServer(int port = 0, std::vector<std::string> extra = {}) {
        const char* broker = std::getenv("BOLK_SERVER_BROKER_PORT");
        if (!broker) throw std::runtime_error("BOLK_SERVER_BROKER_PORT is not set");
        s_ = detail::connect_loopback(std::atoi(broker));
        if (s_ == INVALID_SOCKET) throw std::runtime_error("the server broker does not answer");
        Json args = Json::array({"--port", std::to_string(port)});
        for (auto& e : extra) args.push_back(e);
        detail::send_text(s_, Json{{"args", args}}.dump() + "\n");
        std::string line = detail::read_line(s_);
        if (line.rfind("PORT ", 0) != 0) {
            closesocket(s_);
            throw std::runtime_error("the loopback server did not start: " + line);
        }
        port_ = std::atoi(line.c_str() + 5);
    }
    ~LoopbackServer() {
        // Waits until the server is gone, so that the next test can take its port.
        detail::send_text(s_, "STOP\n");
        detail::read_line(s_);
        closesocket(s_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    SOCKET s_ = INVALID_SOCKET;
    int port_ = 0;
};

// Held by every test that listens on (or needs silence on) the control API's port.
class PortLock {
  public:
    PortLock() : h_(CreateMutexW(nullptr, FALSE, L"bolk-port17891")) {
        if (h_) WaitForSingleObject(h_, INFINITE);
    }
    ~PortLock() {
        if (h_) {
            ReleaseMutex(h_);
            CloseHandle(h_);
        }
    }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

  private:
    HANDLE h_;
};

// True when nothing listens on 127.0.0.1:`port` (we could bind it).
inline bool port_free(int port) {
    detail::winsock_ready();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    return ok;
}

// Hands a call to the real dispatcher; the future holds its one answer.
inline std::future<Reply> call_async(const std::string& cmd, Json args) {
    return test::call_async(cmd, std::move(args));
}

inline Reply call(const std::string& cmd, Json args) {
    auto f = call_async(cmd, std::move(args));
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return Reply::failure("test: no answer within 60 s");
    return f.get();
}

}  // namespace bolk::httptest
