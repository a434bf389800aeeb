#pragma once

#include <string>

namespace bolk::net {

// "<url>: <Kind>[: <detail>[: <cause>]]", the form of every failure before a response head was
// complete, whichever client library met it. No address (an empty `shown_url`) leaves out the
// "<url>: " part.
std::string client_text(const std::string& shown_url, const char* kind, const std::string& detail,
                        const std::string& cause = {});

inline constexpr char kReadTimeoutText[] = "timed out reading response";

}  // namespace bolk::net
