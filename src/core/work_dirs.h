#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/expected.h"

namespace bolk {

inline constexpr int TAIL_LINES = 12;
// The most of a log that is ever read: twelve lines of the core are a few hundred bytes, and a
// log of any size (or one flooded while it is read) then costs the same.
inline constexpr std::size_t TAIL_BYTES = 64 * 1024;

// The proxy-mode work folder (the per-user data folder of the program), created on demand.
Expected<std::filesystem::path> data_dir();
// The TUN-mode work folder, "tun" inside the proxy-mode one, created on demand with it.
Expected<std::filesystem::path> tun_dir();

// The last TAIL_LINES lines of a log, joined with "\n", read from at most its last TAIL_BYTES,
// without colour codes and with invalid UTF-8 replaced; "" when the file is missing. Fails for
// a path that is not a regular file of this user (see read_log_end).
Expected<std::string> tail_lines(const std::filesystem::path& file);

}  // namespace bolk
