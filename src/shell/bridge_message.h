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

// The text a page gets when its message does not come from the top frame's bridge.
inline constexpr const char* NOT_THE_BRIDGE_TEXT =
    "refused: the native side answers only the top frame of the program's own page";

}  // namespace bolk::shell
