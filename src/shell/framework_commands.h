#pragma once

#include <vector>

#include "commands/call.h"
#include "shell/access_list.h"
#include "shell/calls.h"

namespace bolk::shell {

// The framework commands ("plugin:<family>|<command>") that the gate has admitted, with the
// grants that held. Those the page uses are implemented (events, the link opener, the drag
// strip's maximise toggle); other listed ones answer that they are not supported. Runs on the
// main thread; answers exactly once.
void run_framework_command(const ShellParts& parts, Call call,
                           const std::vector<const CommandGrant*>& grants);

}  // namespace bolk::shell
