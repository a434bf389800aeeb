// clash: relays one request of the page to the core's control API, with the program's secret, and
// answers with the body of whatever status the core answers with. The path is appended as given
// (the page owns its encoding) but must keep the request on the control API's address.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/expected.h"
#include "base/identity.h"
#include "commands/answer.h"
#include "commands/args.h"
#include "commands/commands.h"
#include "core/secret.h"
#include "net/http_exchange.h"
#include "net/url.h"

namespace bolk {
namespace {

constexpr std::chrono::seconds CONTROL_API_TIMEOUT{8};
// The page's delay test sends one relay per server, 20,000 at once for a large subscription; the
// core measures each with a connection of its own. More than this many in flight only makes the
// core's measurements compete with each other; the rest wait their turn in order.
constexpr std::size_t CONTROL_API_IN_FLIGHT = 64;
// Answers above this size are encoded off the I/O thread (a full /proxies list is megabytes).
constexpr std::size_t LARGE_ANSWER_BYTES = 64 * 1024;

constexpr char BAD_PATH_TEXT[] = "Bad URL: the control API path must begin with exactly one \"/\"";
constexpr char BAD_ADDRESS_TEXT[] = "Bad URL: the control API is reached only at ";

net::ExchangeGate& control_api_gate() {
    static auto* gate = new net::ExchangeGate(CONTROL_API_IN_FLIGHT);
    return *gate;
}

// The request for the control API, or why none may go out. The address is checked as the client
// will read it before the secret is added: a path like "@host/x" would otherwise turn the fixed
// address into user information and send the secret to another host.
Expected<net::HttpRequest> control_api_request(const std::string& method, const std::string& path,
                                               const std::optional<std::string>& body) {
    using Result = Expected<net::HttpRequest>;
    if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/'))
        return Result::failure(BAD_PATH_TEXT);
    std::string url = std::string("http://") + CONTROL_API_ADDR + path;
    auto parsed = net::parse_url(url);
    if (!parsed) return Result::failure(parsed.error());
    if (parsed->scheme != "http" || parsed->host != CONTROL_API_HOST ||
        parsed->port != CONTROL_API_PORT)
        return Result::failure(std::string(BAD_ADDRESS_TEXT) + CONTROL_API_ADDR);
    net::HttpRequest request;
    request.method = method;
    request.url = std::move(url);
    request.headers = {{"Authorization", "Bearer " + control_api_secret()}};
    if (body) request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    request.timeout = CONTROL_API_TIMEOUT;
    return request;
}

}  // namespace

void cmd_clash(Call call) {
    std::string method = arg_string(call, "method");
    std::string path = arg_string(call, "path");
    std::optional<std::string> body = arg_opt_string(call, "body");
    auto request = control_api_request(method, path, body);
    if (!request) return call.respond(Reply::failure(request.error()));
    Responder respond = call.respond;
    net::start_exchange(
        std::move(*request), control_api_gate(), [respond](Expected<net::HttpResponse> response) {
            if (!response) return respond(Reply::failure(response.error()));
            const bool large = response->body.size() > LARGE_ANSWER_BYTES;
            answer_from_io(respond, Reply::success(std::move(response->body)), large);
        });
}

}  // namespace bolk
