#pragma once

namespace bolk::shell {

// One copy at a time. When a copy of the program already runs for this user in this desktop
// session, asks it to bring its window forward and returns true: the caller then ends with 0
// having touched nothing (no proxy setting, work folder or log). Otherwise this process becomes
// the running copy and false is returned. Runs before anything else at start.
bool forward_to_running_copy();

// The program's entry point: assembles, builds and runs the application with the platform's
// window toolkit. Does not return: the process ends with the exit code of the run (0 after quit,
// 101 when start-up fails).
[[noreturn]] void start_app(int argc, char** argv);

}  // namespace bolk::shell
