// The checks the core makes while it builds each outbound from its options: what a protocol
// requires (TLS for hysteria2 and tuic, a password for shadowsocks), which values it knows
// (flow, method, uTLS fingerprint, obfuscation type), and that keys and ids decode.

#include <set>

#include "config.h"

namespace standin {

namespace {

// The exact key is tried first and then a case-insensitive match, so "TLS" finds "tls". A member
// whose value is null counts as absent.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    if (it != obj.end()) return it->is_null() ? nullptr : &*it;
    for (auto i = obj.begin(); i != obj.end(); ++i)
        if (iequals(i.key(), key)) return i->is_null() ? nullptr : &*i;
    return nullptr;
}

// A missing object, missing key or non-string value all read as "".
std::string text(const Json* obj, std::string_view key) {
    if (!obj) return "";
    const Json* v = member(*obj, key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

// Only a boolean true counts; a string "true" or a number is false.
bool flag(const Json* obj, std::string_view key) {
    if (!obj) return false;
    const Json* v = member(*obj, key);
    return v && v->is_boolean() && v->get<bool>();
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The byte as Go's %#U shows it: "U+0067 'g'".
std::string rune_text(unsigned char c) {
    // Example: 0x67 gives "U+0067 'g'" and 0xe9 gives "U+00E9 'é'", the byte written as two-byte
    // UTF-8. Control bytes and 0xad get the code alone.
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", c);
    std::string out = buf;
    if (c >= 0x20 && c < 0x7f) out += std::string(" '") + char(c) + "'";
    if (c >= 0xa0 && c != 0xad)
        out += std::string(" '") + char(0xc0 | (c >> 6)) + char(0x80 | (c & 0x3f)) + "'";
    return out;
}

// Base64 without padding in the URL alphabet; the decoded length, or the decoder's error.
std::optional<std::string> decode_raw_url_base64(std::string_view s, std::size_t& length) {
    // Only the length is worked out; no bytes are decoded. CR and LF are skipped, but error
    // offsets count them.
    std::size_t count = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\r' || c == '\n') continue;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return "illegal base64 data at input byte " + std::to_string(i);
        ++count;
        last = i;
    }
    // One leftover character cannot form a byte, and the error names the position of that last
    // character.
    if (count % 4 == 1) return "illegal base64 data at input byte " + std::to_string(last);
    // Example: a 43-character key gives 10 * 3 + 2 = 32 bytes, the length check_tls requires.
    length = count / 4 * 3 + (count % 4 == 3 ? 2 : count % 4 == 2 ? 1 : 0);
    return std::nullopt;
}

// Standard padded Base64; the decoded length, or the decoder's error.
std::optional<std::string> decode_std_base64(std::string_view s, std::size_t& length) {
    // Only the length is worked out. quantum_start records where each group of four characters
    // starts, so that an incomplete group can be reported.
    std::size_t count = 0;
    std::size_t pad = 0;
    std::size_t quantum_start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\r' || c == '\n') continue;
        if ((count + pad) % 4 == 0) quantum_start = i;
        if (c == '=') {
            // Padding may only fill the third or fourth place of a group; "=" earlier is an error
            // at its own offset.
            if ((count + pad) % 4 < 2)
                return "illegal base64 data at input byte " + std::to_string(i);
            ++pad;
            continue;
        }
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
        // Any data character after padding is rejected, so padding can only end the text.
        if (!ok || pad > 0) return "illegal base64 data at input byte " + std::to_string(i);
        ++count;
    }
    if ((count + pad) % 4 != 0)
        return "illegal base64 data at input byte " + std::to_string(quantum_start);
    // Example: "QQ==" has count 2 and pad 2 and gives 1 byte, while "QUJ" has count 3 and no
    // padding and fails at offset 0.
    length = count / 4 * 3 + (count % 4 == 3 ? 2 : count % 4 == 2 ? 1 : 0);
    return std::nullopt;
}

// The short id goes into an 8-byte buffer; the core decodes pair after pair and crashes on
// the ninth pair instead of reporting it.
std::optional<std::string> check_short_id(std::string_view id) {
    std::size_t written = 0;
    std::size_t j = 1;
    // j is the odd index of each pair. Both characters of a pair are checked before the buffer
    // place is taken, so a bad character in the ninth pair is reported rather than crashing.
    for (; j < id.size(); j += 2) {
        if (!is_hex(id[j - 1]))
            return "decode short_id: encoding/hex: invalid byte: " + rune_text(id[j - 1]);
        if (!is_hex(id[j]))
            return "decode short_id: encoding/hex: invalid byte: " + rune_text(id[j]);
        if (written >= 8) throw GoPanic{"runtime error: index out of range [8] with length 8"};
        ++written;
    }
    // For odd lengths the pairs are checked first and then the trailing character, so "0g1"
    // reports 'g' and "012" reports odd length. An empty id passes.
    if (id.size() % 2 == 1) {
        if (!is_hex(id[j - 1]))
            return "decode short_id: encoding/hex: invalid byte: " + rune_text(id[j - 1]);
        return "decode short_id: encoding/hex: odd length hex string";
    }
    return std::nullopt;
}

std::optional<std::string> check_fingerprint(const std::string& fp) {
    static const std::set<std::string> known = {"",
                                                "chrome",
                                                "chrome_psk",
                                                "chrome_psk_shuffle",
                                                "chrome_padding_psk_shuffle",
                                                "chrome_pq",
                                                "chrome_pq_psk",
                                                "firefox",
                                                "edge",
                                                "safari",
                                                "360",
                                                "qq",
                                                "ios",
                                                "android",
                                                "random",
                                                "randomized"};
    // The empty fingerprint is in the set, so leaving it unset passes.
    if (!known.count(fp)) return "unknown uTLS fingerprint: " + fp;
    return std::nullopt;
}

std::optional<std::string> check_tls(const Json* tls) {
    // TLS that is absent or not enabled is not checked at all, and an enabled ECH skips every
    // check below.
    if (!tls || !flag(tls, "enabled")) return std::nullopt;
    const Json* ech = member(*tls, "ech");
    if (flag(ech, "enabled")) return std::nullopt;
    const Json* utls = member(*tls, "utls");
    const Json* reality = member(*tls, "reality");
    if (flag(reality, "enabled")) {
        if (!flag(utls, "enabled")) return std::string("uTLS is required by reality client");
        if (auto e = check_fingerprint(text(utls, "fingerprint"))) return e;
        std::size_t key_length = 0;
        if (auto e = decode_raw_url_base64(text(reality, "public_key"), key_length))
            return "decode public_key: " + *e;
        if (key_length != 32) return std::string("invalid public_key");
        // The short id is checked only after the key has decoded to exactly 32 bytes.
        return check_short_id(text(reality, "short_id"));
    }
    // Without reality, only the fingerprint is checked, and only when uTLS is enabled.
    if (flag(utls, "enabled")) return check_fingerprint(text(utls, "fingerprint"));
    return std::nullopt;
}

std::optional<std::string> parse_port(std::string_view s, unsigned& value) {
    // Example: "70000" gives "strconv.ParseUint: parsing \"70000\": value out of range"; "" and
    // "8a" give invalid syntax.
    std::string head = "strconv.ParseUint: parsing " + go_quote(s) + ": ";
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
        return head + "invalid syntax";
    unsigned long v = 0;
    for (char c : s) {
        v = v * 10 + unsigned(c - '0');
        // Stopping at the first value over 65535 keeps long digit strings from overflowing.
        if (v > 65535) return head + "value out of range";
    }
    value = unsigned(v);
    return std::nullopt;
}

std::optional<std::string> check_server_ports(const Json* ports) {
    if (!ports) return std::nullopt;
    std::vector<std::string> items;
    // Non-string entries in an array read as "" and then fail for lacking a colon.
    if (ports->is_string())
        items.push_back(ports->get<std::string>());
    else
        for (const auto& p : *ports) items.push_back(p.is_string() ? p.get<std::string>() : "");
    for (const auto& range : items) {
        std::size_t colon = range.find(':');
        if (colon == std::string::npos) return "bad port range: " + range;
        unsigned value = 0;
        auto bad = [&](const std::string& err) {
            // The core wraps the parse error twice over.
            return "bad port range: " + range + ": " + err + ": " + err;
        };
        // Either side of the colon may be empty: ":" passes, and "1000:" checks only the start.
        // The start is parsed first, so a bad start is the one reported.
        if (colon > 0)
            if (auto e = parse_port(std::string_view(range).substr(0, colon), value))
                return bad(*e);
        if (colon != range.size() - 1)
            if (auto e = parse_port(std::string_view(range).substr(colon + 1), value))
                return bad(*e);
    }
    return std::nullopt;
}

std::optional<std::string> check_uuid(const std::string& id) {
    auto format_error = [&] {
        return "invalid uuid: uuid: incorrect UUID format in string " + go_quote(id);
    };
    std::string_view s = id;
    // The accepted lengths are 32 bare hex digits, 36 with dashes, 38 in braces and 45 with a
    // "urn:uuid:" prefix matched case-insensitively. Both wrapped forms are cut down to 36
    // characters.
    switch (s.size()) {
        case 32:
            break;
        case 36:
            break;
        case 38:
            if (s.front() != '{' || s.back() != '}') return format_error();
            s = s.substr(1, 36);
            break;
        case 45:
            if (lower_ascii(s.substr(0, 9)) != "urn:uuid:") return format_error();
            s = s.substr(9);
            break;
        default:
            return "invalid uuid: uuid: incorrect UUID length " + std::to_string(id.size()) +
                   " in string " + go_quote(id);
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only the 36-character form has dash places, at 8, 13, 18 and 23; the 32-character form
        // must be all hex.
        bool dash_place = s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash_place ? s[i] != '-' : !is_hex(s[i])) return format_error();
    }
    return std::nullopt;
}

std::optional<std::string> check_shadowsocks(const std::string& method,
                                             const std::string& password) {
    static const std::set<std::string> aead = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                               "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"};
    static const std::set<std::string> stream = {"aes-128-ctr", "aes-192-ctr",   "aes-256-ctr",
                                                 "aes-128-cfb", "aes-192-cfb",   "aes-256-cfb",
                                                 "rc4-md5",     "chacha20-ietf", "xchacha20"};
    // The method "none" needs no password.
    if (method == "none") return std::nullopt;
    if (aead.count(method) || stream.count(method)) {
        if (password.empty()) return std::string("missing password");
        return std::nullopt;
    }
    // An unknown method is reported before a missing password.
    std::size_t key_size = method == "2022-blake3-aes-128-gcm"         ? 16
                           : method == "2022-blake3-aes-256-gcm"       ? 32
                           : method == "2022-blake3-chacha20-poly1305" ? 32
                                                                       : 0;
    if (key_size == 0) return "unknown method: " + method;
    if (password.empty()) return std::string("missing password");
    std::size_t start = 0;
    std::vector<std::size_t> lengths;
    // The password is split on ':' and each part is decoded as one key; the first part that fails
    // to decode ends the check.
    for (;;) {
        std::size_t end = password.find(':', start);
        std::size_t length = 0;
        if (auto e =
                decode_std_base64(std::string_view(password).substr(start, end - start), length))
            return "decode key: " + *e;
        lengths.push_back(length);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Example: for the 128-bit method, "AAAAAAAAAAAAAAAAAAAAAA==" has 22 data characters and gives
    // 16 bytes and passes, while a 24-character key without padding gives 18 bytes and fails.
    for (std::size_t length : lengths)
        if (length != key_size)
            // The core names the length of a field that is always empty here.
            return "bad key length, required " + std::to_string(key_size) + ", got 0";
    return std::nullopt;
}

std::optional<std::string> check_packet_encoding(const Json& options) {
    const Json* pe = member(options, "packet_encoding");
    // A missing or non-string packet_encoding passes.
    if (!pe || !pe->is_string()) return std::nullopt;
    std::string v = pe->get<std::string>();
    if (v != "" && v != "packetaddr" && v != "xudp") return "unknown packet encoding: " + v;
    return std::nullopt;
}

std::optional<std::string> check_outbound(const OutboundConfig& out) {
    const Json& o = out.options;
    const Json* tls = member(o, "tls");
    // Each branch returns the first failure in its own order, and types not named here pass
    // unchecked.
    if (out.type == "selector" || out.type == "urltest") {
        if (out.members.empty()) return std::string("missing tags");
    } else if (out.type == "hysteria2") {
        if (!flag(tls, "enabled")) return std::string("TLS required");
        if (auto e = check_tls(tls)) return e;
        // An obfs object must have a password before its type is checked, and the type must be
        // salamander.
        if (const Json* obfs = member(o, "obfs")) {
            if (text(obfs, "password").empty()) return std::string("missing obfs password");
            if (text(obfs, "type") != "salamander")
                return "unknown obfs type: " + text(obfs, "type");
        }
        return check_server_ports(member(o, "server_ports"));
    } else if (out.type == "tuic") {
        if (!flag(tls, "enabled")) return std::string("TLS required");
        if (auto e = check_tls(tls)) return e;
        if (auto e = check_uuid(text(&o, "uuid"))) return e;
        // Only a true udp_over_stream together with a non-empty relay mode conflicts.
        if (flag(&o, "udp_over_stream") && !text(&o, "udp_relay_mode").empty())
            return std::string("udp_over_stream is conflict with udp_relay_mode");
    } else if (out.type == "vless") {
        if (auto e = check_tls(tls)) return e;
        if (auto e = check_packet_encoding(o)) return e;
        std::string flow = text(&o, "flow");
        if (!flow.empty() && flow != "xtls-rprx-vision") return "unsupported flow: " + flow;
    } else if (out.type == "vmess") {
        if (auto e = check_tls(tls)) return e;
        if (auto e = check_packet_encoding(o)) return e;
        static const std::set<std::string> security = {
            "", "auto", "none", "zero", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"};
        if (!security.count(text(&o, "security")))
            return "unsupported security type: " + text(&o, "security");
    } else if (out.type == "trojan") {
        return check_tls(tls);
    } else if (out.type == "shadowsocks") {
        return check_shadowsocks(text(&o, "method"), text(&o, "password"));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> create_check(const Config& config) {
    static const std::set<std::string> levels = {"trace",   "debug", "info",  "warn",
                                                 "warning", "error", "fatal", "panic"};
    // The log level is checked before any outbound, so a bad level hides outbound errors.
    if (!levels.count(config.log_level))
        return "create log factory: parse log level: unknown log level: " + config.log_level;
    // Outbounds are checked in order and only the first error is returned, prefixed with its
    // index, as in "initialize outbound[2]: TLS required".
    for (std::size_t i = 0; i < config.outbounds.size(); ++i)
        if (auto e = check_outbound(config.outbounds[i]))
            return "initialize outbound[" + std::to_string(i) + "]: " + *e;
    // The deprecated cache fields are rejected only when the Clash API is on; any one of them
    // being set is enough.
    if (config.clash_api) {
        const Json* experimental = member(config.document, "experimental");
        const Json* clash = experimental ? member(*experimental, "clash_api") : nullptr;
        if (flag(clash, "store_mode") || flag(clash, "store_selected") ||
            flag(clash, "store_fakeip") || !text(clash, "cache_file").empty() ||
            !text(clash, "cache_id").empty())
            return std::string(
                "create clash-server: cache_file and related fields in Clash API is deprecated in "
                "sing-box 1.8.0, use experimental.cache_file instead.");
    }
    return std::nullopt;
}

}  // namespace standin
