#include "core/work_dirs.h"

#include <vector>

#include "base/identity.h"
#include "platform/config_file.h"
#include "platform/paths.h"

namespace bolk {
namespace {

bool valid_utf8(const std::string& s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (cc < l || cc > h) return false;
        }
        i += len;
    }
    return true;
}

// The core colours its log even into a file; the user should read plain text.
std::string strip_ansi(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
                   static_cast<unsigned char>(s[j]) <= 0x3F) {
                ++j;
            }
            if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x40 &&
                static_cast<unsigned char>(s[j]) <= 0x7E) {
                i = j;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace

Expected<std::filesystem::path> data_dir() {
    auto base = user_data_base();
    if (!base) return base;
    return create_private_dirs(*base / APP_IDENTIFIER);
}

Expected<std::filesystem::path> tun_dir() {
    auto dir = data_dir();
    if (!dir) return dir;
    return create_private_dirs(*dir / "tun");
}

std::string tail_lines(const std::filesystem::path& file) {
    std::string text;
    if (!read_shared_file(file, &text) || !valid_utf8(text)) return "";
    text = strip_ansi(text);

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    std::size_t first = lines.size() > TAIL_LINES ? lines.size() - TAIL_LINES : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace bolk
