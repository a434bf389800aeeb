#pragma once

namespace bolk {

// Switches the user's system proxy off when, and only when, it still points at the core's local
// proxy 127.0.0.1:17890. Never fails and reports nothing; blocks while the helper tools run.
void clear_system_proxy();

}  // namespace bolk
