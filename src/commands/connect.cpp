// connect: replaces whatever core runs with a new one started from the page's configuration,
// and reports the core's own words when it does not survive its first 1.5 seconds.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/args.h"
#include "commands/commands.h"
#include "core/app_state.h"
#include "core/config_policy.h"
#include "core/core_life.h"
#include "core/secret.h"
#include "core/work_dirs.h"
#include "platform/config_file.h"
#include "platform/process.h"

namespace bolk {
namespace {

constexpr std::chrono::milliseconds CORE_START_WAIT{1500};
constexpr const char* ADMIN_HINT =
    "\n\nДля режима «Весь трафик» запустите bolk от имени администратора.";
// What the core says when a TUN start lacks the rights: Windows wording first, then the Linux one.
constexpr const char* HINT_NEEDLES[] = {"Access is denied", "access denied", "permission",
                                        "operation not permitted"};

std::string core_stopped_message(const std::string& tail, bool tun) {
    std::string text = "Ядро остановилось:\n" + tail;
    if (tun) {
        for (const char* needle : HINT_NEEDLES) {
            if (tail.find(needle) != std::string::npos) {
                text += ADMIN_HINT;
                break;
            }
        }
    }
    return text;
}

Reply connect(const std::string& config, bool tun) {
    auto guard = app_state().lock();
    if (guard.poisoned()) return Reply::failure(POISONED_LOCK_TEXT);
    stop_core(*guard);

    // The policy answers before anything is written or started; the secret it adds keeps the
    // control API to this program.
    auto prepared = prepare_core_config(config, control_api_secret());
    if (!prepared) return Reply::failure(prepared.error());

    auto dir = exe_dir();
    if (!dir) return Reply::failure(dir.error());
    const std::filesystem::path core = *dir / core_program_name();
    std::error_code ec;
    auto st = std::filesystem::status(core, ec);
    if (ec || !std::filesystem::exists(st)) return Reply::failure("Не найдено ядро: " + core.string());

    auto work = tun ? tun_dir() : data_dir();
    if (!work) return Reply::failure(work.error());
    const auto config_path = *work / "config.json";
    const auto log_path = *work / "sing-box.log";

    // The configuration holds the servers' credentials: readable by the user only.
    if (auto written = write_private_file(config_path, *prepared); !written) {
        return Reply::failure(written.error());
    }
    auto child = spawn_core(core, {"run", "-c", config_path.string(), "-D", work->string()},
                            log_path);
    if (!child) return Reply::failure(child.error());

    std::this_thread::sleep_for(CORE_START_WAIT);
    if ((*child)->try_wait()) {
        return Reply::failure(core_stopped_message(tail_lines(log_path), tun));
    }
    guard->child = std::move(*child);
    guard->system_proxy = !tun;
    return Reply::success(nullptr);
}

}  // namespace

void cmd_connect(Call call) {
    std::string config = arg_string(call, "config");
    bool tun = arg_bool(call, "tun");
    call.respond(connect(config, tun));
}

}  // namespace bolk
