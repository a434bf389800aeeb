#pragma once

namespace bolk::net {

// Initialises libcurl once for the process before its first use, and makes room for many
// concurrent connections; safe from any thread.
void curl_ready();

}  // namespace bolk::net
