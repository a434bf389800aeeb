/*
 * Formats and writes log lines in the core's styles, and keeps the program's start time for the
 * elapsed-seconds figures. configure sets a Logger's level, colour, timestamp and destination. log
 * then builds a line under the mutex and hands it to write, which takes the mutex again, writes
 * and flushes. fatal_line is static and uses none of the configured state; it writes straight to
 * standard error.
 */
#include "log.h"

#include <chrono>

namespace standin {

namespace {

// Taken when this file's statics are initialised, so every elapsed-time figure counts from then.
const auto kStarted = std::chrono::steady_clock::now();

const char* level_name(Level level) {
    switch (level) {
        case Level::Panic:
            return "PANIC";
        case Level::Fatal:
            return "FATAL";
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only for a value outside the listed levels.
    return "INFO";
}

const char* level_color(Level level) {
    switch (level) {
        case Level::Debug:
        case Level::Trace:
            return "\x1b[37m";
        case Level::Info:
            return "\x1b[36m";
        case Level::Warn:
            return "\x1b[33m";
        default:
            return "\x1b[31m";
    }
}

std::string colored(Level level, bool color) {
    if (!color) return level_name(level);
    return std::string(level_color(level)) + level_name(level) + "\x1b[0m";
}

std::string plain_prefix(Level level, bool color) {
    char seconds[16];
    // Pads to four digits, so 3 seconds gives "INFO[0003]"; past 9999 the number simply grows
    // wider.
    std::snprintf(seconds, sizeof seconds, "[%04ld]", seconds_since_start());
    return colored(level, color) + seconds;
}

// Unknown or empty names fall back to Info, and "warning" is accepted as well as "warn".
Level parse_level(const std::string& name) {
    if (name == "trace") return Level::Trace;
    if (name == "debug") return Level::Debug;
    if (name == "warn" || name == "warning") return Level::Warn;
    if (name == "error") return Level::Error;
    if (name == "fatal") return Level::Fatal;
    if (name == "panic") return Level::Panic;
    return Level::Info;
}

}  // namespace

std::chrono::steady_clock::time_point program_start() {
    return kStarted;
}

long seconds_since_start() {
    return long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 kStarted)
                    .count());
}

std::string start_seconds_text() {
    // Truncates to hundredths: 1239 ms gives 123, printed as "1.23".
    auto hundredths = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - kStarted)
                          .count() /
                      10;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                  static_cast<long long>(hundredths % 100));
    return buf;
}

void Logger::configure(const LogSettings& s) {
    std::lock_guard lk(mu_);
    max_ = parse_level(s.level);
    disabled_ = s.disabled;
    timestamp_ = s.timestamp;
    color_ = s.color;
    // Reset to standard error on every call, so a later configure without an output goes back to
    // it.
    out_ = stderr;
    if (s.output == "stdout") {
        out_ = stdout;
    } else if (!s.output.empty() && s.output != "stderr") {
        // A log file gets no colours and, without "timestamp", no time at all.
        if (std::FILE* f = std::fopen(s.output.c_str(), "a")) out_ = f;
        // Colour goes off for any file output, even when the open fails and lines go to standard
        // error.
        color_ = false;
    }
}

void Logger::log(Level level, std::string_view tag, std::string_view message) {
    std::string line;
    {
        std::lock_guard lk(mu_);
        // Levels run from Panic up to Trace, so a greater level is more verbose; with max_ at
        // Info, Debug and Trace lines are dropped.
        if (disabled_ || level > max_) return;
        std::string text =
            tag.empty() ? std::string(message) : std::string(tag) + ": " + std::string(message);
        // There are three forms: a timestamped line; a file without timestamp gets the bare level
        // name; the streams get the seconds counter, as in "INFO[0000]".
        if (timestamp_)
            line = log_timestamp(Clock::now()) + " " + colored(level, color_) + " " + text;
        else if (out_ != stderr && out_ != stdout)
            line = colored(level, color_) + " " + text;
        else
            line = plain_prefix(level, color_) + " " + text;
    }
    // Called after the lock is released, because write locks the same non-recursive mutex.
    write(line);
}

void Logger::raw(std::string_view line) {
    write(std::string(line));
}

void Logger::write(const std::string& line) {
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    // Each line is flushed, so whoever reads the stream sees it at once instead of waiting for the
    // stdio buffer.
    std::fflush(out_);
}

// Depends on no Logger state, so it works before configure or without any Logger at all.
void Logger::fatal_line(std::string_view message, bool color) {
    std::string line = plain_prefix(Level::Fatal, color) + " " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace standin
