#include <windows.h>

#include <string>

#include "platform/config_file.h"
#include "platform/random.h"
#include "platform/windows/owner_win.h"
#include "platform/windows/win_text.h"

namespace bolk {

namespace {

std::string refused_file(const std::filesystem::path& file, const char* why) {
    return "Файл " + narrow(file.wstring()) + " отклонён: " + why;
}

constexpr const char* FOREIGN = "он принадлежит другому пользователю.";

}  // namespace

// Files inherit the work folder's permissions, which under the roaming application data folder
// admit only the user and the system's own accounts.
Expected<NativeFile> open_private_file(const std::filesystem::path& file) {
    using R = Expected<NativeFile>;
    // Opened as found: a symbolic link or junction is opened itself, not followed, and refused.
    // Not emptied on opening, so a file that turns out to be someone else's stays as it was.
    HANDLE h =
        ::CreateFileW(file.c_str(), GENERIC_WRITE | READ_CONTROL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return R::failure(last_error_text());
    auto refuse = [h](std::string text) {
        ::CloseHandle(h);
        return R::failure(std::move(text));
    };
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return refuse(last_error_text());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return refuse(refused_file(file, "это символическая ссылка."));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h) != FILE_TYPE_DISK) {
        return refuse(refused_file(file, "это не обычный файл."));
    }
    if (!owned_by_user_or_system(h)) return refuse(refused_file(file, FOREIGN));
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
        return refuse(last_error_text());
    }
    return static_cast<NativeFile>(h);
}

Expected<bool> write_private_file(const std::filesystem::path& file, const std::string& text) {
    using R = Expected<bool>;
    // What has the name now is replaced by the move below, never opened for writing, so a link
    // there is replaced rather than followed; a file of another user is left alone.
    HANDLE old = ::CreateFileW(
        file.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (old != INVALID_HANDLE_VALUE) {
        const bool owned = owned_by_user_or_system(old);
        ::CloseHandle(old);
        if (!owned) return R::failure(refused_file(file, FOREIGN));
    }
    // A new file of a name nobody else can have guessed, in the same folder so that the move is
    // a rename on one volume: a reader sees the old text or the new, whole.
    unsigned char raw[8];
    if (!random_bytes(raw, sizeof raw)) return R::failure(os_error_text(ERROR_GEN_FAILURE));
    std::wstring tmp = file.wstring() + L".";
    for (unsigned char b : raw) {
        tmp += L"0123456789abcdef"[b >> 4];
        tmp += L"0123456789abcdef"[b & 15];
    }
    tmp += L".tmp";
    HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return R::failure(last_error_text());
    DWORD err = ERROR_SUCCESS;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0 && err == ERROR_SUCCESS) {
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(h, p, chunk, &written, nullptr)) err = ::GetLastError();
        p += written;
        left -= written;
    }
    if (!::CloseHandle(h) && err == ERROR_SUCCESS) err = ::GetLastError();
    if (err == ERROR_SUCCESS &&
        !::MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        err = ::GetLastError();
    }
    if (err != ERROR_SUCCESS) {
        ::DeleteFileW(tmp.c_str());
        return R::failure(os_error_text(err));
    }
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
