/*
 * Text helpers with no shared state. Percent-decoding of paths and queries runs through one
 * scanner. The quoting helpers escape text byte by byte. The three time formats turn a time point
 * into fields with civil(), shifted by the platform's UTC offset except for the HTTP date. go_json
 * post-processes nlohmann's dump, and valid_utf8 repairs byte sequences.
 */
#include "text.h"

#include <cstdio>

#include "platform.h"

namespace standin {

namespace {

// -1 marks a non-hex digit, which the scanner treats as a bad escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' needs two hex digits after it: "%41" gives "A", while "a%2" fails because i + 2 reaches
// the size. Any bad escape returns nullopt, never a partial result.
std::optional<std::string> unescape(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(char(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct CivilTime {
    int year, month, day, hour, minute, second, weekday;
};

// Flooring to days keeps rest within 0 to 86399, also for negative seconds; 90061 gives the day
// after the epoch's first, with rest 3661, which is 01:01:01. c_encoding uses 0 for Sunday,
// matching http_date's table.
CivilTime civil(std::int64_t seconds) {
    using namespace std::chrono;
    auto day_point = floor<days>(sys_seconds{std::chrono::seconds{seconds}});
    year_month_day ymd{day_point};
    std::int64_t rest =
        seconds - duration_cast<std::chrono::seconds>(day_point.time_since_epoch()).count();
    weekday wd{day_point};
    return {int(ymd.year()),     int(unsigned(ymd.month())), int(unsigned(ymd.day())),
            int(rest / 3600),    int(rest / 60 % 60),        int(rest % 60),
            int(wd.c_encoding())};
}

std::string two(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

}  // namespace

// Bytes at or above 0x80 are copied as they are; other control bytes become \x escapes, so byte 1
// gives "\x01".
std::string go_quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out.push_back(char(c));
                }
        }
    }
    out += "\"";
    return out;
}

std::string go_quote_char(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string inner;
    char buf[16];
    switch (c) {
        case '\a':
            inner = "\\a";
            break;
        case '\b':
            inner = "\\b";
            break;
        case '\f':
            inner = "\\f";
            break;
        case '\n':
            inner = "\\n";
            break;
        case '\r':
            inner = "\\r";
            break;
        case '\t':
            inner = "\\t";
            break;
        case '\v':
            inner = "\\v";
            break;
        case '\\':
            inner = "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                inner = buf;
            } else if (c >= 0x80 && c < 0xa0) {
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                inner = buf;
            } else if (c >= 0x80) {
                // The scanner turns the byte into the code point of the same value.
                inner.push_back(char(0xc0 | (c >> 6)));
                inner.push_back(char(0x80 | (c & 0x3f)));
            } else {
                inner.push_back(char(c));
            }
    }
    return "'" + inner + "'";
}

std::optional<std::string> path_unescape(std::string_view text) {
    return unescape(text, false);
}
std::optional<std::string> query_unescape(std::string_view text) {
    return unescape(text, true);
}

// Bytes outside letters, digits and the listed marks become uppercase percent escapes, one per
// byte, so a space gives "%20".
std::string escape_path(std::string_view path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Both sides are lowercased, so an empty needle always matches.
bool contains_ci(std::string_view text, std::string_view needle) {
    return lower_ascii(text).find(lower_ascii(needle)) != std::string::npos;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

// The offset is the platform's for that instant and is added before civil(), so the fields are
// local; 10800 gives off_min 180 and "+0300", and -19800 gives "-0530".
std::string log_timestamp(Clock::time_point when) {
    std::time_t t = Clock::to_time_t(when);
    long offset = sys::utc_offset_seconds(t);
    CivilTime c = civil(std::int64_t(t) + offset);
    long off_min = (offset < 0 ? -offset : offset) / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld %04d-%02d-%02d %02d:%02d:%02d",
                  offset < 0 ? '-' : '+', off_min / 60, off_min % 60, c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    return buf;
}

std::string rfc3339_nano(Clock::time_point when) {
    using namespace std::chrono;
    // Division truncates toward zero, so a negative fraction is moved up: -1 ns becomes secs -1
    // and frac 999999999.
    auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t frac = ns % 1000000000;
    if (frac < 0) {
        frac += 1000000000;
        secs -= 1;
    }
    long offset = sys::utc_offset_seconds(std::time_t(secs));
    CivilTime c = civil(secs + offset);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    std::string out = buf;
    // The fraction is printed with nine digits and its trailing zeros dropped, so 120000000 gives
    // ".12"; a zero fraction is left out.
    if (frac != 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    // A zero offset is written "Z" instead of "+00:00".
    if (offset == 0) return out + "Z";
    long off_min = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', off_min / 60,
                  off_min % 60);
    return out + buf;
}

std::string http_date(Clock::time_point when) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // No offset is added, so the fields are UTC, as the GMT label states.
    CivilTime c = civil(std::int64_t(Clock::to_time_t(when)));
    return std::string(days[c.weekday]) + ", " + two(c.day) + " " + months[c.month - 1] + " " +
           std::to_string(c.year) + " " + two(c.hour) + ":" + two(c.minute) + ":" + two(c.second) +
           " GMT";
}

std::string go_json(const Json& value) {
    // The indent -1 gives compact output, and replace swaps in a replacement for invalid UTF-8
    // instead of throwing; ensure_ascii false keeps non-ASCII raw, so U+2028 and U+2029 are
    // handled below.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else
            out.push_back(c);
    }
    return out;
}

std::uint32_t fnv1a(std::string_view text) {
    // Each byte is XORed in and then multiplied, wrapping modulo 2^32; empty text returns the
    // starting value.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte sets the length (110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4);
        // continuation bytes and 0xf8 or higher give 0, which is invalid.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (ok && len > 1) {
            // 0x7f >> len keeps the lead byte's payload bits (len 2 gives 0x1f). Overlong forms,
            // values above 0x10ffff and surrogates are rejected, so "\xc0\x80" decodes to 0, below
            // 0x80, and fails.
            std::uint32_t cp = c & (0x7f >> len);
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
            static const std::uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min_cp[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        }
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // Only one byte is skipped, so each bad byte gets its own replacement, and a lone
            // "\xc3" at the end gives one.
            out += "\xef\xbf\xbd";
            i += 1;
        }
    }
    return out;
}

}  // namespace standin
