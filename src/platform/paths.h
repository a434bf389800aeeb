#pragma once

#include <filesystem>

#include "base/expected.h"

namespace bolk {

// The per-user folder for application data that follows the user (roaming application data on
// Windows, $XDG_DATA_HOME or ~/.local/share on Linux), not yet joined with the identifier.
Expected<std::filesystem::path> user_data_base();

// Creates `dir` and every missing parent; folders this creates are private to the user.
// Fails with the system's text.
Expected<std::filesystem::path> create_private_dirs(const std::filesystem::path& dir);

}  // namespace bolk
