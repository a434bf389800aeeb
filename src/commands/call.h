#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/json.h"

namespace bolk {

// The outcome of one page call: a JSON value, or the one error text the page shows unchanged.
struct Reply {
    bool ok = false;
    Json value;
    std::string error;

    static Reply success(Json v) { return Reply{true, std::move(v), {}}; }
    static Reply failure(std::string text) { return Reply{false, nullptr, std::move(text)}; }
};

// Called exactly once per call, from whichever thread finishes the work.
using Responder = std::function<void(Reply)>;

struct Call {
    std::string cmd;
    Json args = Json::object();
    Responder respond;
};

}  // namespace bolk
