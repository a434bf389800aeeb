#pragma once

#include <string>

#include "base/expected.h"

namespace bolk::net {

// The pieces of an address that the Windows HTTP client is handed one by one.
struct UrlParts {
    std::string scheme;  // "http" or "https"
    bool has_user = false, has_password = false;
    std::string user, password;  // as written, still percent-encoded
    std::string host;            // lower case; an IPv6 address keeps its brackets
    std::string port;            // always given
    bool explicit_port = false;  // written in the address and not the scheme's default
    std::string target;          // path and query, beginning with "/"
};

// Splits an address that parse_url or resolve_url produced; fails with the reason otherwise.
Expected<UrlParts> split_url(const std::string& text);

}  // namespace bolk::net
