#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>

#include "platform/linux/os_error.h"
#include "platform/process.h"
#include "platform/thread.h"

extern char** environ;

namespace bolk {
namespace {

using Clock = std::chrono::steady_clock;

// Reaps `pid` in the background so that a child we stopped waiting for never stays a zombie.
void reap_later(pid_t pid) {
    std::string ignored;
    start_detached_thread(
        [pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        },
        64 * 1024, &ignored);
}

// Polls for the end of `pid`; true when it ended and was reaped.
bool wait_pid_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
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
        if (r == pid_) reaped_ = true;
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
        if (!reaped_ && wait_pid_for(pid_, limit)) reaped_ = true;
        return reaped_;
    }

    long pid() const override { return pid_; }

private:
    pid_t pid_;
    bool reaped_ = false;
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

}  // namespace

Expected<std::unique_ptr<ChildProcess>> spawn_core(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& log) {
    using R = Expected<std::unique_ptr<ChildProcess>>;
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return R::failure(os_error_text(errno));
    // Two descriptors of one open file share one position, so the core's two streams interleave
    // instead of overwriting each other.
    int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup_fd < 0) {
        int err = errno;
        ::close(fd);
        return R::failure(os_error_text(err));
    }
    auto pid = spawn(program.string(), args, fd, dup_fd, false);
    ::close(fd);
    ::close(dup_fd);
    if (!pid) return R::failure(pid.error());
    return R(std::make_unique<PosixChild>(*pid));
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

const char* core_program_name() { return "sing-box"; }

}  // namespace bolk
