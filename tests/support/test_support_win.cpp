// The Windows parts of the test support (test_support.cpp has the shared ones).
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <random>
#include <sstream>
#include <stdexcept>

#include "test_support.h"
#include "test_support_win.h"

// Sets the Win32 environment, which a started process inherits, and the C runtime's copy, which
// getenv reads; overwrite is ignored and the _putenv result is returned.
int setenv(const char* name, const char* value, int) {
    SetEnvironmentVariableA(name, value);
    return _putenv((std::string(name) + "=" + value).c_str());
}

// A null value removes the Win32 variable, and NAME= with nothing after it removes the runtime
// one.
int unsetenv(const char* name) {
    SetEnvironmentVariableA(name, nullptr);
    return _putenv((std::string(name) + "=").c_str());
}

namespace bolk::test {
namespace {

constexpr const wchar_t* kShellFolders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Two passes: the first call with no buffer returns the needed length, the second fills it; empty
// input returns before the API sees a zero length.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

// The first call returns the size in bytes, terminator included; RRF_NOEXPAND keeps %VAR%
// references unexpanded, which lets the Sandbox write AppData back exactly as it was. The second
// call may report fewer bytes, so the string is cut to that size and trailing nulls are stripped.
// Any failure gives nullopt.
std::optional<std::wstring> read_string(HKEY root, const wchar_t* key, const wchar_t* name) {
    DWORD size = 0;
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                     nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                     value.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return value;
}

// The size counts the terminating null; the return code is ignored, so a failed write is silent.
void write_string(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value,
                  DWORD type = REG_SZ) {
    RegSetKeyValueW(root, key, name, type, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// The roaming application data folder as the user's profile names it, unexpanded.
std::wstring saved_app_data;

}  // namespace

// Order matters: the user's AppData is saved before set_app_data overwrites it, then ProxyServer
// is deleted and ProxyEnable set to 0 so system_proxy_on reads false. The root name takes a number
// from random_device instead of a mkdtemp template.
Sandbox::Sandbox() {
    wchar_t tmp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, tmp);
    std::random_device rd;
    root = fs::path(tmp) / ("bolk-test-" + std::to_string(rd()));
    fs::create_directories(root);
    data = root / "data";
    config = root / "config";
    fs::create_directories(config);
    // A user's roaming folder always exists; the known-folder lookup fails for one that does not.
    fs::create_directories(data);
    for (const char* v : {"BOLK_STANDIN_EXIT_AFTER_MS", "BOLK_STANDIN_FAIL",
                          "BOLK_STANDIN_IGNORE_TERM", "BOLK_STANDIN_SLOW_MS", "BOLK_STANDIN_TUN",
                          "BOLK_STANDIN_RECORD", "BOLK_STANDIN_STDOUT"}) {
        unsetenv(v);
    }
    // Saved only while empty, so a second Sandbox in the same process keeps the user's value
    // rather than the previous sandbox's path.
    if (saved_app_data.empty()) {
        saved_app_data = read_string(HKEY_CURRENT_USER, kShellFolders, L"AppData")
                             .value_or(L"%USERPROFILE%\\AppData\\Roaming");
    }
    set_app_data(data);
    HKEY key;
    // Opens the Internet Settings key, creating it if absent.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"ProxyServer");
        DWORD zero = 0;
        RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero),
                       sizeof zero);
        RegCloseKey(key);
    }
}

// Writes AppData back as REG_EXPAND_SZ so a %USERPROFILE% form stays expandable; the proxy values
// are not restored.
Sandbox::~Sandbox() {
    write_string(HKEY_CURRENT_USER, kShellFolders, L"AppData", saved_app_data, REG_EXPAND_SZ);
    std::error_code ec;
    fs::remove_all(root, ec);
}

void set_app_data(const fs::path& dir) {
    write_string(HKEY_CURRENT_USER, kShellFolders, L"AppData", dir.wstring(), REG_EXPAND_SZ);
}

