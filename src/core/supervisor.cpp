#include "core/supervisor.h"

#include <chrono>
#include <thread>

#include "core/run_record.h"
#include "core/work_dirs.h"
#include "platform/config_file.h"
#include "platform/system_proxy.h"

namespace bolk {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds CORE_START_WAIT{1500};
// A core asked to stop gets this long to undo its system proxy and TUN set-up itself ...
constexpr std::chrono::milliseconds kGrace{3000};
// ... then it is killed; one that survives even that is given up on (and reaped in the
// background), so that the state lock is never held forever.
constexpr std::chrono::milliseconds kKillWait{2000};
// The core's log on disk: 4 MiB hold hours of an ordinary run's lines, and with the one older
// file kept beside it a flood of messages costs at most 8 MiB of disk.
constexpr std::uint64_t LOG_CAP_BYTES = 4u << 20;

const char* LOG_NAME = "sing-box.log";
const char* OLDER_LOG_NAME = "sing-box.log.1";

// What the core says when a TUN start lacks the rights: Windows wording first, then the Linux one.
constexpr const char* HINT_NEEDLES[] = {"Access is denied", "access denied", "permission",
                                        "operation not permitted"};

#ifdef _WIN32
std::string rights_hint(const std::filesystem::path&) {
    return "\n\nДля режима «Весь трафик» запустите bolk от имени администратора.";
}
#else
// On Linux the core needs only its two capabilities, not the whole program run as root.
std::string rights_hint(const std::filesystem::path& core) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(core, ec);
    std::string quoted;
    for (char c : (ec ? core : real).string()) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return "\n\nДля режима «Весь трафик» дайте ядру право на TUN-устройство:\n"
           "sudo setcap cap_net_admin,cap_net_bind_service+ep '" +
           quoted + "'";
}
#endif

std::string core_stopped_message(const std::filesystem::path& log, bool tun,
                                 const std::filesystem::path& core) {
    auto tail = tail_lines(log);
    // A log that cannot be read is named in its place, so the user still learns why.
    const std::string text = tail ? *tail : tail.error();
    std::string message = "Ядро остановилось:\n" + text;
    if (tun) {
        for (const char* needle : HINT_NEEDLES) {
            if (text.find(needle) != std::string::npos) {
                message += rights_hint(core);
                break;
            }
        }
    }
    return message;
}

void forget_record() {
    if (auto dir = data_dir()) remove_run_record(*dir);
}

}  // namespace

class CoreSupervisor::Guard {
  public:
    explicit Guard(CoreSupervisor& s)
        : s_(s), lock_(s.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
        if (std::uncaught_exceptions() > exceptions_) s_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return s_.poisoned_; }
    State& state() { return s_.state_; }

