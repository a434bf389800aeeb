#pragma once

#include <filesystem>
#include <string>

#include "base/expected.h"

namespace bolk {

inline constexpr int TAIL_LINES = 12;

// The proxy-mode work folder (the per-user data folder of the program), created on demand.
Expected<std::filesystem::path> data_dir();
// The TUN-mode work folder, "tun" inside the proxy-mode one, created on demand with it.
Expected<std::filesystem::path> tun_dir();

// The last TAIL_LINES lines of a text file joined with "\n"; "" when the file is missing,
// unreadable or not valid UTF-8.
std::string tail_lines(const std::filesystem::path& file);

}  // namespace bolk
