/*
 * Builds the program's fixed access list and answers lookups against it. build_access_list grants
 * each listed framework command to local pages in the window "main", adds the address scopes the
 * opener reads, and leaves own commands unchecked. find_grants lets a holding denied grant refuse
 * outright, then collects the allowed grants whose origin and label both hold. wildcard_match is
 * the one pattern test used for labels, remote origins and address entries.
 */
#include "shell/access_list.h"

#include <initializer_list>
#include <string_view>

namespace bolk::shell {
namespace {

constexpr const char* kMainWindow = "main";

// The host of the page's messenger links (sales bot, support, channel).
constexpr const char* kMessengerHost = "t.me";

// One family: its name and the command names that become keys of the form "plugin:name|command".
struct Family {
    std::string_view name;
    std::initializer_list<std::string_view> commands;
};

// The framework commands the page may call from the window "main": queries of the window,
// webview and application, events, images, menus, paths, the tray, and the link opener's two
// default operations. Nothing that moves, resizes, hides, closes or retitles a window, creates
// a window or webview, shows, hides or ends the application, or opens a file path.
const Family kFamilies[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "framework_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

// A grant for local pages in the window "main", with no webview patterns; a scope id links it to
// grant_scopes, as 1 does for the messenger entries.
CommandGrant main_window_grant(std::optional<std::uint64_t> scope = std::nullopt) {
    CommandGrant g;
    g.local = true;
    g.window_patterns = {kMainWindow};
    g.scope_id = scope;
    return g;
}

Json url_entry(const std::string& pattern) {
    return Json{{"url", pattern}};
}

// A local grant holds only for local pages; a remote grant holds only for remote pages whose URL
// matches remote_pattern.
bool origin_holds(const CommandGrant& g, const PageOrigin& origin) {
    if (g.local) return origin.local;
    return !origin.local && wildcard_match(g.remote_pattern, origin.url);
}

// Either list may satisfy the grant; a grant with both lists empty never holds.
bool label_holds(const CommandGrant& g, const std::string& window, const std::string& webview) {
    for (const std::string& p : g.webview_patterns)
        if (wildcard_match(p, webview)) return true;
    for (const std::string& p : g.window_patterns)
        if (wildcard_match(p, window)) return true;
    return false;
}

}  // namespace

AccessList build_access_list() {
    AccessList list;
    for (const Family& f : kFamilies) {
        for (std::string_view cmd : f.commands) {
            const std::string key = "plugin:" + std::string(f.name) + "|" + std::string(cmd);
            std::vector<CommandGrant>& grants = list.allowed[key];
            grants.push_back(main_window_grant());
            // The event commands are granted twice (once per permission set that names them);
            // open_url's second grant carries the messenger scope.
            if (f.name == "event") grants.push_back(main_window_grant());
            if (key == "plugin:opener|open_url") grants.push_back(main_window_grant(1));
        }
    }
    // Scope 1 reaches only open_url's second grant, while the opener family scope applies to every
    // address check, so mailto, tel, http and https links open through either grant.
    list.grant_scopes[1].allow = {url_entry("https://" + std::string(kMessengerHost) + "/*"),
                                  url_entry("tg://*")};
    list.family_scopes["opener"].allow = {url_entry("mailto:*"), url_entry("tel:*"),
                                          url_entry("http://*"), url_entry("https://*")};
    list.own_commands_checked = false;
    return list;
}

bool wildcard_match(const std::string& pattern, const std::string& text) {
    // Greedy matching with one backtrack point: the last "*" seen.
    std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<std::vector<const CommandGrant*>> find_grants(const AccessList& list,
                                                            const std::string& cmd,
                                                            const std::string& window,
                                                            const std::string& webview,
                                                            const PageOrigin& origin) {
    // A denied grant refuses as soon as its origin holds, whatever the labels; build_access_list
    // adds no denied entries.
    if (auto d = list.denied.find(cmd); d != list.denied.end()) {
        for (const CommandGrant& g : d->second)
            if (origin_holds(g, origin)) return std::nullopt;
    }
    auto a = list.allowed.find(cmd);
    if (a == list.allowed.end()) return std::nullopt;
    // The pointers refer into list.allowed and stay valid only while that list is unchanged.
    std::vector<const CommandGrant*> found;
    for (const CommandGrant& g : a->second)
        if (origin_holds(g, origin) && label_holds(g, window, webview)) found.push_back(&g);
    // Returning nullopt here gives the same answer as for an unknown command.
    if (found.empty()) return std::nullopt;
    return found;
}

}  // namespace bolk::shell
