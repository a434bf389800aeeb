#pragma once

#include <filesystem>
#include <string>

#include "base/expected.h"

namespace bolk {

// A file handle of the platform: a descriptor on POSIX systems, a HANDLE on Windows.
#ifdef _WIN32
using NativeFile = void*;
#else
using NativeFile = int;
#endif

// Opens `file` in one of the program's private folders for writing, creating it or emptying it,
// readable and writable by the user only. A symbolic link (or other reparse point) in its place,
// something other than a plain file, and a file owned by another user are refused with a text
// naming the file, and left as they are. The handle is not inherited by child processes; the
// caller closes it (close or CloseHandle). On Windows it allows every kind of sharing, so a log
// written through it can be read and deleted meanwhile.
Expected<NativeFile> open_private_file(const std::filesystem::path& file);

// Replaces the content of `file` with `text`: written to a new private file in the same folder,
// then renamed into place, so neither a symbolic link there nor a reader midway sees anything
// else. A file of that name owned by another user is refused with a text naming it.
// Other failures carry the system's text.
Expected<bool> write_private_file(const std::filesystem::path& file, const std::string& text);

// Reads the whole file while others may go on writing, renaming or deleting it (a running core
// writes its log as the user reads it). False when it cannot be opened or read.
bool read_shared_file(const std::filesystem::path& file, std::string* text);

}  // namespace bolk
