// connect: replaces whatever core runs with a new one started from the page's configuration,
// and reports the core's own words when it does not survive its first 1.5 seconds.
#include <string>

#include "base/json.h"
#include "commands/args.h"
#include "commands/commands.h"
#include "core/secret.h"
#include "core/supervisor.h"

namespace bolk {
namespace {

// The page builds the configuration; the program adds the control API's secret so that only it
// can drive the core. A text that is not a JSON object, or has no control API, is kept as sent.
std::string with_secret(const std::string& config) {
    Json doc = Json::parse(config, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return config;
    auto exp = doc.find("experimental");
    if (exp == doc.end() || !exp->is_object()) return config;
    auto api = exp->find("clash_api");
    if (api == exp->end() || !api->is_object()) return config;
    (*api)["secret"] = control_api_secret();
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The one place where the page's text becomes the text the core is started on.
std::string config_for_core(const std::string& page_config) {
    return with_secret(page_config);
}

}  // namespace

void cmd_connect(Call call) {
    std::string config = arg_string(call, "config");
    bool tun = arg_bool(call, "tun");
    auto started = core_supervisor().start(config_for_core(config), tun);
    call.respond(started ? Reply::success(nullptr) : Reply::failure(started.error()));
}

}  // namespace bolk
