#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/access_list.h"

namespace bolk::shell {

inline constexpr const char* FRAMEWORK_PREFIX = "plugin:";

// The gate's answer for one call: refused (with the text the page gets), or admitted with the
// grants that hold, which a family handler may consult (the opener reads their scopes).
struct Admission {
    bool admitted = false;
    std::string refusal;
    std::vector<const CommandGrant*> grants;
};

// Decides whether a call from a page may run at all. Framework commands ("plugin:…") need a
// grant; the program's own commands pass from the program's own page and go to the dispatcher.
Admission admit_call(const AccessList& list, const std::string& cmd, const std::string& window,
                     const std::string& webview, const PageOrigin& origin);

std::string refusal_text(const std::string& cmd);

// The opener's address check: the deny and allow entries of the scopes named by `grants` and of
// the "opener" family scope. An address opens only when no deny entry and some allow entry
// matches it; the program's entries name no application, so a call that names one
// (`with_app`) matches none of them.
bool url_allowed(const AccessList& list, const std::vector<const CommandGrant*>& grants,
                 const std::string& url, const std::optional<std::string>& with_app);

std::string url_refusal_text(const std::string& url);

}  // namespace bolk::shell
