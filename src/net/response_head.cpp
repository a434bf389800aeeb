#include "net/response_head.h"

#include <unordered_set>

#include "base/utf8.h"
#include "net/chars.h"

namespace bolk::net {
namespace {

std::string_view strip_eol(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// "HTTP/1.0" or "HTTP/1.1", a space, three digits, then nothing or a space and a reason.
bool parse_status_line(std::string_view s, std::uint16_t* status) {
    if (s.size() < 12 || (s.substr(0, 9) != "HTTP/1.1 " && s.substr(0, 9) != "HTTP/1.0 "))
        return false;
    unsigned v = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (v < 100) return false;
    if (s.size() > 12 && s[12] != ' ') return false;
    *status = static_cast<std::uint16_t>(v);
    return true;
}

// Decodes the code point at `i` of valid UTF-8 and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    *len = static_cast<std::size_t>(n);
    return cp;
}

// Unicode White_Space, which is what "white space removed at both ends" means for UTF-8 text.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && is_space(decode_at(s, 0, &len))) s.remove_prefix(len);
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_space(decode_at(s, start, &len))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace

bool accept_header_value(std::string_view raw, std::string* out) {
    if (!utf8_valid(raw)) return false;
    std::string_view v = trim(raw);
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    out->assign(v);
    return true;
}

ResponseHead::Step ResponseHead::feed(std::string_view line) {
    line = strip_eol(line);
    if (!in_head_) {
        if (complete_) return Step::done;  // trailers after a chunked body: not part of the head
        // A new status line: an interim head before it is forgotten.
        started_ = true;
        in_head_ = true;
        lines_ = 0;
        raw_.clear();
        accepted_.clear();
        status_line_.assign(line);
        if (!parse_status_line(line, &status_)) return Step::bad_status;
        return Step::more;
    }
    if (line.empty()) {
        in_head_ = false;
        if (status_ >= 100 && status_ < 200) return Step::more;  // interim: the real head follows
        finish();
        complete_ = true;
        return Step::done;
    }
    if (++lines_ > kMaxHeaderLines) return Step::too_many_headers;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Step::more;
    std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return Step::more;  // never found, as if it had not been sent
    raw_.emplace_back(lower_text(std::string(name)), std::string(line.substr(colon + 1)));
    return Step::more;
}

void ResponseHead::finish() {
    // The first line of each name decides: a later line never stands in for a rejected value.
    std::unordered_set<std::string> seen;
    for (auto& [name, value] : raw_) {
        if (!seen.insert(name).second) continue;
        std::string v;
        if (accept_header_value(value, &v)) accepted_.emplace_back(name, std::move(v));
    }
    raw_.clear();
}

const std::string* ResponseHead::find(std::string_view lower_name) const {
    for (const auto& [name, value] : accepted_)
        if (name == lower_name) return &value;
    return nullptr;
}

}  // namespace bolk::net
