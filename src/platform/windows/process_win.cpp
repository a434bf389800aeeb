#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log_file.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/windows/win_text.h"

namespace bolk {
namespace {

using Clock = std::chrono::steady_clock;

// No console window flashes up for the core or the helper tools.
constexpr DWORD kCreationFlags =
    CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_) ::CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

DWORD clamp_ms(std::chrono::milliseconds d) {
    if (d.count() <= 0) return 0;
    return static_cast<DWORD>(std::min<long long>(d.count(), INFINITE - 1));
}

class WinChild final : public ChildProcess {
  public:
    WinChild(HANDLE process, HANDLE thread) : process_(process), thread_(thread) {}

    bool try_wait() override {
        if (!ended_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) ended_ = true;
        return ended_;
    }

    // There is no gentle stop for a process without a window: request_stop keeps the default
    // (false) and the core is terminated.
    void kill() override {
        if (!ended_) ::TerminateProcess(process_.get(), 1);
    }

    bool wait_for(std::chrono::milliseconds limit) override {
        if (!ended_ && ::WaitForSingleObject(process_.get(), clamp_ms(limit)) == WAIT_OBJECT_0) {
            ended_ = true;
            DWORD code;
            ::GetExitCodeProcess(process_.get(), &code);  // read and not used, as on every platform
        }
        return ended_;
    }

    long pid() const override { return static_cast<long>(::GetProcessId(process_.get())); }

    std::optional<int> exit_code() const override {
        DWORD code;
        if (!ended_ || !::GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
        return static_cast<int>(code);
    }

  private:
    Handle process_, thread_;
    bool ended_ = false;
};

// One argument the way the C runtime's command-line parser splits it back: quotes around
// anything with blanks or quotes, backslashes doubled only where they precede a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line(const std::wstring& argv0, const std::vector<std::string>& args) {
    std::wstring line;
    append_quoted(line, argv0);
    for (const auto& a : args) {
        line += L' ';
        append_quoted(line, widen(a));
    }
    return line;
}

// A bare program name is looked up along PATH only, never in the current folder or the
// program's own folder first, where anybody who can drop a file could stand in for the tool.
Expected<std::wstring> resolve_program(const std::wstring& name) {
    using R = Expected<std::wstring>;
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
    DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return R::failure(os_error_text(ERROR_FILE_NOT_FOUND));
    std::wstring path(n, L'\0');
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        DWORD got = ::SearchPathW(path.c_str(), name.c_str(), L".exe",
                                  static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (got == 0) return R::failure(last_error_text());
        if (got < found.size()) {
            found.resize(got);
            return found;
        }
        found.resize(got);
    }
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

Handle open_null(DWORD access) {
    SECURITY_ATTRIBUTES sa = inheritable();
    return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// An inheritable copy of one of the program's own standard handles; empty when it has none.
Handle inheritable_copy(DWORD which) {
    HANDLE own = ::GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return Handle();
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return Handle();
    }
    return Handle(dup);
}

// Starts `app` with the given standard handles (inheritable, or null). Only those handles reach
// the child: the attribute list names them, so other inheritable handles of the program (for
// example the log of a core started at the same moment) stay out.
Expected<PROCESS_INFORMATION> start(const std::wstring& app, std::wstring cmdline, HANDLE in,
                                    HANDLE out, HANDLE err, bool suspended = false) {
    using R = Expected<PROCESS_INFORMATION>;
    std::vector<HANDLE> inherit;
    for (HANDLE h : {in, out, err}) {
        if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end())
            inherit.push_back(h);
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;

    std::unique_ptr<char[]> attr_buf;
    if (!inherit.empty()) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attr_buf = std::make_unique<char[]>(size);
        si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.get());
        if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
            return R::failure(last_error_text());
        }
        if (!::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         inherit.data(), inherit.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            DWORD e = ::GetLastError();
            ::DeleteProcThreadAttributeList(si.lpAttributeList);
            return R::failure(os_error_text(e));
        }
    }

    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr,
                               inherit.empty() ? FALSE : TRUE,
                               kCreationFlags | (suspended ? CREATE_SUSPENDED : 0), nullptr,
                               nullptr, &si.StartupInfo, &pi);
    DWORD e = ::GetLastError();
    if (si.lpAttributeList) ::DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!ok) return R::failure(os_error_text(e));
    return pi;
}

