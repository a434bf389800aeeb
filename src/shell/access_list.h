#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace bolk::shell {

// Where a calling page comes from: served by the program itself from its embedded files
// (local), or from any other address (remote, with that address).
struct PageOrigin {
    bool local = false;
    std::string url;
};

// One permission for one framework command.
struct CommandGrant {
    bool local = true;           // a grant for the program's own pages ...
    std::string remote_pattern;  // ... or for remote pages whose address matches this
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

// Values that a family's handler interprets; for the opener, objects {"url": pattern}.
struct GrantScope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

// What the page may call, fixed when the program is built: the framework commands granted to
// the window "main" and the opener's address scopes. The program's own commands are not in it.
struct AccessList {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, GrantScope> grant_scopes;
    std::map<std::string, GrantScope> family_scopes;
    bool own_commands_checked = false;
};

// The program's access list.
AccessList build_access_list();

// Whole-text match where "*" stands for any run of characters ("/" included) and every other
// character for itself; case-sensitive.
bool wildcard_match(const std::string& pattern, const std::string& text);

// The grants of `cmd` that hold for a page in window `window` / webview `webview` with
// `origin`, in list order; nullopt when none holds or a deny grant holds.
std::optional<std::vector<const CommandGrant*>> find_grants(const AccessList& list,
                                                            const std::string& cmd,
                                                            const std::string& window,
                                                            const std::string& webview,
                                                            const PageOrigin& origin);

}  // namespace bolk::shell
