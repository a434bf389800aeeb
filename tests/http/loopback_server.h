#pragma once
// Helpers of the HTTP exchange tests: the loopback server of tests/http/server.py as a child
// process, a lock that keeps tests needing port 17891 from overlapping across processes, and a
// direct call into the real dispatcher.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/call.h"
#include "commands/dispatch.h"

namespace bolk::httptest {

inline std::string python() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Runs the server until destroyed; `port` 0 lets the system pick one.
class LoopbackServer {
  public:
    explicit LoopbackServer(int port = 0, std::vector<std::string> extra = {}) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argv = {python(),
                                         std::string(BOLK_SOURCE_DIR) + "/tests/http/server.py",
                                         "--port", std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<char*> args;  // built before fork: the child may not allocate
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[64] = {0};
        if (!out || !fgets(line, sizeof line, out) || sscanf(line, "PORT %d", &port_) != 1) {
            if (out) fclose(out);
            stop();
            throw std::runtime_error("the loopback server did not start");
        }
        fclose(out);
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

// Held by every test that listens on (or needs silence on) the control API's port.
class PortLock {
  public:
    PortLock() {
        fd_ = open("/tmp/bolk-port17891.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~PortLock() {
        if (fd_ >= 0) close(fd_);
    }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

  private:
    int fd_ = -1;
};

// True when nothing listens on 127.0.0.1:`port` (we could bind it).
inline bool port_free(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A bare listening socket on `address` (any loopback address) that only counts the connections
// made to it: proof that nothing was sent where nothing may go.
class Listener {
  public:
    explicit Listener(const std::string& address) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = 0;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd_, 64) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on " + address);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    // Connections that have arrived so far (accepted and closed here).
    int connections() {
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) break;
            close(c);
            ++count_;
        }
        return count_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    int count_ = 0;
};

// Hands a call to the real dispatcher; the future holds its one answer.
inline std::future<Reply> call_async(const std::string& cmd, Json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Call call;
    call.cmd = cmd;
    call.args = std::move(args);
    call.respond = [promise](Reply r) { promise->set_value(std::move(r)); };
    if (!dispatch_command(call)) promise->set_value(Reply::failure(not_found_text(cmd)));
    return future;
}

inline Reply call(const std::string& cmd, Json args) {
    auto f = call_async(cmd, std::move(args));
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return Reply::failure("test: no answer within 60 s");
    return f.get();
}

}  // namespace bolk::httptest
