#include <chrono>
#include <cstdint>
#include <string>

#include "commands/args.h"
#include "commands/commands.h"
#include "base/expected.h"
#include "net/http_exchange.h"
#include "runtime/runtime.h"

namespace bolk {
namespace {

constexpr std::chrono::seconds FETCH_TIMEOUT{20};
constexpr const char* USER_AGENT = "bolk-desktop/1.0";

// The answer the page's subscription loader judges itself: any status counts.
struct SubResponse {
    std::uint16_t status = 0;
    std::string body;
    net::HeaderList headers;
};

Json to_json(SubResponse&& r) {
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

// Blocking: one GET of the address exactly as the user entered it, on its own client.
Expected<SubResponse> fetch_subscription(const std::string& url) {
    net::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"User-Agent", USER_AGENT}};
    request.timeout = FETCH_TIMEOUT;
    auto response = net::http_exchange(request);
    if (!response) return Expected<SubResponse>::failure(response.error());
    return SubResponse{response->status, std::move(response->body), std::move(response->headers)};
}

}  // namespace

void cmd_fetch_sub(Call call) {
    std::string url = arg_string(call, "url");
    Responder respond = call.respond;
    runtime().spawn_blocking<Expected<SubResponse>>(
        [url = std::move(url)] { return fetch_subscription(url); },
        [respond](Outcome<Expected<SubResponse>> out) {
            if (!out.value) return respond(Reply::failure(std::move(out.failure)));
            if (!out.value->ok()) return respond(Reply::failure(out.value->error()));
            respond(Reply::success(to_json(std::move(out.value->value()))));
        });
}

}  // namespace bolk
