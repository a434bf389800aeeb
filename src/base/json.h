#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace bolk {

// Key order is part of several results (SubResponse, CoreStatus), so every JSON value the
// native side builds keeps insertion order.
using Json = nlohmann::ordered_json;

// Copying, comparing and writing a JSON value recurse once per level, so text from outside is
// refused past this depth before it becomes a value: 64 levels leave the 512 KiB task stacks
// far from their end, and neither the page's calls nor the core's configuration need more than 8.
constexpr std::size_t MAX_JSON_DEPTH = 64;

// True when no array or object in `text` is nested deeper than `limit` levels. Brackets inside
// strings do not count; text that is not JSON at all is left to the parser to refuse.
bool json_depth_within(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

}  // namespace bolk