  private:
    CoreSupervisor& s_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

void CoreSupervisor::stop_locked(State& state) {
    std::unique_ptr<ChildProcess> child = std::move(state.child);
    if (!child) return;
    if (!child->try_wait()) {
        bool ended = child->request_stop() && child->wait_for(kGrace);
        if (!ended) {
            child->kill();
            child->wait_for(kKillWait);
        }
    }
    if (!state.tun) clear_system_proxy();
    forget_record();
}

Json CoreSupervisor::ended_locked(State& state) {
    std::unique_ptr<ChildProcess> child = std::move(state.child);
    child->wait_for(kKillWait);  // it has ended: this only reaps it
    if (!state.tun) clear_system_proxy();
    forget_record();
    auto code = child->exit_code();
    return Json{{"mode", state.tun ? "tun" : "proxy"},
                {"code", code ? Json(*code) : Json(nullptr)}};
}

Expected<bool> CoreSupervisor::start(const std::string& config_text, bool tun) {
    Expected<bool> started = start_guarded(config_text, tun);
    // Outside the lock: a listener may ask for the status at once.
    if (started) notify(&CoreSupervisor::start_listener_, Json{{"mode", tun ? "tun" : "proxy"}});
    return started;
}

Expected<bool> CoreSupervisor::start_guarded(const std::string& config_text, bool tun) {
    using R = Expected<bool>;
    Guard guard(*this);
    if (guard.poisoned()) return R::failure(POISONED_LOCK_TEXT);
    State& state = guard.state();
    stop_locked(state);

    auto dir = exe_dir();
    if (!dir) return R::failure(dir.error());
    const std::filesystem::path core = *dir / core_program_name();
    std::error_code ec;
    auto st = std::filesystem::status(core, ec);
    if (ec || !std::filesystem::exists(st)) return R::failure("Не найдено ядро: " + core.string());

    auto work = tun ? tun_dir() : data_dir();
    if (!work) return R::failure(work.error());
    const auto config_path = *work / "config.json";
    const auto log_path = *work / LOG_NAME;

    // The configuration holds the servers' credentials: readable by the user only.
    if (auto written = write_private_file(config_path, config_text); !written) {
        return R::failure(written.error());
    }
    const unsigned long generation = ++state.generation;
    auto child = spawn_core(core, {"run", "-c", config_path.string(), "-D", work->string()},
                            log_path, LogCap{*work / OLDER_LOG_NAME, LOG_CAP_BYTES},
                            [this, generation] { on_core_exit(generation); });
    if (!child) return R::failure(child.error());
    if (auto rec = running_process((*child)->pid()); rec) {
        if (auto data = data_dir()) write_run_record(*data, *rec);
    }

    std::this_thread::sleep_for(CORE_START_WAIT);
    if ((*child)->try_wait()) {
        // A core that set the system proxy and died still left it pointing at our port.
        if (!tun) clear_system_proxy();
        forget_record();
        return R::failure(core_stopped_message(log_path, tun, core));
    }
    state.child = std::move(*child);
    state.tun = tun;
    return true;
}

Expected<bool> CoreSupervisor::stop() {
    Guard guard(*this);
    if (guard.poisoned()) return Expected<bool>::failure(POISONED_LOCK_TEXT);
    stop_locked(guard.state());
    return true;
}

Expected<CoreStatus> CoreSupervisor::status() {
    CoreStatus status;
    Json ended;
    {
        Guard guard(*this);
        if (guard.poisoned()) return Expected<CoreStatus>::failure(POISONED_LOCK_TEXT);
        State& state = guard.state();
        if (state.child) {
            // Normally the watcher has cleaned up already; this covers the moment before it ran.
            if (state.child->try_wait()) {
                ended = ended_locked(state);
            } else {
                status.running = true;
                status.tun = state.tun;
            }
        }
    }
    if (!ended.is_null()) notify(&CoreSupervisor::exit_listener_, ended);
    return status;
}

void CoreSupervisor::on_core_exit(unsigned long generation) {
    Json ended;
    {
        Guard guard(*this);
        State& state = guard.state();
        // A core the program stopped or replaced, or one that failed its start, is not news.
        if (guard.poisoned() || generation != state.generation || !state.child) return;
        ended = ended_locked(state);
    }
    notify(&CoreSupervisor::exit_listener_, ended);
}

void CoreSupervisor::notify(Listener CoreSupervisor::*which, const Json& payload) {
    Listener listener;
    {
        std::lock_guard lk(listener_mu_);
        listener = this->*which;
    }
    if (listener) listener(payload);
}

void CoreSupervisor::set_exit_listener(std::function<void(const Json& payload)> listener) {
    std::lock_guard lk(listener_mu_);
    exit_listener_ = std::move(listener);
}

void CoreSupervisor::set_start_listener(std::function<void(const Json& payload)> listener) {
    std::lock_guard lk(listener_mu_);
    start_listener_ = std::move(listener);
}

void CoreSupervisor::stop_at_exit() {
    Guard guard(*this);
    if (guard.poisoned()) return;
    stop_locked(guard.state());
}

long CoreSupervisor::core_pid() {
    Guard guard(*this);
    if (guard.poisoned() || !guard.state().child) return 0;
    return guard.state().child->pid();
}

void CoreSupervisor::run_locked(const std::function<void()>& body) {
    Guard guard(*this);
    body();
}

CoreSupervisor& core_supervisor() {
    static CoreSupervisor* supervisor = new CoreSupervisor();
    return *supervisor;
}

void stop_core_at_exit() {
    core_supervisor().stop_at_exit();
}

void stop_recorded_core() {
    auto dir = data_dir();
    if (!dir) return;
    auto record = read_run_record(*dir);
    if (!record) return;
    stop_recorded_process(*record, kGrace);
    clear_system_proxy();
    remove_run_record(*dir);
}

}  // namespace bolk
