#include <windows.h>
// after windows.h
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "platform/paths.h"
#include "platform/windows/owner_win.h"
#include "platform/windows/win_text.h"

namespace bolk {

Expected<std::filesystem::path> user_data_base() {
    using R = Expected<std::filesystem::path>;
    PWSTR raw = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
    if (FAILED(hr) || !raw) {
        if (raw) ::CoTaskMemFree(raw);
        // Most failures are a system error code wrapped in an HRESULT; show the code itself.
        DWORD code =
            HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
        return R::failure("unknown path: " + os_error_text(code));
    }
    std::filesystem::path base(raw);
    ::CoTaskMemFree(raw);
    return base;
}

namespace {

bool is_folder(const std::filesystem::path& p) {
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// The folders inherit their parent's permissions: under the roaming application data folder
// those already admit only the user (and the system's own accounts), so no access list is set.
Expected<std::filesystem::path> create_private_dirs(const std::filesystem::path& dir) {
    using R = Expected<std::filesystem::path>;
    std::vector<std::filesystem::path> missing;
    std::filesystem::path p = dir;
    while (!p.empty() && ::GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) {
        DWORD err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
        p = p.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!::CreateDirectoryW(it->c_str(), nullptr)) {
            DWORD err = ::GetLastError();
            if (err != ERROR_ALREADY_EXISTS || !is_folder(*it))
                return R::failure(os_error_text(err));
        }
    }
    if (!is_folder(dir)) {
        DWORD attrs = ::GetFileAttributesW(dir.c_str());
        // Something other than a folder is in the way: the system's text for a name that is taken.
        return R::failure(os_error_text(attrs == INVALID_FILE_ATTRIBUTES ? ::GetLastError()
                                                                         : ERROR_ALREADY_EXISTS));
    }
    // The folder itself, not what a symbolic link or junction in its place leads to.
    HANDLE h = ::CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return R::failure(last_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        DWORD err = ::GetLastError();
        ::CloseHandle(h);
        return R::failure(os_error_text(err));
    }
    const bool owned = owned_by_user_or_system(h);
    ::CloseHandle(h);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return R::failure("Папка " + narrow(dir.wstring()) +
                          " отклонена: это символическая ссылка.");
    }
    if (!owned) {
        return R::failure("Папка " + narrow(dir.wstring()) +
                          " отклонена: она принадлежит другому пользователю.");
    }
    return dir;
}

}  // namespace bolk
