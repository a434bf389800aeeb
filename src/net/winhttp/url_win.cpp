// Address parsing for the Windows HTTP client, which (unlike libcurl) has no parser of its own
// that reports why an address is wrong. It accepts what a browser's address bar accepts for http
// and https and answers with the same kinds of failure.
#include <cstdint>

#include "net/chars.h"
#include "net/url.h"
#include "net/url_clean.h"
#include "net/winhttp/url_parts.h"

namespace bolk::net {
namespace {

// Allowed in a registered host name: letters, digits, "-", ".", "_", "~", "%" and any byte of 0x80
// or above, so UTF-8 names pass as written.
bool host_char(unsigned char c) {
    return is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '%' || c >= 0x80;
}

// `rest` follows "scheme:"; fills `p` or returns the reason it cannot.
std::string split_absolute(const std::string& scheme, std::string_view rest, UrlParts* p) {
    if (rest.substr(0, 2) != "//") return "No host part in the URL";
    rest.remove_prefix(2);
    // The authority runs up to the first "/" or "?", and everything from there on is the target.
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    p->scheme = scheme;
    // The last "@" separates the user info, so an "@" inside a password stays in the user info.
    // The user and password are then split at the first ":".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto colon = info.find(':');
        p->user = std::string(info.substr(0, colon));
        if (colon != std::string_view::npos) {
            p->has_password = true;
            p->password = std::string(info.substr(colon + 1));
        }
        p->has_user = true;
    }
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return "Bad IPv6 address";
        // Between the brackets only hex digits, ":" and "." are allowed; the brackets stay in
        // host. After "]" the address must end or continue with ":port".
        for (char c : authority.substr(1, close - 1)) {
            if (!is_hex(c) && c != ':' && c != '.') return "Bad IPv6 address";
        }
        p->host = lower_text(std::string(authority.substr(0, close + 1)));
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority[0] != ':') return "Bad IPv6 address";
        if (!authority.empty()) port = authority.substr(1);
    } else {
        auto colon = authority.find(':');
        p->host = lower_text(std::string(authority.substr(0, colon)));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        for (unsigned char c : p->host)
            if (!host_char(c)) return "Bad hostname";
    }
    if (p->host.empty()) return "No host part in the URL";
    std::uint32_t number = 0;
    // Each character is added in before it is checked, but any non-digit or a running value above
    // 65535 returns at once. For example, "70000" fails at its fifth digit.
    for (char c : port) {
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
        if (!is_digit(c) || number > 65535)
            return "Port number was not a decimal number between 0 and 65535";
    }
    const std::string default_port = scheme == "https" ? "443" : "80";
    p->port = port.empty() ? default_port : std::to_string(number);
    p->explicit_port = !port.empty() && p->port != default_port;
    p->target =
        target.empty() || target[0] == '?' ? "/" + std::string(target) : std::string(target);
    return {};
}

// Rebuilds an address from its parts. The port appears only when explicit, and with_password false
// leaves out the password but keeps the user.
std::string compose(const UrlParts& p, bool with_password) {
    std::string s = p.scheme + "://";
    if (p.has_user) {
        s += p.user;
        if (with_password && p.has_password) s += ":" + p.password;
        s += "@";
    }
    s += p.host;
    if (p.explicit_port) s += ":" + p.port;
    return s + p.target;
}

// An address whose scheme is not http or https is shown without its password, as written.
std::string shown_as_written(std::string_view ref, const std::string& scheme) {
    std::string s(ref);
    std::size_t start = scheme.size() + 1;
    if (s.compare(start, 2, "//") != 0) return {};
    start += 2;
    std::size_t end = s.find_first_of("/?", start);
    std::string authority =
        s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto at = authority.rfind('@');
    if (at != std::string::npos) {
        auto colon = authority.find(':');
        if (colon != std::string::npos && colon < at) authority.erase(colon, at - colon);
    }
    return s.substr(0, start) + authority + (end == std::string::npos ? "" : s.substr(end));
}

