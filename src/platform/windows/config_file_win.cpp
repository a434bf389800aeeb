#include <windows.h>

#include "platform/config_file.h"
#include "platform/windows/win_text.h"

namespace bolk {

// The file inherits the work folder's permissions, which under the roaming application data
// folder admit only the user and the system's own accounts.
Expected<bool> write_private_file(const std::filesystem::path& file, const std::string& text) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Expected<bool>::failure(last_error_text());
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(h, p, chunk, &written, nullptr)) {
            DWORD err = ::GetLastError();
            ::CloseHandle(h);
            return Expected<bool>::failure(os_error_text(err));
        }
        p += written;
        left -= written;
    }
    if (!::CloseHandle(h)) return Expected<bool>::failure(last_error_text());
    return true;
}

bool read_shared_file(const std::filesystem::path& file, std::string* text) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    text->clear();
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            ::CloseHandle(h);
            return false;
        }
        if (got == 0) break;
        text->append(buf, got);
    }
    ::CloseHandle(h);
    return true;
}

}  // namespace bolk
