#pragma once

#include <string>
#include <vector>

namespace bolk::net {

// For the tests only, never set by the program: trust of a test certificate authority and fixed
// name resolutions ("host:port:address", as libcurl's resolve list takes them), so that loopback
// servers can stand in for a remote https server. Set before the first exchange; the WinHTTP
// client ignores both.
struct TestOverrides {
    std::string ca_file;
    std::vector<std::string> resolve;
};
void set_test_overrides(TestOverrides overrides);

}  // namespace bolk::net
