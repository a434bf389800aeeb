// Test driver for the command layer: one JSON request per input line,
// {"id":…,"cmd":"…","args":{…}}, each handed to the real dispatcher at once; one JSON answer line
// per call as it completes, {"id":…,"ok":<result>} or {"id":…,"err":"<text>"}. At the end of the
// input it waits for every answer, runs the program's exit path and exits 0. Like the program,
// it first stops a core that a killed earlier run left behind.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "base/json.h"
#include "commands/dispatch.h"
#include "core/supervisor.h"

using bolk::Json;

namespace {

std::mutex out_mu;
std::mutex pending_mu;
std::condition_variable pending_cv;
long pending = 0;

void emit(const Json& line) {
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lk(out_mu);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void answer(const Json& id, bolk::Reply r) {
    Json line = Json::object();
    line["id"] = id;
    if (r.ok)
        line["ok"] = std::move(r.value);
    else
        line["err"] = std::move(r.error);
    emit(line);
    std::lock_guard lk(pending_mu);
    if (--pending == 0) pending_cv.notify_all();
}

}  // namespace

int main() {
    // Before anything else: a core left running by a driver that was killed holds the ports.
    bolk::stop_recorded_core();
    std::ios::sync_with_stdio(false);
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        Json req = Json::parse(text, nullptr, false);
        if (req.is_discarded() || !req.is_object() || !req.contains("cmd") ||
            !req["cmd"].is_string()) {
            emit(Json{{"id", nullptr}, {"err", "invalid request line"}});
            continue;
        }
        Json id = req.value("id", Json());
        bolk::Call call;
        call.cmd = req["cmd"].get<std::string>();
        call.args = req.value("args", Json::object());
        {
            std::lock_guard lk(pending_mu);
            ++pending;
        }
        call.respond = [id](bolk::Reply r) { answer(id, std::move(r)); };
        if (!bolk::dispatch_command(call)) {
            answer(id, bolk::Reply::failure(bolk::not_found_text(call.cmd)));
        }
    }
    {
        std::unique_lock lk(pending_mu);
        pending_cv.wait(lk, [] { return pending == 0; });
    }
    bolk::stop_core_at_exit();
    return 0;
}
