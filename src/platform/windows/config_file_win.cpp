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

}  // namespace bolk
