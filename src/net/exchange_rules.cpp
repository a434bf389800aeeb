/*
 * Holds the rules that every exchange follows: it checks the first hop, judges each redirect, and
 * recognises loopback and link-local hosts in the numeric forms a resolver accepts.
 * follow_redirect rewrites a HopRequest in place. It counts redirects, refuses
 * https-to-other-scheme and remote-to-local moves, and turns a 301/302/303 on another method into
 * a bodiless GET. It also drops credentials when the origin changes. The host checks read IPv4 the
 * way inet_aton does and IPv6 literals into sixteen bytes, and they look through IPv4-mapped or
 * -compatible IPv6 addresses to the IPv4 address inside.
 */
#include "net/exchange_rules.h"

#include <array>
#include <cstdint>

#include "net/chars.h"
#include "net/client_text.h"
#include "net/http_exchange.h"

namespace bolk::net {
namespace {

void drop_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    // Names compare ASCII case-insensitively, so every spelling of the header is removed,
    // duplicates included.
    std::erase_if(headers, [&](const auto& h) { return header_name_is(h.first, name); });
}

// One part of a numeric IPv4 host the way inet_aton reads it: "0x" hex, a leading 0 octal, else
// decimal. The system resolver takes all these forms, so a check that knew only dotted decimal
// would let "2130706433" through as a name.
bool ipv4_part(std::string_view s, std::uint64_t* out) {
    int base = 10;
    // For example, "0x7f" reads as hex 127, "0177" as octal 127 and "127" as decimal.
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    // A lone "0x" is accepted as zero, while an empty part, as in "1..2", fails.
    if (s.empty() && base != 16) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        // A character that is not hex gets 99, which fails against every base. Digits 8 and 9 fail
        // in octal the same way.
        int d = is_digit(c) ? c - '0' : is_hex(c) ? lower(c) - 'a' + 10 : 99;
        if (d >= base) return false;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // Stopping as soon as the value passes 32 bits keeps a long run of digits from overflowing
        // v.
        if (v > 0xFFFFFFFFu) return false;
    }
    *out = v;
    return true;
}

std::optional<std::uint32_t> ipv4_of(std::string_view host) {
    // One trailing dot, as in an absolute name, is ignored.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::array<std::uint64_t, 4> parts{};
    std::size_t n = 0;
    while (true) {
        // A fifth part means the host is not an address.
        if (n == 4) return std::nullopt;
        std::size_t dot = host.find('.');
        if (!ipv4_part(host.substr(0, dot), &parts[n++])) return std::nullopt;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    std::uint64_t v = 0;
    // Every part but the last must be a single byte and is placed from the top down. The last part
    // fills the remaining low bytes.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (parts[i] > 255) return std::nullopt;
        v |= parts[i] << (8 * (3 - i));
    }
    // For example, "127.1" has n = 2, so 127 takes the top byte, the last part may be up to
    // 2^24-1, and the result is 0x7F000001. A single part, such as "2130706433", may use all 32
    // bits.
    const std::uint64_t last_max = n == 1 ? 0xFFFFFFFFu : (1ull << (8 * (5 - n))) - 1;
    if (parts[n - 1] > last_max) return std::nullopt;
    return static_cast<std::uint32_t>(v | parts[n - 1]);
}

// The sixteen bytes of an IPv6 literal (with or without brackets and zone).
std::optional<std::array<std::uint8_t, 16>> ipv6_of(std::string_view host) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    // A zone after '%' is dropped before the groups are read.
    host = host.substr(0, host.find('%'));
    std::array<std::uint8_t, 16> out{};
    std::vector<std::uint16_t> head, tail;
    bool compressed = false;
    std::vector<std::uint16_t>* groups = &head;
    std::size_t i = 0;
    // A leading "::" starts in compressed mode, so every group goes to tail.
    if (host.substr(0, 2) == "::") {
        compressed = true;
        groups = &tail;
        i = 2;
    }
    while (i < host.size()) {
        std::size_t end = host.find(':', i);
        std::string_view g = host.substr(i, end == std::string_view::npos ? end : end - i);
        // A dotted part must be the last one, and it fills two groups.
        if (g.find('.') != std::string_view::npos) {  // an IPv4 tail
            auto v4 = ipv4_of(g);
            if (!v4 || end != std::string_view::npos) return std::nullopt;
            groups->push_back(static_cast<std::uint16_t>(*v4 >> 16));
            groups->push_back(static_cast<std::uint16_t>(*v4 & 0xFFFF));
            break;
        }
        if (g.empty() || g.size() > 4) return std::nullopt;
        std::uint16_t v = 0;
        for (char c : g) {
            if (!is_hex(c)) return std::nullopt;
            v = static_cast<std::uint16_t>(v * 16 + (is_digit(c) ? c - '0' : lower(c) - 'a' + 10));
        }
        groups->push_back(v);
        if (end == std::string_view::npos) break;
        i = end + 1;
        // An empty group after a ':' marks the "::". A second one is refused.
        if (i < host.size() && host[i] == ':') {
            if (compressed) return std::nullopt;
            compressed = true;
            groups = &tail;
            ++i;
        }
    }
    // Without "::" there must be exactly eight groups. With it, the zeros it stands for are the
    // bytes of out left untouched.
    if (head.size() + tail.size() > 8 || (!compressed && head.size() != 8)) return std::nullopt;
    for (std::size_t k = 0; k < head.size(); ++k) {
        out[2 * k] = static_cast<std::uint8_t>(head[k] >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(head[k]);
    }
    for (std::size_t k = 0; k < tail.size(); ++k) {
        // tail is aligned to the end, so its last group lands in bytes 14 and 15.
        std::size_t at = 16 - 2 * (tail.size() - k);
        out[at] = static_cast<std::uint8_t>(tail[k] >> 8);
        out[at + 1] = static_cast<std::uint8_t>(tail[k]);
    }
    return out;
}

