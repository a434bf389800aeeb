#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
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
    // Terminates the process (exit code 1 where the platform has exit codes for it). Ignores failures.
    virtual void kill() = 0;
    // Waits for the end, at most `limit`. True when it ended.
    virtual bool wait_for(std::chrono::milliseconds limit) = 0;
    virtual long pid() const = 0;
};

// Starts `program` with `args`, standard input from the null device and standard output and
// standard error on two handles of the already open `log` file, so the two streams interleave.
// No other handle of the program reaches the child. Fails with the system's text.
Expected<std::unique_ptr<ChildProcess>> spawn_core(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& log);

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
