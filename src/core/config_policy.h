#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace bolk {

// Checks the page's core configuration before anything is written or started, and returns it
// re-serialised compactly (key order kept) with `secret` as the control API's secret.
//
// The core reads keys in any letter case and takes comments and trailing text, so anything that
// could make it see a different configuration than the one checked here is refused: text that is
// not strictly one JSON object, nesting past MAX_JSON_DEPTH, and a key that the core would read as
// one of the keys checked here but is spelt differently ("Experimental", "Clash_API", "Log", ...).
// Also refused, since the page never builds them: a control API anywhere but CONTROL_API_ADDR, an
// inbound that listens on anything but a loopback address (or, without "listen", on every
// address), and files named by the configuration (log.output, the cache file's path,
// external_ui). A configuration without a control API is passed on without one.
//
// Failure texts begin with "Конфигурация отклонена: ", a short sentence for the user, then a line
// feed and the technical detail.
Expected<std::string> prepare_core_config(std::string_view text, const std::string& secret);

}  // namespace bolk