bool v4_is_loopback(std::uint32_t a) {
    return (a >> 24) == 127 || (a >> 24) == 0;
}
bool v4_is_link_local(std::uint32_t a) {
    // Compares the top two bytes, that is, 169.254.x.x.
    return (a >> 16) == 0xA9FE;
}

// The IPv4 address inside an IPv4-mapped or -compatible IPv6 address.
std::optional<std::uint32_t> embedded_v4(const std::array<std::uint8_t, 16>& b) {
    for (int k = 0; k < 10; ++k)
        if (b[k] != 0) return std::nullopt;
    // Bytes 10 and 11 are FF FF for the mapped form ::ffff:a.b.c.d and 00 00 for the compatible
    // form ::a.b.c.d.
    if (!((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0))) return std::nullopt;
    return static_cast<std::uint32_t>(b[12]) << 24 | static_cast<std::uint32_t>(b[13]) << 16 |
           static_cast<std::uint32_t>(b[14]) << 8 | b[15];
}

Expected<bool> refused(const HopRequest& hop, const std::string& why) {
    return Expected<bool>::failure(
        client_text(hop.url.shown, "Bad URL", "bad redirect location: " + why));
}

}  // namespace

bool header_name_is(const std::string& name, std::string_view lower_name) {
    return equals_lower(name, lower_name);
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_loopback_host(std::string_view host) {
    std::string h = lower_text(std::string(host));
    if (!h.empty() && h.back() == '.') h.pop_back();
    // Any name under .localhost counts, such as "a.localhost". The size check keeps ".localhost"
    // on its own from matching.
    if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
    if (auto v4 = ipv4_of(h)) return v4_is_loopback(*v4);
    if (auto v6 = ipv6_of(h)) {
        // "::1" reads as the compatible form with inner value 1, so it counts as loopback. Other
        // IPv6 addresses do not.
        if (auto inner = embedded_v4(*v6)) return v4_is_loopback(*inner) || *inner == 1;
        return false;
    }
    return false;
}

bool is_link_local_host(std::string_view host) {
    if (auto v4 = ipv4_of(host)) return v4_is_link_local(*v4);
    if (auto v6 = ipv6_of(host)) {
        if (auto inner = embedded_v4(*v6)) return v4_is_link_local(*inner);
        // The fe80::/10 range: first byte FE, and the top two bits of the second byte are 10.
        return (*v6)[0] == 0xFE && ((*v6)[1] & 0xC0) == 0x80;
    }
    return false;
}

Expected<HopRequest> first_hop(const std::string& url, const std::string& method,
                               const std::optional<std::string>& body,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
    auto parsed = parse_url(url);
    if (!parsed) return Expected<HopRequest>::failure(parsed.error());
    // The method must be a non-empty HTTP token, so no space or control character can reach the
    // request line.
    if (!is_token(method)) {
        return Expected<HopRequest>::failure(
            client_text(parsed->shown, "Bad Request", "invalid HTTP method"));
    }
    // Whether the first address is local decides whether later redirects may lead to local or
    // link-local addresses.
    const bool local = is_loopback_host(parsed->host);
    return HopRequest{std::move(*parsed), method, body, headers, local};
}

Expected<bool> follow_redirect(HopRequest& hop, int followed, std::uint16_t status,
                               std::string_view location) {
    // followed counts the redirects already taken. Once kMaxRedirects is reached, the next
    // redirect fails.
    if (followed >= kMaxRedirects)
        return Expected<bool>::failure(client_text(hop.url.shown, "Too Many Redirects", {}));
    auto next = resolve_url(hop.url, location);
    if (!next) return Expected<bool>::failure(next.error());
    // A subscription fetched over TLS must not be swapped for one anybody on the path can write.
    if (hop.url.scheme == "https" && next->scheme != "https")
        return refused(hop, "https may not lead to " + next->shown);
    // A server on the internet must not make the program reach what only this machine or its
    // link can: the control API, local services, the router.
    if (!hop.from_loopback && (is_loopback_host(next->host) || is_link_local_host(next->host)))
        return refused(hop, "a remote address may not lead to " + next->shown);
    // 301, 302 and 303 turn any method other than GET or HEAD into a bodiless GET, and the
    // content-type that described the body goes with it. 307 and 308 keep the method and the body.
    if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" &&
        hop.method != "HEAD") {
        hop.method = "GET";
        hop.body.reset();
        drop_header(hop.headers, "content-type");
    }
    // Authorization and cookies are removed whenever the new address is not same_origin with the
    // old one.
    if (!next->same_origin(hop.url)) {
        drop_header(hop.headers, "authorization");
        drop_header(hop.headers, "cookie");
    }
    // Every refusal comes before any change, so a failed redirect leaves the hop as it was.
    hop.url = std::move(*next);
    return true;
}

}  // namespace bolk::net
