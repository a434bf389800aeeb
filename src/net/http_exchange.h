#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "net/response_head.h"

namespace bolk::net {

// Largest body accepted, counted after decompression.
inline constexpr std::size_t kMaxBodyBytes = 10'485'760;
inline constexpr char kTooBigText[] = "response too big for into_string";
// Redirects followed in a row; the next redirect response fails the exchange.
inline constexpr int kMaxRedirects = 4;
inline constexpr std::chrono::seconds kConnectTimeout{30};

struct HttpRequest {
    std::string method = "GET";  // sent exactly as given
    std::string url;             // parsed by the client, not by the caller
    // Extra header lines, sent on every hop. "authorization" and "cookie" are dropped when a
    // redirect leaves the origin, "content-type" when a redirect drops the body.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;       // none: no body and no length
    std::chrono::milliseconds timeout{0};  // the whole exchange, redirects and body included
};

struct HttpResponse {
    std::uint16_t status = 0;
    HeaderList headers;  // of the response that ended the exchange
    std::string body;    // UTF-8, invalid sequences replaced by U+FFFD
};

// One blocking HTTP/1.1 exchange on a fresh libcurl handle: no connection outlives it, no proxy
// is used, "Accept: */*" and "accept-encoding: gzip" go out, gzip and x-gzip bodies are undone,
// TLS peers are verified against the system's roots. Any status is an answer. Every failure
// comes back as one text that never holds the address's password or a request header.
Expected<HttpResponse> http_exchange(const HttpRequest& request);

}  // namespace bolk::net
