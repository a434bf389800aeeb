#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "commands/call.h"

namespace bolk::shell {

// The text of a bridge message, {"key": text, "cmd": text, "args": object or null}, as a call
// without its responder. Text nested deeper than MAX_JSON_DEPTH is refused before it is parsed
// (the parser and every later copy recurse once per level); a message whose key is not `key`,
// the one the injected bridge of the top frame carries, is refused before anything is read.
Expected<Call> decode_call(std::string_view text, const std::string& key);

// A message of megabytes leaves the page in parts, each its own bridge message
// {"key": text, "part": [id, index, count], "text": text}: handing one text of megabytes to the
// webview's channel is one task of 70–140 ms, a part of 256 Ki characters a few milliseconds.
struct MessagePart {
    std::uint64_t id = 0;
    std::size_t index = 0;
    std::size_t count = 0;
    std::string text;
};

// A bridge message: a call, or a part of a larger one. Checked like `decode_call`.
struct BridgeMessage {
    std::optional<Call> call;
    std::optional<MessagePart> part;
};
Expected<BridgeMessage> decode_message(std::string_view text, const std::string& key);

// The parts of one message at a time, joined in the order the bridge sends them. A part of another
// message drops the one being joined (a page reloaded half-way through).
class MessageParts {
  public:
    // Larger than any call the page makes (a connect with the 10 MiB subscription's servers).
    static constexpr std::size_t MAX_BYTES = 64u << 20;

    // The whole text after its last part; nothing while parts are due; a failure for a part out of
    // order or a whole above MAX_BYTES, after which the message is dropped.
    Expected<std::optional<std::string>> add(MessagePart part);

  private:
    std::uint64_t id_ = 0;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    std::string text_;
};

// When to hand the allocator's free pages back after bridge traffic. A call or answer of a
// megabyte or more (a connect with thousands of servers) leaves the pages of its copies behind, and
// so do many small calls together: a delay test of 5,000 servers left 12 MiB of free pages in one
// command thread's arena. A release is due once RELEASE_AFTER bytes of calls and answers have
// passed (a delay test's ~300-byte calls: one release per ~900 calls), one pending at a time; the
// shell runs it a second later, off the calls' path. Calls that went on while it was pending may
// still have held their memory when it ran, so another follows while they add up to
// FOLLOW_UP_AFTER: the last release of a burst comes after its last call, and the few calls of an
// idle window (a status or traffic poll) start no chain.
class ReleasePacer {
  public:
    static constexpr std::size_t RELEASE_AFTER = 256u << 10;
    static constexpr std::size_t FOLLOW_UP_AFTER = 16u << 10;

    // Notes a call or an answer of `bytes`; true when a release should be scheduled now.
    bool note(std::size_t bytes) {
        since_ += bytes;
        if (pending_ || since_ < RELEASE_AFTER) return false;
        pending_ = true;
        since_ = 0;
        return true;
    }

    // The scheduled release ran; true when another should be scheduled now.
    bool released() {
        pending_ = since_ >= FOLLOW_UP_AFTER;
        if (pending_) since_ = 0;
        return pending_;
    }

  private:
    std::size_t since_ = 0;
    bool pending_ = false;
};

// The text a page gets when its message does not come from the top frame's bridge.
inline constexpr const char* NOT_THE_BRIDGE_TEXT =
    "refused: the native side answers only the top frame of the program's own page";

}  // namespace bolk::shell
