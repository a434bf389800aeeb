/*
 * Prepares a reference for URL parsing. scheme_of finds a leading scheme. clean_reference trims
 * surrounding blanks, drops tabs and line breaks, and copies the authority unchanged. It then
 * percent-encodes the path and query bytes that needs_escape flags, stopping at the fragment.
 */
#include "net/url_clean.h"

#include "net/chars.h"

namespace bolk::net {
namespace {

// Backtick and braces are escaped only before the query and the apostrophe only inside it; control
// bytes, space and bytes from DEL up always are.
bool needs_escape(unsigned char c, bool in_query) {
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"':
        case '<':
        case '>':
            return true;
        case '`':
        case '{':
        case '}':
            return !in_query;
        case '\'':
            return in_query;
        default:
            return false;
    }
}

}  // namespace

std::string scheme_of(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return {};
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == ':') {
            std::string out;
            for (char k : s.substr(0, i)) out += lower(k);
            return out;
        }
        // Any character outside the scheme alphabet before a colon means no scheme, so "a/b:c"
        // yields empty.
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

// Parsers such as libcurl's reject spaces outright and would turn them into "+" in the query,
// which changes their meaning; a browser sends them percent-encoded.
std::string clean_reference(std::string_view in) {
    std::size_t b = 0, e = in.size();
    while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
    std::string s;
    for (char c : in.substr(b, e - b))
        if (c != '\t' && c != '\n' && c != '\r') s += c;

    // Only what follows the authority is escaped.
    std::size_t start = 0;
    std::string scheme = scheme_of(s);
    if (!scheme.empty()) start = scheme.size() + 1;
    // Without "//", as in "mailto:x", there is no authority and escaping begins right after the
    // colon.
    if (s.compare(start, 2, "//") == 0) {
        start += 2;
        while (start < s.size() && s[start] != '/' && s[start] != '?' && s[start] != '#') ++start;
    }
    std::string out = s.substr(0, start);
    bool in_query = false;
    static const char* hex = "0123456789ABCDEF";
    for (std::size_t i = start; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '#') break;  // fragments are never sent
        // The '?' itself stays literal; from here on every byte is judged as query.
        if (c == '?') in_query = true;
        if (needs_escape(c, in_query)) {
            out += '%';
            // Space 0x20 becomes "%20" and byte 0xC3 becomes "%C3".
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace bolk::net
