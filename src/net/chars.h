#pragma once

#include <string>
#include <string_view>

namespace bolk::net {

// The ASCII character classes of HTTP and of addresses, for both client libraries. Locale-free on
// purpose: <cctype> would read bytes above 0x7F by the process's locale.

constexpr bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string lower_text(std::string s) {
    for (char& c : s) c = lower(c);
    return s;
}

// A character of an HTTP token (method, header name).
constexpr bool is_tchar(char c) {
    return is_alpha(c) || is_digit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
constexpr bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// ASCII case-insensitive comparison with a lower-case text.
constexpr bool equals_lower(std::string_view s, std::string_view lower_text) {
    if (s.size() != lower_text.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (lower(s[i]) != lower_text[i]) return false;
    return true;
}

}  // namespace bolk::net
