#pragma once

#include <string>

#include "commands/call.h"

namespace bolk {

// Takes the call over when its name is one of the program's own commands: answers `platform` at
// once and runs every other command as a task of its own. Returns false for any other name;
// the caller then rejects the call with `not_found_text`.
bool dispatch_command(Call& call);

std::string not_found_text(const std::string& cmd);

// The name the `platform` command answers.
const char* platform_name();

}  // namespace bolk
