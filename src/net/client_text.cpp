/*
 * Builds the one-line failure text shared by both client libraries. The "<url>: " prefix, the
 * detail and the cause are each added only when they are non-empty, and all parts are joined with
 * ": ".
 */
#include "net/client_text.h"

namespace bolk::net {

std::string client_text(const std::string& shown_url, const char* kind, const std::string& detail,
                        const std::string& cause) {
    std::string text = shown_url.empty() ? std::string() : shown_url + ": ";
    text += kind;
    if (!detail.empty()) text += ": " + detail;
    if (!cause.empty()) text += ": " + cause;
    return text;
}

}  // namespace bolk::net
