#pragma once

#include <string>
#include <string_view>

#include "shell/app_config.h"

namespace bolk::shell {

// The page's own origin: bolk://localhost.
inline constexpr const char* PAGE_SCHEME = "bolk";
inline constexpr const char* PAGE_HOST = "localhost";
std::string page_url(const std::string& file);
// Whether `uri` belongs to the program's own origin.
bool is_own_origin(const char* uri);

// What the page's origin answers for one path.
struct PageResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    // Empty for anything but HTML documents.
    std::string policy;
};

// Serves `path` (already percent-decoded, "/" meaning the page) from the embedded files. HTML
// gets a fresh style nonce in place of the placeholder and the policy with that nonce and the
// script hashes.
PageResponse serve_page_file(const AppConfig& config, std::string_view path);

}  // namespace bolk::shell
