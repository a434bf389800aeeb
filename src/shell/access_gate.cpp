/*
 * Applies the access list to a page's call. admit_call refuses a gated command that has no holding
 * grant. url_allowed checks an address against the deny entries and then the allow entries of the
 * granted scopes plus the opener family scope.
 */
#include "shell/access_gate.h"

namespace bolk::shell {
namespace {

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool entry_matches(const Json& entry, const std::string& url,
                   const std::optional<std::string>& with_app) {
    if (!entry.is_object()) return false;
    auto pattern = entry.find("url");
    if (pattern == entry.end() || !pattern->is_string()) return false;
    if (!wildcard_match(pattern->get<std::string>(), url)) return false;
    auto app = entry.find("app");
    const bool tied = app != entry.end() && app->is_string();
    // An entry without a string "app" matches only calls that name no application; an entry with
    // one needs exactly that name.
    if (!tied) return !with_app.has_value();
    return with_app.has_value() && *with_app == app->get<std::string>();
}

}  // namespace

std::string refusal_text(const std::string& cmd) {
    return "Command " + cmd + " not allowed by ACL";
}

std::string url_refusal_text(const std::string& url) {
    return "Not allowed to open url " + url;
}

Admission admit_call(const AccessList& list, const std::string& cmd, const std::string& window,
                     const std::string& webview, const PageOrigin& origin) {
    auto grants = find_grants(list, cmd, window, webview, origin);
    // A grant is needed for framework commands, for any call from a remote page, and for own
    // commands when own_commands_checked is set; a local page's unprefixed command passes without
    // one.
    const bool gated =
        starts_with(cmd, FRAMEWORK_PREFIX) || !origin.local || list.own_commands_checked;
    Admission a;
    if (gated && !grants) {
        a.refusal = refusal_text(cmd);
        return a;
    }
    a.admitted = true;
    if (grants) a.grants = std::move(*grants);
    return a;
}

bool url_allowed(const AccessList& list, const std::vector<const CommandGrant*>& grants,
                 const std::string& url, const std::optional<std::string>& with_app) {
    std::vector<const GrantScope*> scopes;
    for (const CommandGrant* g : grants) {
        if (!g->scope_id) continue;
        auto s = list.grant_scopes.find(*g->scope_id);
        if (s != list.grant_scopes.end()) scopes.push_back(&s->second);
    }
    if (auto f = list.family_scopes.find("opener"); f != list.family_scopes.end())
        scopes.push_back(&f->second);

    // Every deny entry in every scope is tried before any allow entry, so a deny wins whatever the
    // scope order.
    for (const GrantScope* s : scopes)
        for (const Json& e : s->deny)
            if (entry_matches(e, url, with_app)) return false;
    for (const GrantScope* s : scopes)
        for (const Json& e : s->allow)
            if (entry_matches(e, url, with_app)) return true;
    return false;
}

}  // namespace bolk::shell
