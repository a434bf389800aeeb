#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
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
    std::optional<std::string> body;  // none: no body and no length
    // The whole exchange, redirects and body included, counted from the moment it leaves its
    // gate's queue: a request that waited its turn still gets all of it on the wire.
    std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
    std::uint16_t status = 0;
    HeaderList headers;  // of the response that ended the exchange
    std::string body;    // UTF-8, invalid sequences replaced by U+FFFD
};

using ExchangeDone = std::function<void(Expected<HttpResponse>)>;

// At most `limit` exchanges started through one gate are on the wire at a time; the others wait
// in the order they came. Thread-safe.
class ExchangeGate {
  public:
    explicit ExchangeGate(std::size_t limit) : limit_(limit) {}
    ExchangeGate(const ExchangeGate&) = delete;
    ExchangeGate& operator=(const ExchangeGate&) = delete;

    // Runs `start` now when there is room, else when an earlier exchange leaves.
    void enter(std::function<void()> start);
    void leave();

    std::size_t limit() const { return limit_; }
    std::size_t peak() const;  // most exchanges ever on the wire at once

  private:
    const std::size_t limit_;
    mutable std::mutex mu_;
    std::size_t active_ = 0;
    std::size_t peak_ = 0;
    std::deque<std::function<void()>> waiting_;
};

// Starts one HTTP/1.1 exchange and returns at once. No connection outlives it, no proxy is used,
// "Accept: */*" and "accept-encoding: gzip" go out, gzip and x-gzip bodies are undone, TLS peers
// are verified against the system's roots. Any status is an answer. Every failure comes back as
// one text that never holds the address's password or a request header.
//
// `done` is called exactly once: on the calling thread when the address or the method is refused
// before anything is sent, otherwise later on the client's own I/O thread, which it must not
// hold up for long (a large answer is better handed on).
void start_exchange(HttpRequest request, ExchangeGate& gate, ExchangeDone done);

}  // namespace bolk::net
