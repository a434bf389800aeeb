#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/expected.h"

namespace bolk {

// At most the last `max_bytes` of a log file, read while others may go on writing, renaming or
// deleting it. "" when the file does not exist. Refuses, with a text for the user, a path that
// is a symbolic link or not a regular file (a FIFO there must not block the caller) and, where
// files have owners, a file that belongs to another user.
Expected<std::string> read_log_end(const std::filesystem::path& file, std::size_t max_bytes);

// The user's texts for the refusals above.
inline std::string log_not_regular_text(const std::filesystem::path& file) {
    return "Журнал ядра не является обычным файлом: " + file.string();
}
inline std::string log_foreign_text(const std::filesystem::path& file) {
    return "Журнал ядра принадлежит другому пользователю: " + file.string();
}

}  // namespace bolk
