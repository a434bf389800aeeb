#pragma once

#include <cstring>
#include <string>

namespace bolk {

// The operating system's text for an error number, as the page shows it.
inline std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace bolk
