#pragma once

// Text helpers that reproduce the wording and formats of the core's runtime: quoting in error
// messages, URL escaping rules of its HTTP server, time stamps, JSON as its encoder writes it.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// A text in double quotes with the escapes of the core's runtime ("a\"b", "\x01").
std::string go_quote(std::string_view text);
// One byte as the JSON scanner names it in its errors: 'x', '\'', '\n', '\x01'.
std::string go_quote_char(unsigned char c);

// Percent-decoding of a URL path (no special meaning for '+'); nullopt on a bad escape.
std::optional<std::string> path_unescape(std::string_view text);
// Percent-decoding of a query component ('+' is a space); nullopt on a bad escape.
std::optional<std::string> query_unescape(std::string_view text);
// The escaped form the core's HTTP server would give a decoded path.
std::string escape_path(std::string_view path);

std::string lower_ascii(std::string_view text);
bool contains_ci(std::string_view text, std::string_view needle);
bool iequals(std::string_view a, std::string_view b);

// "+0300 2026-03-01 12:00:00": the time stamp of a log line.
std::string log_timestamp(Clock::time_point when);
// "2026-03-01T12:00:00.123456789+03:00": a time as the control API writes it.
std::string rfc3339_nano(Clock::time_point when);
// "Sun, 01 Mar 2026 09:00:00 GMT": the Date header.
std::string http_date(Clock::time_point when);

// JSON text as the core's encoder writes it: compact, with <, > and & escaped.
std::string go_json(const Json& value);

std::uint32_t fnv1a(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace standin
