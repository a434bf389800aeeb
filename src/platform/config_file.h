#pragma once

#include <filesystem>
#include <string>

#include "core/expected.h"

namespace bolk {

// Creates or empties `file`, readable and writable by the user only, and writes `text` into it.
// Fails with the system's text.
Expected<bool> write_private_file(const std::filesystem::path& file, const std::string& text);

}  // namespace bolk
