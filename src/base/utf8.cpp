#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bolk {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence that `lead` starts (0 when it starts none) and the range its first
// continuation byte must lie in; the narrower ranges exclude overlongs, surrogates and values
// above U+10FFFF.
struct Lead {
    int need;
    unsigned char lo, hi;
};

Lead classify(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

// Bytes from `i` that form a valid sequence, or 0 for an invalid subpart whose length is then
// stored in `bad` (at least 1).
std::size_t scan(std::string_view s, std::size_t i, std::size_t* bad) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    Lead lead = classify(b);
    std::size_t j = i + 1;
    for (int k = 0; k < lead.need; ++k, ++j) {
        const unsigned char lo = k == 0 ? lead.lo : 0x80, hi = k == 0 ? lead.hi : 0xBF;
        if (j >= s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[j]);
        if (c < lo || c > hi) break;
        if (k + 1 == lead.need) return j + 1 - i;
    }
    *bad = j - i;
    return 0;
}

}  // namespace

bool utf8_valid(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        // Plain ASCII dominates subscription bodies; skip it eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, sizeof w);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= s.size()) break;
        std::size_t n = scan(s, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string bytes) {
    if (utf8_valid(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    std::string_view s = bytes;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        std::size_t n = scan(s, i, &bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return out;
}

}  // namespace bolk
