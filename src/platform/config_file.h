#pragma once

#include <filesystem>
#include <string>

#include "base/expected.h"

namespace bolk {

// Creates or empties `file`, readable and writable by the user only, and writes `text` into it.
// Fails with the system's text.
Expected<bool> write_private_file(const std::filesystem::path& file, const std::string& text);

// Reads the whole file while others may go on writing, renaming or deleting it (a running core
// writes its log as the user reads it). False when it cannot be opened or read.
bool read_shared_file(const std::filesystem::path& file, std::string* text);

}  // namespace bolk
