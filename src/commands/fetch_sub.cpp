// fetch_sub: one GET of the subscription address exactly as the user entered it; the page judges
// the answer itself, so any status counts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/expected.h"
#include "commands/answer.h"
#include "commands/args.h"
#include "commands/commands.h"
#include "net/http_exchange.h"

namespace bolk {
namespace {

constexpr std::chrono::seconds FETCH_TIMEOUT{20};
constexpr const char* USER_AGENT = "bolk-desktop/1.0";
// Each download may hold a name-resolution thread of the client and up to 10 MiB of body; the
// page fetches one subscription at a time, so a few in flight cost nothing, and a flood of calls
// waits its turn instead of costing threads and memory in proportion.
constexpr std::size_t FETCHES_IN_FLIGHT = 8;

net::ExchangeGate& fetch_gate() {
    static auto* gate = new net::ExchangeGate(FETCHES_IN_FLIGHT);
    return *gate;
}

Json to_json(net::HttpResponse&& r) {
    Json headers = Json::object();
    for (auto& [name, value] : r.headers) headers[name] = std::move(value);
    Json out = Json::object();
    out["status"] = r.status;
    out["body"] = nullptr;
    out["headers"] = std::move(headers);
    // Moved in last: growing the object's storage copies its members, and the body may be 10 MiB.
    out["body"] = std::move(r.body);
    return out;
}

}  // namespace

void cmd_fetch_sub(Call call) {
    net::HttpRequest request;
    request.method = "GET";
    request.url = arg_string(call, "url");
    request.headers = {{"User-Agent", USER_AGENT}};
    request.timeout = FETCH_TIMEOUT;
    Responder respond = call.respond;
    net::start_exchange(
        std::move(request), fetch_gate(), [respond](Expected<net::HttpResponse> response) {
            if (!response) return respond(Reply::failure(response.error()));
            answer_from_io(respond, Reply::success(to_json(std::move(*response))), true);
        });
}

}  // namespace bolk