std::optional<std::string> proxy_server() {
    auto v = read_string(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer");
    if (!v) return std::nullopt;
    return utf8(*v);
}

void set_proxy_server(const std::string& value) {
    write_string(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", wide(value));
}

// Only a REG_DWORD is accepted; a value of another type reads as nullopt.
std::optional<DWORD> proxy_enable() {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", RRF_RT_REG_DWORD,
                     nullptr, &value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

void set_proxy_enable(DWORD value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", REG_DWORD, &value,
                    sizeof value);
}

// A missing value counts as off, and only exactly 1 counts as on.
bool system_proxy_on() {
    return proxy_enable().value_or(0) == 1;
}

void set_core_proxy(int port, const std::string& host) {
    set_proxy_server("http://" + host + ":" + std::to_string(port));
    set_proxy_enable(1);
}

// FormatMessageW allocates the buffer itself, which is freed with LocalFree; on failure n is 0 and
// the text stays empty. Trailing CR, LF and spaces are cut, so the result reads as the message
// followed by (os error N).
std::string system_text(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text(buf ? buf : L"", n);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    return utf8(text) + " (os error " + std::to_string(code) + ")";
}

std::string name_taken_text() {
    return system_text(ERROR_ALREADY_EXISTS);
}

// Walks a process snapshot and counts entries whose parent is this process, whose executable file
// name contains needle, and which are still running, so exited ones are not counted; returns -1
// when the snapshot cannot be taken.
int count_children_named(const std::string& needle) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    const DWORD me = GetCurrentProcessId();
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
        if (e.th32ParentProcessID == me && utf8(e.szExeFile).find(needle) != std::string::npos &&
            pid_alive(static_cast<long>(e.th32ProcessID))) {
            ++count;
        }
    }
    CloseHandle(snap);
    return count;
}

// A zero-timeout wait returns WAIT_TIMEOUT only while the process runs; a process that cannot be
// opened counts as dead.
bool pid_alive(long pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
    if (!h) return false;
    bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

// Does nothing if the process cannot be opened; after terminating it with code 1, waits at most
// five seconds.
void kill_and_reap(long pid) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return;
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
}

// A null module handle names the running executable; its folder is returned.
fs::path test_bin() {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    return fs::path(std::wstring(buf, n)).parent_path();
}

// The input file is named by process id and tick count. The handles are created inheritable so the
// child can use them as its standard input and output, while standard error is shared with the
// test.
std::string run_with_input(const fs::path& program, const std::string& input, int* exit_code) {
    fs::path in_file =
        fs::temp_directory_path() / ("bolk-invoke-in-" + std::to_string(GetCurrentProcessId()) +
                                     "-" + std::to_string(GetTickCount64()));
    write_file(in_file, input);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in = CreateFileW(in_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE rd, wr;
    CreatePipe(&rd, &wr, &sa, 0);
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = wr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::wstring cmdline = L"\"" + program.wstring() + L"\"";
    BOOL ok = CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    // Closing this process's write end leaves the child as the only writer, so ReadFile fails or
    // returns 0 once it exits instead of blocking.
    CloseHandle(wr);
    CloseHandle(in);
    std::string out;
    if (ok) {
        char buf[4096];
        DWORD got;
        while (ReadFile(rd, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
        // Waits only after the pipe drains, so the exit code read next is final.
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        if (exit_code) *exit_code = static_cast<int>(code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    } else if (exit_code) {
        *exit_code = -1;
    }
    CloseHandle(rd);
    std::error_code ec;
    fs::remove(in_file, ec);
    return out;
}

// Lines may end in CR LF, so the CR is stripped, and empty lines are skipped before parsing.
std::vector<Json> run_invoke(const std::string& input, int* exit_code, const fs::path& program) {
    const fs::path exe = program.empty() ? test_bin() / exe_name("bolk-invoke") : program;
    std::istringstream ss(run_with_input(exe, input, exit_code));
    std::vector<Json> lines;
    for (std::string l; std::getline(ss, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) lines.push_back(Json::parse(l));
    }
    return lines;
}

// Windows programs carry the .exe extension.
std::string exe_name(const std::string& base) {
    return base + ".exe";
}

}  // namespace bolk::test
