#include <chrono>
#include <optional>
#include <string>

#include "commands/args.h"
#include "commands/commands.h"
#include "base/expected.h"
#include "base/identity.h"
#include "core/secret.h"
#include "net/http_exchange.h"
#include "runtime/runtime.h"

namespace bolk {
namespace {

constexpr std::chrono::seconds CLASH_TIMEOUT{8};

// Blocking: relays one request to the core's control API and returns the body of whatever
// status it answers with. The path is appended as given; the page owns its encoding.
Expected<std::string> clash_request(const std::string& method, const std::string& path,
                                    const std::optional<std::string>& body) {
    net::HttpRequest request;
    request.method = method;
    request.url = std::string("http://") + CLASH_API_ADDR + path;
    request.headers = {{"Authorization", "Bearer " + control_api_secret()}};
    if (body) request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    request.timeout = CLASH_TIMEOUT;
    auto response = net::http_exchange(request);
    if (!response) return Expected<std::string>::failure(response.error());
    return std::move(response->body);
}

}  // namespace

void cmd_clash(Call call) {
    std::string method = arg_string(call, "method");
    std::string path = arg_string(call, "path");
    std::optional<std::string> body = arg_opt_string(call, "body");
    Responder respond = call.respond;
    runtime().spawn_blocking<Expected<std::string>>(
        [method = std::move(method), path = std::move(path), body = std::move(body)] {
            return clash_request(method, path, body);
        },
        [respond](Outcome<Expected<std::string>> out) {
            if (!out.value) return respond(Reply::failure(std::move(out.failure)));
            if (!out.value->ok()) return respond(Reply::failure(out.value->error()));
            respond(Reply::success(std::move(out.value->value())));
        });
}

}  // namespace bolk