Expected<PROCESS_INFORMATION> start_tool(const std::string& program,
                                         const std::vector<std::string>& args, HANDLE in,
                                         HANDLE out, HANDLE err) {
    const std::wstring name = widen(program);
    auto app = resolve_program(name);
    if (!app) return Expected<PROCESS_INFORMATION>::failure(app.error());
    return start(*app, command_line(name, args), in, out, err);
}

// Waits for a helper tool; one that outlives `limit` is terminated, so that the state lock held
// around the clean-up is never held for ever.
bool wait_or_terminate(HANDLE process, std::chrono::milliseconds limit) {
    if (::WaitForSingleObject(process, clamp_ms(limit)) == WAIT_OBJECT_0) return true;
    ::TerminateProcess(process, 1);
    return false;
}

// The job object every core runs in; made on first use, never closed. Null when the system
// refuses one (the core then runs without it, and the record of the run covers a crash).
HANDLE core_job() {
    static HANDLE job = [] {
        HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
        if (!j) return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
            ::CloseHandle(j);
            return HANDLE(nullptr);
        }
        return j;
    }();
    return job;
}

Expected<ProcessRecord> record_of(HANDLE process) {
    using R = Expected<ProcessRecord>;
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return R::failure(last_error_text());
    }
    std::wstring path(32768, L'\0');
    DWORD n = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(process, 0, path.data(), &n))
        return R::failure(last_error_text());
    path.resize(n);
    ProcessRecord rec;
    rec.start_time = std::to_string((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) |
                                    created.dwLowDateTime);
    rec.path = narrow(path);
    return rec;
}

// Moves the log's content to the older file and empties the log (see LogCap).
void rotate_if_over(HANDLE log, const LogCap& cap) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(log, &size) ||
        static_cast<std::uint64_t>(size.QuadPart) <= cap.cap_bytes) {
        return;
    }
    Handle older(::CreateFileW(cap.older.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER zero{};
    if (older && ::SetFilePointerEx(log, zero, nullptr, FILE_BEGIN)) {
        char buf[65536];
        for (;;) {
            DWORD got = 0, put = 0;
            if (!::ReadFile(log, buf, sizeof buf, &got, nullptr) || got == 0) break;
            if (!::WriteFile(older.get(), buf, got, &put, nullptr)) break;
        }
    }
    ::SetFilePointerEx(log, zero, nullptr, FILE_BEGIN);
    ::SetEndOfFile(log);
}

}  // namespace

Expected<std::unique_ptr<ChildProcess>> spawn_core(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& log,
                                                   const LogCap& cap,
                                                   std::function<void()> on_exit) {
    using R = Expected<std::unique_ptr<ChildProcess>>;
    DWORD attrs = ::GetFileAttributesW(log.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
        return R::failure(log_not_regular_text(log));
    }
    // Our own handle empties the log now and at each rotation; every kind of sharing, so that the
    // log can be read (and the next start can empty it) while the core writes.
    Handle own(::CreateFileW(log.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
    if (!own) return R::failure(last_error_text());
    if (::GetFileType(own.get()) != FILE_TYPE_DISK) return R::failure(log_not_regular_text(log));
    if (!::SetEndOfFile(own.get())) return R::failure(last_error_text());
    // The core's handles may only append: after a rotation its next line lands at the new start.
    SECURITY_ATTRIBUTES sa = inheritable();
    Handle out(::CreateFileW(log.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
    if (!out) return R::failure(last_error_text());
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), out.get(), ::GetCurrentProcess(), &dup, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return R::failure(last_error_text());
    }
    Handle err(dup);
    Handle in = open_null(GENERIC_READ);
    if (!in) return R::failure(last_error_text());

    const std::wstring app = program.wstring();
    auto pi = start(app, command_line(app, args), in.get(), out.get(), err.get(), true);
    if (!pi) return R::failure(pi.error());
    Handle process(pi->hProcess), thread(pi->hThread);
    // The job is made once and its handle never closed: when the program ends in any way the
    // system closes it, and the job takes the core with it.
    if (HANDLE job = core_job()) ::AssignProcessToJobObject(job, process.get());
    ::ResumeThread(thread.get());

    HANDLE watch = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), process.get(), ::GetCurrentProcess(), &watch,
                           SYNCHRONIZE, FALSE, 0)) {
        ::TerminateProcess(process.get(), 1);
        return R::failure(last_error_text());
    }
    auto handles = std::make_shared<std::pair<Handle, Handle>>(Handle(watch), std::move(own));
    auto watching = start_detached_thread(
        [handles, cap, on_exit = std::move(on_exit)] {
            for (;;) {
                // A look at the log's size every 250 ms keeps it near its cap.
                DWORD r = ::WaitForSingleObject(handles->first.get(), 250);
                rotate_if_over(handles->second.get(), cap);
                if (r != WAIT_TIMEOUT) break;
            }
            handles->first.reset();
            handles->second.reset();
            on_exit();
        },
        256 * 1024);
    if (!watching) {
        ::TerminateProcess(process.get(), 1);
        return R::failure(watching.error());
    }
    return R(std::make_unique<WinChild>(process.release(), thread.release()));
}

