#pragma once

namespace bolk::net {

// Exchanges in flight are capped (64 relays, 8 downloads), each holding a socket and at most a
// resolver's pair, but the program shares its descriptors with the webview and the core's logs;
// a desktop session's soft limit of 1024 leaves little room. Raises the soft limit toward the
// hard one, once; a no-op where there is no such limit.
void raise_descriptor_limit();

}  // namespace bolk::net
