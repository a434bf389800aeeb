#pragma once

#include <nlohmann/json.hpp>

namespace bolk {

// Key order is part of several results (SubResponse, CoreStatus), so every JSON value the
// native side builds keeps insertion order.
using Json = nlohmann::ordered_json;

}  // namespace bolk
