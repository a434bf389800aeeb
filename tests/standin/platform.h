#pragma once

// The few services the stand-in needs from the operating system: TCP listeners and
// connections, stop signals, starting helper programs, the local time zone. Everything else is
// plain C++ so that a Windows backend only has to provide this file's functions.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace standin::sys {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

struct ListenOutcome {
    Socket socket = kNoSocket;
    std::string bound;  // "127.0.0.1:17890" or "[::1]:9090": the address actually bound
    std::string error;  // "bind: address already in use" when socket is kNoSocket
};

// Binds and listens on a numeric address ("127.0.0.1", "::"). `port` 0 takes a free port.
ListenOutcome listen_tcp(const std::string& ip, int port);
// Waits for the next connection; kNoSocket once the listener has been stopped.
Socket accept_connection(Socket listener);
// Wakes a thread blocked in accept_connection and closes the listener.
void stop_listener(Socket listener);
// Reads what is there (at most `size` bytes); 0 at the end of the stream or on failure.
std::size_t receive(Socket s, char* data, std::size_t size);
bool send_all(Socket s, std::string_view data);
void close_socket(Socket s);

// Calls `on_signal` (from a thread of its own) for every interrupt or termination request.
// With `ignore_term`, termination requests are ignored and only interrupts count. Call before
// any other thread starts, so that the signals reach the watcher alone.
void watch_stop_signals(bool ignore_term, std::function<void(int)> on_signal);

// True when `program` is found as an executable on the program search path.
bool on_path(const std::string& program);
// Runs a program with `argv` (argv[0] is searched on the path), the stand-in's own standard
// streams, and waits for it. Returns "" on success, else "exit status N" or the start error.
std::string run_program(const std::vector<std::string>& argv);

// Local offset from UTC in seconds at `when`.
long utc_offset_seconds(std::time_t when);

// Standard output and error carry the bytes written, without line-end translation.
void prepare_std_streams();

// "linux/amd64", "windows/amd64": the platform the version text names.
const char* platform_name();

// What opening the TUN device reports without administrator rights on this platform.
const char* tun_denied_text();

}  // namespace standin::sys
