#pragma once

// Log lines in the core's format, on standard error:
//   with "timestamp": true   "+0300 2026-03-01 12:00:00 INFO inbound/mixed[mixed-in]: tcp server
//   started at 127.0.0.1:17890" without                  "INFO[0000] sing-box started (0.01s)"
// The level name is coloured (cyan INFO, yellow WARN, red ERROR and FATAL) even when standard
// error is a file, as the core does.

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "text.h"

namespace standin {

enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

struct LogSettings {
    std::string level = "info";
    bool timestamp = false;
    bool disabled = false;
    std::string output;  // a file; empty, "stderr" or "stdout" for the streams
    bool color = true;
};

class Logger {
  public:
    void configure(const LogSettings& settings);
    void log(Level level, std::string_view tag, std::string_view message);
    void info(std::string_view tag, std::string_view message) { log(Level::Info, tag, message); }
    void error(std::string_view tag, std::string_view message) { log(Level::Error, tag, message); }
    void debug(std::string_view tag, std::string_view message) { log(Level::Debug, tag, message); }

    // Writes a line unchanged (given failure lines, helper program output).
    void raw(std::string_view line);

    // The one line the command line tool prints before it exits on a failure:
    // "FATAL[0000] <message>" on standard error, FATAL in red unless colours are off.
    static void fatal_line(std::string_view message, bool color);

  private:
    void write(const std::string& line);

    std::mutex mu_;
    Level max_ = Level::Info;
    bool timestamp_ = false;
    bool disabled_ = false;
    bool color_ = true;
    std::FILE* out_ = stderr;
};

std::chrono::steady_clock::time_point program_start();
// Whole seconds since the program started, as the core's plain format counts them.
long seconds_since_start();
// Seconds since start with two decimals ("0.21"), for "sing-box started (0.21s)".
std::string start_seconds_text();

}  // namespace standin