Expected<Url> unknown_scheme(std::string_view ref, const std::string& scheme) {
    std::string shown = shown_as_written(ref, scheme);
    return Expected<Url>::failure((shown.empty() ? "" : shown + ": ") +
                                  "Unknown Scheme: unknown scheme '" + scheme + "'");
}

// Parses a cleaned absolute reference; `context` precedes a parse failure's reason.
Expected<Url> parse_absolute(const std::string& ref, const std::string& context) {
    // Only http and https get past this check; any other scheme, including none, is refused with
    // its name.
    const std::string scheme = scheme_of(ref);
    if (scheme != "http" && scheme != "https") return unknown_scheme(ref, scheme);
    UrlParts p;
    std::string why = split_absolute(scheme, std::string_view(ref).substr(scheme.size() + 1), &p);
    if (!why.empty()) return Expected<Url>::failure(context + why);
    Url url;
    // text keeps the password for the request itself, while shown leaves it out and is the form
    // used in every failure text.
    url.text = compose(p, true);
    url.shown = compose(p, false);
    url.scheme = p.scheme;
    url.host = p.host;
    url.port = p.port;
    return url;
}

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string in) {
    std::string out;
    // Takes segments off the front of in one at a time. For example, "/a/b/../c" moves "/a" and
    // then "/b" to out, then "/../c" removes "/b" from out, and "/c" gives "/a/c".
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next);
        }
    }
    return out;
}

}  // namespace

// Does not check the scheme itself; it takes for granted an address that parse_url or resolve_url
// has already accepted.
Expected<UrlParts> split_url(const std::string& text) {
    const std::string scheme = scheme_of(text);
    UrlParts p;
    std::string why = split_absolute(scheme, std::string_view(text).substr(scheme.size() + 1), &p);
    if (!why.empty()) return Expected<UrlParts>::failure(why);
    return p;
}

Expected<Url> parse_url(std::string_view text) {
    std::string ref = clean_reference(text);
    if (scheme_of(ref).empty())
        return Expected<Url>::failure("Bad URL: failed to parse URL: relative URL without a base");
    return parse_absolute(ref, "Bad URL: failed to parse URL: ");
}

Expected<Url> resolve_url(const Url& base, std::string_view location) {
    const std::string context = base.shown + ": Bad URL: bad redirect location: ";
    std::string ref = clean_reference(location);
    // An absolute reference ignores the base, and "//host/path" takes only the base's scheme.
    if (!scheme_of(ref).empty()) return parse_absolute(ref, context);
    if (ref.rfind("//", 0) == 0) return parse_absolute(base.scheme + ":" + ref, context);

    auto b = split_url(base.text);
    if (!b) return Expected<Url>::failure(context + b.error());
    UrlParts p = *b;
    // The base path without its query. An empty reference keeps the base target as it is, query
    // included.
    const std::string base_path = p.target.substr(0, p.target.find('?'));
    if (ref.empty()) {
        // The same resource again.
    } else if (ref[0] == '/') {
        auto q = ref.find('?');
        p.target =
            remove_dot_segments(ref.substr(0, q)) + (q == std::string::npos ? "" : ref.substr(q));
    } else if (ref[0] == '?') {
        p.target = base_path + ref;
    } else {
        auto q = ref.find('?');
        // A relative path replaces everything after the base's last "/". Base "/a/b?x" with
        // "c/../d" gives "/a/c/../d", which becomes "/a/d".
        std::string merged = base_path.substr(0, base_path.rfind('/') + 1) + ref.substr(0, q);
        p.target = remove_dot_segments(merged) + (q == std::string::npos ? "" : ref.substr(q));
    }
    if (p.target.empty() || p.target[0] != '/') p.target = "/" + p.target;
    // The result goes through parse_absolute again, so a resolved address is checked and shown
    // like any other.
    return parse_absolute(compose(p, true), context);
}

}  // namespace bolk::net
