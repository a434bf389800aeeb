#pragma once

namespace bolk::net {

// Every exchange holds about three descriptors (its socket and libcurl's wake-up pair), and the
// page's delay test runs hundreds at once; the usual soft limit of 1024 would fail two thirds of
// a thousand. Raises the soft limit toward the hard one, once; a no-op where there is no such
// limit.
void raise_descriptor_limit();

}  // namespace bolk::net
