#pragma once

// Windows-only helpers of the tests: the registry values the core and the clean-up touch, and
// running the test programs.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace bolk::test {

inline constexpr const wchar_t* kInternetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Points the user's roaming application data folder (what the known-folder lookup answers)
// at `dir`; the Sandbox restores it.
void set_app_data(const std::filesystem::path& dir);

// "ProxyServer" and "ProxyEnable" of the user's Internet Settings; nullopt when absent.
std::optional<std::string> proxy_server();
void set_proxy_server(const std::string& value);
std::optional<DWORD> proxy_enable();
void set_proxy_enable(DWORD value);

// The system's message for `code`, followed by " (os error N)".
std::string system_text(DWORD code);

// The folder of the running test program (where bolk-invoke.exe and sing-box.exe are).
std::filesystem::path test_bin();

// Runs `program` with `input` on its standard input; returns its standard output.
std::string run_with_input(const std::filesystem::path& program, const std::string& input,
                           int* exit_code);

}  // namespace bolk::test
