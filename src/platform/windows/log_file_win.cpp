/*
 * Reads the tail of a log file on Windows. Attributes are checked by path, the opened handle is
 * checked again for a disk file, and reading starts max_bytes before the end.
 */
#include <windows.h>

#include "platform/log_file.h"
#include "platform/windows/win_text.h"

namespace bolk {

// The log lives in the user's own profile folder, whose permissions admit only the user and the
// system's accounts, so the owner is not compared here; links and devices are still refused.
Expected<std::string> read_log_end(const std::filesystem::path& file, std::size_t max_bytes) {
    using R = Expected<std::string>;
    DWORD attrs = ::GetFileAttributesW(file.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD e = ::GetLastError();
        // A missing file or folder means there is no log yet, so the empty text is a result, not a
        // failure.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::string();
        return R::failure(os_error_text(e));
    }
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
        return R::failure(log_not_regular_text(file));
    }
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link that appeared after the attribute check as itself.
    // Full sharing lets the core keep writing.
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::string();
        return R::failure(os_error_text(e));
    }
    LARGE_INTEGER size{};
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &size)) {
        ::CloseHandle(h);
        return R::failure(log_not_regular_text(file));
    }
    // Example: a 5000-byte file with max_bytes 1000 gives from 4000 and a 1000-byte buffer, while
    // a smaller file is read from 0.
    const long long from =
        size.QuadPart > static_cast<long long>(max_bytes) ? size.QuadPart - max_bytes : 0;
    LARGE_INTEGER at{};
    at.QuadPart = from;
    std::string text(static_cast<std::size_t>(size.QuadPart - from), '\0');
    std::size_t got = 0;
    if (::SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
        while (got < text.size()) {
            DWORD n = 0;
            if (!::ReadFile(h, text.data() + got, static_cast<DWORD>(text.size() - got), &n,
                            nullptr)) {
                DWORD e = ::GetLastError();
                ::CloseHandle(h);
                return R::failure(os_error_text(e));
            }
            if (n == 0) break;  // emptied by a rotation meanwhile
            got += n;
        }
    }
    // Cuts the text to what was read, which is empty when the seek failed.
    text.resize(got);
    ::CloseHandle(h);
    return text;
}

}  // namespace bolk
