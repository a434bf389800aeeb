#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/config_file.h"
#include "platform/linux/os_error.h"
#include "platform/log_file.h"
#include "platform/process.h"
#include "platform/thread.h"

extern char** environ;

namespace bolk {
namespace {

using Clock = std::chrono::steady_clock;

// Reaps `pid` in the background so that a child we stopped waiting for never stays a zombie.
void reap_later(pid_t pid) {
    (void)start_detached_thread(
        [pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        },
        64 * 1024);
}

// Polls for the end of `pid`; true when it ended and was reaped (its status in `status`).
bool wait_pid_for(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
    const auto deadline = Clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int st;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (status) *status = st;
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Waits until the process behind `pidfd` has ended, at most `limit` (negative: for ever).
bool pidfd_wait(int pidfd, int limit_ms) {
    pollfd p{pidfd, POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        int left = limit_ms;
        if (limit_ms >= 0) {
            auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            left = static_cast<int>(std::max<long long>(0, d.count()));
        }
        int r = ::poll(&p, 1, left);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

class PosixChild final : public ChildProcess {
  public:
    explicit PosixChild(pid_t pid) : pid_(pid) {}
    ~PosixChild() override {
        if (!reaped_) reap_later(pid_);
    }

    bool try_wait() override {
        if (reaped_) return true;
        int status;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) ended(status);
        return reaped_;
    }

    void kill() override {
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

    bool request_stop() override {
        if (!reaped_) ::kill(pid_, SIGTERM);
        return true;
    }

    bool wait_for(std::chrono::milliseconds limit) override {
        int status;
        if (!reaped_ && wait_pid_for(pid_, limit, &status)) ended(status);
        return reaped_;
    }

    long pid() const override { return pid_; }
    std::optional<int> exit_code() const override { return code_; }

  private:
    void ended(int status) {
        reaped_ = true;
        if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
    }
    pid_t pid_;
    bool reaped_ = false;
    std::optional<int> code_;
};

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Spawns with standard input from /dev/null, the given descriptors as standard output and
// error, and every other descriptor of this process closed in the child.
Expected<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int out_fd,
                      int err_fd, bool search_path) {
    FileActions f;
    posix_spawn_file_actions_addopen(&f.fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&f.fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&f.fa, err_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&f.fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The program may run with signals blocked or ignored (GLib, test runners); the child gets
    // the defaults so that it can be stopped.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto argv = argv_of(program, args);
    pid_t pid;
    int rc = search_path ? posix_spawnp(&pid, program.c_str(), &f.fa, &attr, argv.data(), environ)
                         : posix_spawn(&pid, program.c_str(), &f.fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Expected<pid_t>::failure(os_error_text(rc));
    return pid;
}

// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not the process, and the
// command threads end when idle; so every core is forked by this one thread, which lives as long
// as the program.
class Spawner {
  public:
    static Spawner& instance() {
        // Never destroyed: the thread waits on it until the process ends.
        static Spawner* s = new Spawner();
        return *s;
    }

    // Runs `job` on the spawning thread and waits for it.
    void run(const std::function<void()>& job) {
        std::unique_lock lk(mu_);
        if (!started_) {
            std::thread([this] { loop(); }).detach();
            started_ = true;
        }
        bool done = false;
        jobs_.push_back([&] {
            job();
            std::lock_guard g(mu_);
            done = true;
            cv_.notify_all();
        });
        cv_.notify_all();
        cv_.wait(lk, [&] { return done; });
    }

  private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool started_ = false;
};

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Forks and executes the core. Only async-signal-safe calls happen between fork and exec.
Expected<pid_t> fork_core(const std::string& program, const std::vector<std::string>& args,
                          int in_fd, int log_fd) {
    auto argv = argv_of(program, args);
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Expected<pid_t>::failure(os_error_text(errno));
    // Above every descriptor the child keeps, so closing the rest spares it.
    int report = ::fcntl(err_pipe[1], F_DUPFD_CLOEXEC, 10);
    ::close(err_pipe[1]);
    if (report < 0) {
        int e = errno;
        ::close(err_pipe[0]);
        return Expected<pid_t>::failure(os_error_text(e));
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // SIGTERM rather than SIGKILL: the core then undoes its system proxy and routes itself.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);  // the program ended before the line above
        // The program may run with signals blocked or ignored (GLib, test runners); the core
        // gets the defaults so that it can be stopped.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(in_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) {
            int e = errno;
            (void)!::write(report, &e, sizeof e);
            ::_exit(127);
        }
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
        ::execve(program.c_str(), argv.data(), environ);
        int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    }
    int fork_errno = errno;
    ::close(report);
    if (pid < 0) {
        ::close(err_pipe[0]);
        return Expected<pid_t>::failure(os_error_text(fork_errno));
    }
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return Expected<pid_t>::failure(os_error_text(child_errno));
    }
    return pid;
}

// Opens the core's log for appending, emptied, refusing a link, a non-regular file or another
// user's file (as every file the program writes in its folders).
Expected<int> open_core_log(const std::filesystem::path& log) {
    auto fd = open_private_file(log);
    if (!fd) return Expected<int>::failure(fd.error());
    ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_APPEND);
    return *fd;
}

bool copy_range(int from, int to, off_t begin, off_t end) {
    char buf[65536];
    while (begin < end) {
        ssize_t n = ::pread(
            from, buf, static_cast<std::size_t>(std::min<off_t>(sizeof buf, end - begin)), begin);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            done += w;
        }
        begin += n;
    }
    return true;
}

// Moves the log's content to the older file and empties the log. The core appends, so its next
// line lands at the new start; only what it writes between the last copy and the truncation
// (microseconds) is lost.
void rotate_if_over(int log_fd, const LogCap& cap) {
    struct stat st;
    if (::fstat(log_fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= cap.cap_bytes)
        return;
    Fd older(
        ::open(cap.older.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (older.fd >= 0) {
        off_t copied = 0;
        for (int round = 0; round < 3; ++round) {
            if (::fstat(log_fd, &st) != 0 || st.st_size <= copied) break;
            if (!copy_range(log_fd, older.fd, copied, st.st_size)) break;
            copied = st.st_size;
        }
    }
    // Without an older file the cap still holds: the lines are dropped rather than the disk filled.
    (void)!::ftruncate(log_fd, 0);
}

// The watcher of one core: keeps its log small and reports its end. Owns its descriptors.
void watch_core(pid_t pid, Fd pidfd, Fd log_fd, std::filesystem::path log, LogCap cap,
                std::function<void()> on_exit) {
    Fd ino(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (ino.fd >= 0 && ::inotify_add_watch(ino.fd, log.c_str(), IN_MODIFY) < 0) ino.reset();
    for (;;) {
        pollfd p[2] = {{pidfd.fd, POLLIN, 0}, {ino.fd, POLLIN, 0}};
        // Without a process descriptor or a change feed, look every 200 ms.
        const int timeout = (pidfd.fd >= 0 && ino.fd >= 0) ? -1 : 200;
        int r = ::poll(p, 2, timeout);
        if (r < 0 && errno != EINTR) break;
        if (ino.fd >= 0 && (p[1].revents & POLLIN)) {
            char buf[4096];
            while (::read(ino.fd, buf, sizeof buf) > 0) {
            }
        }
        rotate_if_over(log_fd.fd, cap);
        if (pidfd.fd >= 0) {
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) break;
        } else {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid == pid) {
                break;
            }
        }
    }
    rotate_if_over(log_fd.fd, cap);
    pidfd.reset();
    log_fd.reset();
    ino.reset();
    on_exit();
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

Expected<std::unique_ptr<ChildProcess>> spawn_core(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& log,
                                                   const LogCap& cap,
                                                   std::function<void()> on_exit) {
    using R = Expected<std::unique_ptr<ChildProcess>>;
    auto opened = open_core_log(log);
    if (!opened) return R::failure(opened.error());
    Fd log_fd(*opened);
    // The watcher reads and empties the log through a descriptor of its own, not the core's.
    Fd watch_log(::open(log.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (watch_log.fd < 0) return R::failure(os_error_text(errno));
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.fd < 0) return R::failure(os_error_text(errno));
    // The child keeps descriptors 0..2 and the error pipe; ours must not collide with them.
    for (Fd* f : {&log_fd, &null}) {
        if (f->fd < 3) *f = Fd(::fcntl(f->fd, F_DUPFD_CLOEXEC, 3));
    }

    Expected<pid_t> pid = Expected<pid_t>::failure("");
    Fd pidfd;
    Spawner::instance().run([&] {
        pid = fork_core(program.string(), args, null.fd, log_fd.fd);
        // Opened before anybody can reap the child, so it names this child for good.
        if (pid) pidfd = Fd(pidfd_open(*pid));
    });
    if (!pid) return R::failure(pid.error());
    auto child = std::make_unique<PosixChild>(*pid);

    auto shared = std::make_shared<std::tuple<Fd, Fd>>(std::move(pidfd), std::move(watch_log));
    const pid_t p = *pid;
    auto watching = start_detached_thread(
        [p, shared, log, cap, on_exit = std::move(on_exit)]() mutable {
            watch_core(p, std::move(std::get<0>(*shared)), std::move(std::get<1>(*shared)), log,
                       cap, std::move(on_exit));
        },
        256 * 1024);
    if (!watching) {
        child->kill();
        child->wait_for(std::chrono::milliseconds(2000));
        return R::failure(watching.error());
    }
    return R(std::move(child));
}

Expected<ProcessRecord> running_process(long pid) {
    using R = Expected<ProcessRecord>;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string stat = read_text(dir + "/stat");
    auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos) return R::failure("not running");
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;  // from field 3 (state) on
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return R::failure("not running");
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    if (ec) return R::failure(ec.message());
    ProcessRecord rec;
    rec.pid = pid;
    rec.start_time = fields[19];  // field 22: clock ticks after boot
    rec.path = exe.string();
    return rec;
}

bool stop_recorded_process(const ProcessRecord& record, std::chrono::milliseconds grace) {
    if (record.pid <= 0) return false;
    // The process descriptor pins the run: once it is open and the run checks out, the signals
    // cannot reach a newer process that reused the id.
    Fd pidfd(pidfd_open(static_cast<pid_t>(record.pid)));
    if (pidfd.fd < 0) return false;
    auto now = running_process(record.pid);
    if (!now || now->start_time != record.start_time || now->path != record.path) return false;
    pidfd_signal(pidfd.fd, SIGTERM);
    if (!pidfd_wait(pidfd.fd, static_cast<int>(grace.count()))) {
        pidfd_signal(pidfd.fd, SIGKILL);
        pidfd_wait(pidfd.fd, 2000);
    }
    return true;
}

Expected<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Expected<std::string>::failure(os_error_text(errno));
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto pid = spawn(program, args, p[1], devnull, true);
    ::close(p[1]);
    if (devnull >= 0) ::close(devnull);
    if (!pid) {
        ::close(p[0]);
        return Expected<std::string>::failure(pid.error());
    }
    std::string out;
    const auto deadline = Clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{p[0], POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!wait_pid_for(*pid, std::max(left, std::chrono::milliseconds(0)))) {
        ::kill(*pid, SIGKILL);
        reap_later(*pid);
        return Expected<std::string>::failure("timed out waiting for " + program);
    }
    return out;
}

void run_quiet(const std::string& program, const std::vector<std::string>& args,
               std::chrono::milliseconds limit) {
    auto pid = spawn(program, args, -1, -1, true);
    if (!pid) return;
    if (!wait_pid_for(*pid, limit)) {
        ::kill(*pid, SIGKILL);
        reap_later(*pid);
    }
}

Expected<std::filesystem::path> exe_dir() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Expected<std::filesystem::path>::failure(ec.message());
    if (!self.has_parent_path()) {
        return Expected<std::filesystem::path>::failure("cannot find the program's folder");
    }
    return self.parent_path();
}

const char* core_program_name() {
    return "sing-box";
}

}  // namespace bolk