Expected<ProcessRecord> running_process(long pid) {
    using R = Expected<ProcessRecord>;
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                           static_cast<DWORD>(pid)));
    if (!h) return R::failure(last_error_text());
    if (::WaitForSingleObject(h.get(), 0) != WAIT_TIMEOUT) return R::failure("not running");
    auto rec = record_of(h.get());
    if (!rec) return rec;
    rec->pid = pid;
    return rec;
}

bool stop_recorded_process(const ProcessRecord& record, std::chrono::milliseconds grace) {
    if (record.pid <= 0) return false;
    // The open handle pins the run: once it checks out, the kill cannot reach a newer process
    // that reused the id.
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE,
                           FALSE, static_cast<DWORD>(record.pid)));
    if (!h || ::WaitForSingleObject(h.get(), 0) != WAIT_TIMEOUT) return false;
    auto now = record_of(h.get());
    if (!now || now->start_time != record.start_time || now->path != record.path) return false;
    // There is no gentle stop for a process without a window.
    ::TerminateProcess(h.get(), 1);
    ::WaitForSingleObject(h.get(), clamp_ms(grace));
    return true;
}

Expected<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
    using R = Expected<std::string>;
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE rd = nullptr, wr = nullptr;
    if (!::CreatePipe(&rd, &wr, &sa, 0)) return R::failure(last_error_text());
    Handle read_end(rd), write_end(wr);
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null = open_null(GENERIC_READ | GENERIC_WRITE);

    auto pi = start_tool(program, args, null.get(), write_end.get(), null.get());
    write_end.reset();  // the child's copy is the only writer left: its end is our end of file
    if (!pi) return R::failure(pi.error());
    Handle process(pi->hProcess), thread(pi->hThread);

    const auto deadline = Clock::now() + limit;
    std::string out;
    char buf[4096];
    auto pause = std::chrono::milliseconds(1);
    // Polls the pipe rather than blocking in a read, so that the limit holds even when some
    // other process keeps the pipe's write end open.
    for (;;) {
        DWORD avail = 0;
        if (!::PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &avail, nullptr)) break;
        if (avail > 0) {
            DWORD got = 0;
            if (!::ReadFile(read_end.get(), buf, std::min<DWORD>(avail, sizeof buf), &got,
                            nullptr) ||
                got == 0) {
                break;
            }
            out.append(buf, got);
            continue;
        }
        if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
            // Whatever it wrote before it ended is in the pipe by now.
            if (::PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &avail, nullptr) &&
                avail > 0) {
                continue;
            }
            break;
        }
        if (Clock::now() >= deadline) break;
        ::Sleep(static_cast<DWORD>(pause.count()));
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!wait_or_terminate(process.get(), left)) {
        return R::failure("timed out waiting for " + program);
    }
    return out;
}

void run_quiet(const std::string& program, const std::vector<std::string>& args,
               std::chrono::milliseconds limit) {
    Handle in = open_null(GENERIC_READ);
    Handle out = inheritable_copy(STD_OUTPUT_HANDLE);
    Handle err = inheritable_copy(STD_ERROR_HANDLE);
    auto pi = start_tool(program, args, in.get(), out.get(), err.get());
    if (!pi) return;
    Handle process(pi->hProcess), thread(pi->hThread);
    wait_or_terminate(process.get(), limit);
}

Expected<std::filesystem::path> exe_dir() {
    using R = Expected<std::filesystem::path>;
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return R::failure(last_error_text());
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        if (buf.size() >= 32768) return R::failure(os_error_text(ERROR_INSUFFICIENT_BUFFER));
        buf.resize(buf.size() * 2);
    }
    std::filesystem::path self(buf);
    if (!self.has_parent_path()) return R::failure("cannot find the program's folder");
    return self.parent_path();
}

const char* core_program_name() {
    return "sing-box.exe";
}

}  // namespace bolk
