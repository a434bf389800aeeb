#pragma once

#include <string>
#include <string_view>

namespace bolk {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool utf8_valid(std::string_view bytes);

// Turns bytes into UTF-8 text the way browsers decode: each maximal invalid subpart (the longest
// prefix of a well-formed sequence, or one byte that starts none) becomes one U+FFFD. Valid input
// is returned as is, without a copy.
std::string utf8_lossy(std::string bytes);

}  // namespace bolk
