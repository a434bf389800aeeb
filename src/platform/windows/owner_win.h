#pragma once

#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <vector>

namespace bolk {

// True when the file or folder behind `h` (opened with READ_CONTROL) belongs to the user running
// the program, or to the administrators or the system account: an elevated run of the program
// (TUN mode needs one) leaves its files owned by the administrators, and files that only
// privileged accounts can own are no plant of another user. Where the file system keeps no owner
// (FAT), there is nothing to check.
inline bool owned_by_user_or_system(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    bool ok = owner == nullptr || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
              ::IsWellKnownSid(owner, WinLocalSystemSid);
    HANDLE token = nullptr;
    if (!ok && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buf(size);
        if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
            ok = ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid) != FALSE;
        }
        ::CloseHandle(token);
    }
    ::LocalFree(sd);
    return ok;
}

}  // namespace bolk
