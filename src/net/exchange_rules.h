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

// A method goes out as given; only what would break the request line is refused.
bool is_method_token(const std::string& method);

// ASCII case-insensitive comparison with a lower-case header name.
bool header_name_is(const std::string& name, std::string_view lower_name);

// A redirect status; the answer redirects only when it also carries a "location".
bool is_redirect(std::uint16_t status);

// What goes out on one hop of an exchange.
struct HopRequest {
    Url url;
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The first hop of a request: its address parsed and its method checked, or the client's text
// for why nothing can go out.
Expected<HopRequest> first_hop(const std::string& url, const std::string& method,
                               const std::optional<std::string>& body,
                               const std::vector<std::pair<std::string, std::string>>& headers);

// Turns `hop` into the request for the target of the redirect it was answered with, after
// `followed` redirects in a row. What browsers do: a 301, 302 or 303 turns anything but GET and
// HEAD into a GET without a body (and without its "content-type"); a new origin does not get the
// old one's "authorization" and "cookie". Fails, leaving `hop` as it was, past the redirect limit
// or when the location is not an address.
Expected<bool> follow_redirect(HopRequest& hop, int followed, std::uint16_t status,
                               std::string_view location);

}  // namespace bolk::net
