#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace bolk {

// The program speaks UTF-8 everywhere; the system's wide-character calls get UTF-16.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The operating system's text for an error code, as the page shows it: the system's message
// (UTF-8, without its line break) followed by " (os error N)".
std::string os_error_text(DWORD code);

// The same for the calling thread's last error.
inline std::string last_error_text() {
    return os_error_text(::GetLastError());
}

}  // namespace bolk
