#include "net/exchange_rules.h"

#include "net/client_text.h"
#include "net/http_exchange.h"

namespace bolk::net {
namespace {

void drop_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return header_name_is(h.first, name); });
}

}  // namespace

bool is_method_token(const std::string& method) {
    if (method.empty()) return false;
    for (unsigned char c : method) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                      std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool header_name_is(const std::string& name, std::string_view lower_name) {
    if (name.size() != lower_name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_name[i]) return false;
    }
    return true;
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Expected<HopRequest> first_hop(const std::string& url, const std::string& method,
                               const std::optional<std::string>& body,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
    auto parsed = parse_url(url);
    if (!parsed) return Expected<HopRequest>::failure(parsed.error());
    if (!is_method_token(method)) {
        return Expected<HopRequest>::failure(
            client_text(parsed->shown, "Bad Request", "invalid HTTP method"));
    }
    return HopRequest{std::move(*parsed), method, body, headers};
}

Expected<bool> follow_redirect(HopRequest& hop, int followed, std::uint16_t status,
                               std::string_view location) {
    if (followed >= kMaxRedirects)
        return Expected<bool>::failure(client_text(hop.url.shown, "Too Many Redirects", {}));
    auto next = resolve_url(hop.url, location);
    if (!next) return Expected<bool>::failure(next.error());
    if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" &&
        hop.method != "HEAD") {
        hop.method = "GET";
        hop.body.reset();
        drop_header(hop.headers, "content-type");
    }
    if (!next->same_origin(hop.url)) {
        drop_header(hop.headers, "authorization");
        drop_header(hop.headers, "cookie");
    }
    hop.url = std::move(*next);
    return true;
}

}  // namespace bolk::net
