#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/expected.h"

namespace bolk::shell::tray {

// One image of a StatusNotifierItem icon: ARGB32 pixels, each stored as the bytes A, R, G, B
// (network byte order), row after row without padding.
struct IconPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// Decodes the PNG bytes `png` into the images a tray host chooses from: the picture at its own
// size and scaled-down copies at the usual panel sizes below it, largest first. Fails with the
// decoder's text when `png` is not a readable image.
Expected<std::vector<IconPixmap>> icon_pixmaps_from_png(const std::string& png);

}  // namespace bolk::shell::tray
