#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "net/exchange_rules.h"
#include "net/http_exchange.h"

namespace bolk::net {

// What one request/response on the wire came to: a failure text, a redirect to follow, or the
// answer that ends the exchange.
struct HopResult {
    std::optional<std::string> failure;
    std::optional<std::string> redirect_to;  // the location of a redirect response
    std::uint16_t redirect_status = 0;
    HttpResponse response;
};

using HopDone = std::function<void(HopResult)>;

// The one thing each client library provides (net/curl, net/winhttp): sends `hop` and reads its
// answer without holding the calling thread, then calls `done` once on the library's own thread,
// never before start_hop has returned. `hop` stays alive and unchanged until then.
void start_hop(const HopRequest& hop, std::chrono::steady_clock::time_point deadline, HopDone done);

}  // namespace bolk::net
