#pragma once

#include "commands/call.h"

namespace bolk {

// Each runs inside a runtime task and answers through `call.respond` exactly once. Argument
// errors are thrown as ArgError before any work.
void cmd_fetch_sub(Call call);
void cmd_connect(Call call);
void cmd_disconnect(Call call);
void cmd_status(Call call);
void cmd_core_log(Call call);
void cmd_clash(Call call);

}  // namespace bolk
