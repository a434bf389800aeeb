#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"

namespace bolk {

// A started child process and the handles the program holds on it. Destroying it releases the
// handles without touching the process.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;
    // Without waiting: true when the process has ended (and has been reaped). A failed question
    // reports false, so the caller treats the process as running.
    virtual bool try_wait() = 0;
    // Asks the process to end cleanly (so it can undo what it set up). Returns false where the
    // platform has no such request.
    virtual bool request_stop() { return false; }
    // Terminates the process (exit code 1 where the platform has exit codes for it). Ignores
    // failures.
    virtual void kill() = 0;
    // Waits for the end, at most `limit`. True when it ended.
    virtual bool wait_for(std::chrono::milliseconds limit) = 0;
    virtual long pid() const = 0;
    // After the end: the exit code, or nothing when a signal ended the process.
    virtual std::optional<int> exit_code() const = 0;
};

// What identifies one run of a process beyond its reusable id: when it started (the platform's
// own clock, as text) and the program file it runs.
struct ProcessRecord {
    long pid = 0;
    std::string start_time;
    std::string path;
};

// How the core's log is kept small: past `cap_bytes` the file's content moves to `older`
// (replacing the one there) and the file starts again from empty.
struct LogCap {
    std::filesystem::path older;
    std::uint64_t cap_bytes = 0;
};

// Starts `program` with `args`, standard input from the null device and standard output and
// standard error appending to the `log` file (emptied first; refused when it is not a regular
// file of this user or is a symbolic link). No other handle of the program reaches the child.
//
// The core never outlives the program: on Linux it gets SIGTERM when the program ends in any way
// (so that it can undo its system proxy itself); on Windows it runs in a job object that kills it
// when the program's last handle closes.
//
// A watcher of its own keeps the log under `cap` and calls `on_exit` once, on the watcher's
// thread, when the process has ended (before it is reaped, so its id stays its own until the
// owner reaps it). Fails with the system's text.
Expected<std::unique_ptr<ChildProcess>> spawn_core(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& log,
                                                   const LogCap& cap,
                                                   std::function<void()> on_exit);

// The record of a running process; fails when it is not running (an ended process that is not
// yet reaped counts as not running).
Expected<ProcessRecord> running_process(long pid);

// Stops the process `record` names when the very same run is still going (same id, same start
// time, same program file): first a clean stop request, then after `grace` a kill. Returns true
// when it stopped one.
bool stop_recorded_process(const ProcessRecord& record, std::chrono::milliseconds grace);

// Runs a short-lived helper program and captures its standard output (standard input is the
// null device, standard error is dropped). Fails when it cannot be started or awaited.
Expected<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit);
// Runs a helper program with the program's own standard output and error and waits for it.
// Its outcome is not reported.
void run_quiet(const std::string& program, const std::vector<std::string>& args,
               std::chrono::milliseconds limit);

// The folder that holds the running program's executable.
Expected<std::filesystem::path> exe_dir();

// The core program's file name on this platform.
const char* core_program_name();

}  // namespace bolk
