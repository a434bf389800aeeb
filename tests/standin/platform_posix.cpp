/*
 * Implements the platform.h services on POSIX. Listeners bind IPv4, or IPv6 that also accepts
 * IPv4, and report the address actually bound. accept, recv and send retry interrupted calls. Stop
 * signals go to one sigwait thread, and helpers are spawned with posix_spawnp. System errors use
 * strerror text with its first letter lower-cased, and sockets are opened close-on-exec so helpers
 * do not inherit them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform.h"

extern char** environ;

namespace standin::sys {

namespace {

// The wording the core's runtime uses for system errors: the C library's text, lower-cased
// first letter ("address already in use").
std::string errno_text(int code) {
    std::string text = std::strerror(code);
    // Example: "Address already in use" becomes "address already in use".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return text;
}

// IPv6 hosts are bracketed so the port stays separable, as in "[::1]:9090".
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

}  // namespace

ListenOutcome listen_tcp(const std::string& ip, int port) {
    ListenOutcome out;
    sockaddr_storage addr{};
    socklen_t len = 0;
    // Any colon marks the address as IPv6.
    bool v6 = ip.find(':') != std::string::npos;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) {
            out.error = "invalid address " + ip;
            return out;
        }
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) {
            out.error = "invalid address " + ip;
            return out;
        }
        len = sizeof(sockaddr_in);
    }
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        out.error = "socket: " + errno_text(errno);
        return out;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) {
        int zero = 0;
        // Turning IPV6_V6ONLY off lets "::" accept IPv4 connections too.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        out.error = "bind: " + errno_text(errno);
        ::close(fd);
        return out;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        out.error = "listen: " + errno_text(errno);
        ::close(fd);
        return out;
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    // When port 0 was requested, the address the kernel picked is read back here.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    out.bound = address_text(bound);
    out.socket = fd;
    return out;
}

Socket accept_connection(Socket listener) {
    for (;;) {
        int fd = ::accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // An interrupted call or a client that hung up before accept is not a listener failure, so
        // the loop retries.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Running out of descriptors under a burst is temporary: wait a moment, as the
        // core's runtime does, instead of giving the listener up.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Any other error, including the one after stop_listener closes the socket, ends the
        // accept loop.
        return kNoSocket;
    }
}

// shutdown before close wakes a thread blocked in accept on the same socket.
void stop_listener(Socket listener) {
    ::shutdown(int(listener), SHUT_RDWR);
    ::close(int(listener));
}

std::size_t receive(Socket s, char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(int(s), data, size, 0);
        // A return of 0 means the peer closed; errors also map to 0 after EINTR retries.
        if (n >= 0) return std::size_t(n);
        if (errno == EINTR) continue;
        return 0;
    }
}

bool send_all(Socket s, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE;
        // partial writes loop until everything is sent.
        ssize_t n = ::send(int(s), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

void close_socket(Socket s) {
    ::close(int(s));
}

// The signals are blocked in the calling thread, and threads created later inherit that mask, so
// only the sigwait thread receives them. This is why it must run first. SIGPIPE is ignored for the
// whole process.
void watch_stop_signals(bool ignore_term, std::function<void(int)> on_signal) {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    if (ignore_term)
        ::signal(SIGTERM, SIG_IGN);
    else
        sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_signal = std::move(on_signal)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) on_signal(sig);
        }
    }).detach();
}

bool on_path(const std::string& program) {
    // A name with a slash is checked as a path, not searched.
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        // An empty PATH entry means the current directory.
        if (dir.empty()) dir = ".";
        std::string full = dir + "/" + program;
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(full.c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

std::string run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The helper must not inherit the blocked or ignored stop signals of the stand-in.
    posix_spawnattr_t attr;
    // The child starts with an empty signal mask and default handling for TERM, INT and PIPE.
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself rather than setting errno.
    if (rc != 0) return "exec: \"" + argv[0] + "\": " + errno_text(rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return "wait: " + errno_text(errno);
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return "";
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    // A helper killed by a signal reports the signal's name.
    if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
    return "exit status -1";
}

long utc_offset_seconds(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    // tm_gmtoff is seconds east of UTC, for example 3600 at UTC+1.
    return local.tm_gmtoff;
}

// POSIX streams do no line-end translation, so nothing is needed.
void prepare_std_streams() {}

const char* platform_name() {
    return "linux/amd64";
}

const char* tun_denied_text() {
    return "operation not permitted";
}

}  // namespace standin::sys
