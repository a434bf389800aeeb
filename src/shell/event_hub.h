#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "shell/shell.h"

namespace bolk::shell {

// The page's event listeners and the delivery of global events to them. Lives on the main
// thread only. Listeners belong to the document that registered them: a new document starts
// with none.
class EventHub {
  public:
    explicit EventHub(Shell& shell) : shell_(shell) {}

    // Registers the page's handler `handler_id` for `name`; returns the listener's id.
    std::uint32_t listen(const std::string& name, std::uint32_t handler_id);
    // Removes a listener; returns its handler id, or nothing when it was not registered.
    std::optional<std::uint32_t> unlisten(const std::string& name, std::uint32_t listener_id);
    // Delivers {event, id, payload} to every listener of `name`.
    void emit(const std::string& name, const Json& payload);
    // The page was replaced: its handlers are gone.
    void forget_all() { listeners_.clear(); }

    std::size_t size() const { return listeners_.size(); }

  private:
    struct Listener {
        std::string event;
        std::uint32_t handler;
    };
    Shell& shell_;
    std::map<std::uint32_t, Listener> listeners_;
    std::uint32_t next_id_ = 1;
};

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool valid_event_name(const std::string& name);

}  // namespace bolk::shell
