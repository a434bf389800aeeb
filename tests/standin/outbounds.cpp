/*
 * Models the run-time state of the configured outbounds: start() orders them so that each one
 * starts after its detour or group members, and it fixes each selector's first member. Selector
 * choices, urltest choices and per-tag delay history live in maps guarded by mu_. Public methods
 * lock mu_ and then call the *_locked helpers, which assume the lock is already held.
 * resolve_locked follows group choices down to a non-group tag, and info, route and the urltest
 * checks all depend on it. probe_server makes up test results from only the tag and the type.
 */
#include "outbounds.h"

#include <algorithm>
#include <set>

namespace standin {

namespace {

bool is_group(const OutboundConfig& out) {
    return out.type == "selector" || out.type == "urltest";
}

// A group depends on all its members; any other outbound depends only on its detour, and only when
// one is set.
std::vector<std::string> dependencies(const OutboundConfig& out) {
    if (is_group(out)) return out.members;
    if (!out.detour.empty()) return {out.detour};
    return {};
}

// Types missing from the table are shown as "Unknown".
std::string display_type(const std::string& type) {
    static const std::map<std::string, std::string> names = {
        {"direct", "Direct"},       {"block", "Reject"},      {"dns", "DNS"},
        {"socks", "SOCKS"},         {"http", "HTTP"},         {"shadowsocks", "Shadowsocks"},
        {"vmess", "VMess"},         {"trojan", "Trojan"},     {"wireguard", "WireGuard"},
        {"hysteria", "Hysteria"},   {"tor", "Tor"},           {"ssh", "SSH"},
        {"shadowtls", "ShadowTLS"}, {"vless", "VLESS"},       {"tuic", "TUIC"},
        {"hysteria2", "Hysteria2"}, {"selector", "Selector"}, {"urltest", "URLTest"}};
    auto it = names.find(type);
    return it == names.end() ? "Unknown" : it->second;
}

}  // namespace

Probe probe_server(const std::string& tag, const std::string& type) {
    // Check order decides the outcome: a block outbound fails even when its tag says "timeout",
    // and "timeout" wins over "fail" when both appear. Direct delays are 5 + fnv1a(tag) % 20, so 5
    // to 24 ms; all other delays are 40 to 599 ms.
    if (type == "block") return {ProbeKind::Fail, 0};
    if (contains_ci(tag, "timeout")) return {ProbeKind::Timeout, 0};
    if (contains_ci(tag, "fail")) return {ProbeKind::Fail, 0};
    if (type == "direct") return {ProbeKind::Delay, int(5 + fnv1a(tag) % 20)};
    return {ProbeKind::Delay, int(40 + fnv1a(tag) % 560)};
}

Outbounds::Outbounds(std::vector<OutboundConfig> list, CacheFile& cache)
    : list_(std::move(list)), cache_(cache) {}

// Linear search that returns a pointer into list_, which no method here modifies after
// construction, so the pointer stays valid.
const OutboundConfig* Outbounds::find(const std::string& tag) const {
    for (const auto& out : list_)
        if (out.tag == tag) return &out;
    return nullptr;
}

bool Outbounds::exists(const std::string& tag) const {
    return find(tag) != nullptr;
}

// Works in passes: each pass starts every outbound whose dependencies have already started.
// Example: if A detours through B and B is listed after A, pass one starts B and pass two starts
// A. A pass that starts nothing means a dependency is missing or circular.
std::optional<std::string> Outbounds::start() {
    std::set<std::string> started;
    for (;;) {
        bool progress = false;
        for (const auto& out : list_) {
            if (started.count(out.tag)) continue;
            bool ready = true;
            for (const auto& dep : dependencies(out)) ready = ready && started.count(dep) > 0;
            if (!ready) continue;
            started.insert(out.tag);
            progress = true;
            if (out.type != "selector") continue;
            // The lock covers only the selected_ writes; started is local to this call.
            std::lock_guard lk(mu_);
            std::string cached = cache_.selected(out.tag);
            auto is_member = [&](const std::string& t) {
                return std::find(out.members.begin(), out.members.end(), t) != out.members.end();
            };
            // A cached choice counts only while it is still a member, so a member removed from the
            // config falls back to the default.
            if (!cached.empty() && is_member(cached)) {
                selected_[out.tag] = cached;
            } else if (!out.default_member.empty()) {
                if (!is_member(out.default_member))
                    return "start outbound/selector[" + out.tag +
                           "]: default outbound not found: " + out.default_member;
                selected_[out.tag] = out.default_member;
            } else {
                // With no cache hit and no default, this relies on the selector having at least
                // one member.
                selected_[out.tag] = out.members.front();
            }
        }
        if (started.size() >= list_.size()) return std::nullopt;
        // At least one outbound started, so the next pass may unblock more.
        if (progress) continue;

        // Stuck: name the first missing or circular dependency, as the core does.
        const OutboundConfig* current = nullptr;
        // Starting from the first unstarted outbound, this follows its first unstarted dependency
        // at each step. A tag seen twice is a cycle; a tag with no config is missing. Example: A
        // -> B -> A gives "circular outbound dependency: A -> B -> A".
        for (const auto& out : list_)
            if (!started.count(out.tag)) {
                current = &out;
                break;
            }
        std::vector<std::string> tree = {current->tag};
        for (;;) {
            std::string problem;
            for (const auto& dep : dependencies(*current))
                if (!started.count(dep)) {
                    problem = dep;
                    break;
                }
            if (std::find(tree.begin(), tree.end(), problem) != tree.end()) {
                std::string chain;
                for (const auto& t : tree) chain += t + " -> ";
                return "circular outbound dependency: " + chain + problem;
            }
            const OutboundConfig* next = find(problem);
            if (!next)
                return "dependency[" + problem + "] not found for outbound[" + current->tag + "]";
            tree.push_back(problem);
            current = next;
        }
    }
}

// A selector with no recorded choice reports its first member. A urltest group reports "" until a
// check has found an answering member.
std::string Outbounds::now_locked(const OutboundConfig& out) const {
    if (out.type == "selector") {
        auto it = selected_.find(out.tag);
        return it != selected_.end() ? it->second : out.members.front();
    }
    if (out.type == "urltest") {
        auto it = urltest_.find(out.tag);
        return it != urltest_.end() ? it->second : "";
    }
    return "";
}

std::string Outbounds::resolve_locked(const std::string& tag, int depth) const {
    const OutboundConfig* out = find(tag);
    // The depth cap of 16 turns deeper nesting or a group cycle into "", which route treats as
    // unreachable.
    if (!out || depth > 16) return "";
    if (out->type == "selector") return resolve_locked(now_locked(*out), depth + 1);
    if (out->type == "urltest") {
        // Before its first test the group dials through its first member.
        std::string current = now_locked(*out);
        return resolve_locked(current.empty() ? out->members.front() : current, depth + 1);
    }
    return tag;
}

Json Outbounds::info_locked(const OutboundConfig& out) const {
    Json info = Json::object();
    info["type"] = display_type(out.type);
    info["name"] = out.tag;
    bool udp = out.udp;
    if (is_group(out)) {
        // A group reports the UDP flag of the leaf it currently resolves to, and true when that
        // leaf is unknown.
        const OutboundConfig* leaf = find(resolve_locked(out.tag, 0));
        udp = leaf ? leaf->udp : true;
    }
    info["udp"] = udp;
    // A group shows the history of its current member rather than its own tag.
    std::string history_tag = is_group(out) ? now_locked(out) : out.tag;
    Json history = Json::array();
    auto it = history_.find(history_tag);
    if (!history_tag.empty() && it != history_.end())
        history.push_back(
            Json{{"time", rfc3339_nano(it->second.time)}, {"delay", it->second.delay}});
    info["history"] = history;
    if (is_group(out)) {
        info["now"] = now_locked(out);
        info["all"] = out.members;
    }
    return info;
}

Json Outbounds::info(const std::string& tag) {
    std::lock_guard lk(mu_);
    const OutboundConfig* out = find(tag);
    return out ? info_locked(*out) : Json();
}

Json Outbounds::all_info(const std::string& default_tag) {
    std::lock_guard lk(mu_);
    std::vector<std::string> all;
    for (const auto& out : list_)
        if (out.type != "direct" && out.type != "block" && out.type != "dns")
            all.push_back(out.tag);
    // stable_partition moves default_tag to the front and keeps the rest in order. Example: [a, b,
    // c] with default b gives [b, a, c].
    std::stable_partition(all.begin(), all.end(),
                          [&](const std::string& t) { return t == default_tag; });
    Json proxies = Json::object();
    // This entry is built as a map, so its keys come out sorted.
    proxies["GLOBAL"] = Json{{"all", all},         {"history", Json::array()}, {"name", "GLOBAL"},
                             {"now", default_tag}, {"type", "Fallback"},       {"udp", true}};
    for (const auto& out : list_) proxies[out.tag] = info_locked(out);
    return Json{{"proxies", proxies}};
}

Outbounds::SelectResult Outbounds::select(const std::string& selector, const std::string& member) {
    std::lock_guard lk(mu_);
    const OutboundConfig* out = find(selector);
    if (!out || out->type != "selector") return SelectResult::NotSelector;
    if (std::find(out->members.begin(), out->members.end(), member) == out->members.end())
        return SelectResult::NotMember;
    // Reselecting the current member succeeds without writing the cache.
    if (now_locked(*out) == member) return SelectResult::Done;
    selected_[selector] = member;
    cache_.store_selected(selector, member);
    return SelectResult::Done;
}

void Outbounds::urltest_check_locked(const OutboundConfig& group) {
    // The first call per group does the work; later calls return at once even if nothing answered.
    if (urltest_checked_[group.tag]) return;
    urltest_checked_[group.tag] = true;
    std::string chosen;
    for (const auto& member : group.members) {
        // Each member is tested through the leaf it resolves to, so nested groups are followed.
        std::string leaf = resolve_locked(member, 0);
        const OutboundConfig* target = find(leaf);
        Probe p = target ? probe_server(leaf, target->type) : Probe{ProbeKind::Fail, 0};
        if (p.kind == ProbeKind::Delay) {
            history_[member] = {Clock::now(), p.delay_ms};
            if (chosen.empty()) chosen = member;
        } else {
            // A failed member loses any earlier delay entry.
            history_.erase(member);
        }
    }
    // If nothing answered, urltest_ stays unset, so the group keeps dialing through its first
    // member.
    if (!chosen.empty()) urltest_[group.tag] = chosen;
}

void Outbounds::urltest_check(const std::string& group) {
    std::lock_guard lk(mu_);
    const OutboundConfig* out = find(group);
    if (out && out->type == "urltest") urltest_check_locked(*out);
}

void Outbounds::urltest_check_all() {
    std::lock_guard lk(mu_);
    for (const auto& out : list_)
        if (out.type == "urltest") urltest_check_locked(out);
}

Outbounds::Route Outbounds::route(const std::string& tag) {
    std::lock_guard lk(mu_);
    Route r;
    const OutboundConfig* out = find(tag);
    if (!out) {
        r.reachable = false;
        return r;
    }
    // For a urltest group that has not found a member yet, real_tag is "".
    r.real_tag = is_group(*out) ? now_locked(*out) : tag;
    r.leaf = resolve_locked(tag, 0);
    // resolve_locked yields "" for unknown tags or runaway depth, which marks the route
    // unreachable.
    r.reachable = !r.leaf.empty();
    if (const OutboundConfig* leaf = find(r.leaf)) r.leaf_type = leaf->type;
    return r;
}

void Outbounds::store_history(const std::string& tag, int delay_ms) {
    // Empty tags are dropped before locking.
    if (tag.empty()) return;
    std::lock_guard lk(mu_);
    history_[tag] = {Clock::now(), delay_ms};
}

void Outbounds::delete_history(const std::string& tag) {
    std::lock_guard lk(mu_);
    history_.erase(tag);
}

}  // namespace standin
