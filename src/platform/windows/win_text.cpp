/*
 * Converts between the program's UTF-8 and the system's UTF-16, and turns system error codes into
 * UTF-8 messages; each conversion calls the system twice, once to measure and once to write.
 */
#include "platform/windows/win_text.h"

namespace bolk {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // Called without a buffer, this returns the needed count of UTF-16 units; a failed conversion
    // gives 0 and so an empty result.
    int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                  0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

std::string os_error_text(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD len = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text;
    if (len > 0 && buf) text.assign(buf, len);
    if (buf) ::LocalFree(buf);
    // System messages end in a line break; stripping trailing CR, LF and spaces keeps the appended
    // code on the same line.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    // A code the system has no text for still yields "Unknown error (os error N)".
    std::string out = text.empty() ? "Unknown error" : narrow(text);
    return out + " (os error " + std::to_string(code) + ")";
}

}  // namespace bolk
