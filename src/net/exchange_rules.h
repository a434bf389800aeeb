#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "net/url.h"

namespace bolk::net {

// The rules of an exchange that do not depend on the client library underneath: which methods
// may go out, which answers redirect, and how the request changes when it follows one.

// ASCII case-insensitive comparison with a lower-case header name.
bool header_name_is(const std::string& name, std::string_view lower_name);

// A redirect status; the answer redirects only when it also carries a "location".
bool is_redirect(std::uint16_t status);

// A host that names this machine (localhost, 127.0.0.0/8, 0.0.0.0/8, ::1, ::, and IPv4-mapped
// forms of these) or a link-local address (169.254.0.0/16, fe80::/10), in any spelling an
// address parser or the system's resolver would read as one (e.g. "2130706433", "0x7f.1").
bool is_loopback_host(std::string_view host);
bool is_link_local_host(std::string_view host);

// What goes out on one hop of an exchange.
struct HopRequest {
    Url url;
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool from_loopback = false;  // the exchange's first address names this machine
};

// The first hop of a request: its address parsed and its method checked, or the client's text
// for why nothing can go out.
Expected<HopRequest> first_hop(const std::string& url, const std::string& method,
                               const std::optional<std::string>& body,
                               const std::vector<std::pair<std::string, std::string>>& headers);

// Turns `hop` into the request for the target of the redirect it was answered with, after
// `followed` redirects in a row. What browsers do: a 301, 302 or 303 turns anything but GET and
// HEAD into a GET without a body (and without its "content-type"); a new origin does not get the
// old one's "authorization" and "cookie". Fails, leaving `hop` as it was, past the redirect limit,
// when the location is not an address, when it would take an https exchange to plain http, and
// when it would take an exchange that began elsewhere to this machine or a link-local address.
Expected<bool> follow_redirect(HopRequest& hop, int followed, std::uint16_t status,
                               std::string_view location);

}  // namespace bolk::net
