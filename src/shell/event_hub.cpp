/*
 * Keeps the page's event listeners in a map keyed by listener id. An emit is delivered as one
 * script run in the page, which hands every matching listener its handler id and the event.
 */
#include "shell/event_hub.h"

namespace bolk::shell {

bool valid_event_name(const std::string& name) {
    if (name.empty()) return false;
    // The bytes are taken as unsigned char, so any byte above 127 falls outside every range and is
    // refused.
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::uint32_t EventHub::listen(const std::string& name, std::uint32_t handler_id) {
    const std::uint32_t id = next_id_++;
    listeners_[id] = Listener{name, handler_id};
    return id;
}

std::optional<std::uint32_t> EventHub::unlisten(const std::string& name,
                                                std::uint32_t listener_id) {
    auto it = listeners_.find(listener_id);
    // The name must match the one the listener was registered with; an id paired with another
    // event name removes nothing.
    if (it == listeners_.end() || it->second.event != name) return std::nullopt;
    const std::uint32_t handler = it->second.handler;
    listeners_.erase(it);
    return handler;
}

void EventHub::emit(const std::string& name, const Json& payload) {
    // Each entry is [handler, {event, id, payload}], in ascending listener-id order, and a single
    // script carries them all.
    Json batch = Json::array();
    for (const auto& [id, l] : listeners_) {
        if (l.event != name) continue;
        batch.push_back(
            Json::array({l.handler, Json{{"event", name}, {"id", id}, {"payload", payload}}}));
    }
    // With no matching listener, no script is run.
    if (batch.empty()) return;
    // JSON is valid script text; dump() escapes U+2028/U+2029 only as raw bytes, which script
    // accepts since ES2019.
    const std::string script = "window.__BOLK__ && window.__BOLK__.__deliver(" +
                               batch.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
    shell_.run_script(script);
}

}  // namespace bolk::shell
