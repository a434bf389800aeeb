#pragma once

#include <string>
#include <string_view>

#include "shell/app_config.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace bolk::shell {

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

// Registers the program's own scheme on `context`, answered from the embedded files.
void register_page_scheme(WebKitWebContext* context, const AppConfig* config);

}  // namespace bolk::shell
