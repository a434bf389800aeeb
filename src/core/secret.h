#pragma once

#include <string>

namespace bolk {

// The control API's secret for this run: random, made once, never logged or shown. `connect`
// writes it into the core's configuration and the relay sends it as a bearer token.
const std::string& control_api_secret();

}  // namespace bolk
