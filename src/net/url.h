#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace bolk::net {

// An absolute http or https address, ready to send.
struct Url {
    std::string text;                // what goes on the wire (normalised, credentials included)
    std::string shown;               // for failure texts: the same without the password
    std::string scheme, host, port;  // the origin, port always explicit

    bool same_origin(const Url& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

// Parses an address the way a browser's address bar would: surrounding blanks and embedded tabs
// and line breaks are dropped, spaces and non-ASCII bytes in the path and query are
// percent-encoded, the fragment is not sent. Only http and https are accepted; every failure
// comes back as the client's text ("Bad URL: …", "<url>: Unknown Scheme: …").
Expected<Url> parse_url(std::string_view text);

// Resolves a redirect's "location" against the address that answered with it.
Expected<Url> resolve_url(const Url& base, std::string_view location);

}  // namespace bolk::net
