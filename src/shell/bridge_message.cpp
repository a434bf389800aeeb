/*
 * Turns the text of one bridge message into either a call or one part of a split message, and
 * joins such parts back into one text. decode_message checks the nesting depth on the raw text,
 * then the key, then the shape, and decode_call accepts only the call form. MessageParts joins one
 * message at a time: a part with index 0 starts it over, and any part that breaks the order or the
 * size limit drops what was joined.
 */
#include "shell/bridge_message.h"

#include <algorithm>
#include <utility>

#include "base/json.h"

namespace bolk::shell {

Expected<BridgeMessage> decode_message(std::string_view text, const std::string& key) {
    using Out = Expected<BridgeMessage>;
    // The depth is checked before parsing because the parser recurses once per level.
    if (!json_depth_within(text))
        return Out::failure("malformed call: nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                            " levels");
    // With exceptions off, malformed text yields a value that is not an object, so it falls
    // through to the key check and is refused as not coming from the bridge.
    Json message = Json::parse(text, nullptr, false);
    auto given = message.is_object() ? message.find("key") : message.end();
    // A missing key, a key that is not a string and a wrong key all get the same refusal, and an
    // empty expected key refuses every message.
    if (key.empty() || given == message.end() || !given->is_string() || *given != key)
        return Out::failure(NOT_THE_BRIDGE_TEXT);
    BridgeMessage out;
    // A "part" member makes the message a part even when "cmd" is also present; "cmd" is then
    // never read.
    if (auto part = message.find("part"); part != message.end()) {
        auto body = message.find("text");
        // All three numbers must be unsigned integers: [7, 0, 3] passes, while [7, -1, 3], [7,
        // 0.5, 3] or [7, 0] fail.
        const bool shaped = part->is_array() && part->size() == 3 &&
                            std::all_of(part->begin(), part->end(),
                                        [](const Json& n) { return n.is_number_unsigned(); }) &&
                            body != message.end() && body->is_string();
        if (!shaped)
            return Out::failure("malformed call: expected {part: [id, index, count], text: text}");
        out.part = MessagePart{(*part)[0].get<std::uint64_t>(), (*part)[1].get<std::size_t>(),
                               (*part)[2].get<std::size_t>(), body->get<std::string>()};
        return out;
    }
    if (message.contains("cmd") && message["cmd"].is_string()) {
        Call call;
        call.cmd = message["cmd"].get<std::string>();
        auto args = message.find("args");
        // Missing or null args become an empty object; args given as an array or a string fail
        // below.
        call.args = args == message.end() || args->is_null() ? Json::object() : *args;
        if (call.args.is_object()) {
            out.call = std::move(call);
            return out;
        }
    }
    // Also reached when "cmd" is missing or is not a string.
    return Out::failure("malformed call: expected {cmd: text, args: object}");
}

Expected<Call> decode_call(std::string_view text, const std::string& key) {
    Expected<BridgeMessage> m = decode_message(text, key);
    if (!m) return Expected<Call>::failure(m.error());
    // A well-formed part is still refused here, because only whole calls are accepted.
    if (!m->call)
        return Expected<Call>::failure("malformed call: expected {cmd: text, args: object}");
    return std::move(*m->call);
}

Expected<std::optional<std::string>> MessageParts::add(MessagePart part) {
    using Out = Expected<std::optional<std::string>>;
    // Index 0 always restarts with this part's id and count and drops any message that was only
    // half joined.
    if (part.index == 0) {
        id_ = part.id;
        next_ = 0;
        count_ = part.count;
        text_.clear();
    }
    // A count_ of 0 means nothing is being joined, so a part with count 0 always fails. After
    // parts 0 and 1 of id 5 with count 3, next_ is 2, so a part with index 3 fails here.
    const bool in_order = count_ > 0 && part.id == id_ && part.index == next_ &&
                          part.count == count_ && text_.size() + part.text.size() <= MAX_BYTES;
    if (!in_order) {
        count_ = 0;
        text_ = std::string();
        // MAX_BYTES >> 20 gives the 64 in "64 MiB".
        return Out::failure("malformed call: a part out of order or a message above " +
                            std::to_string(MAX_BYTES >> 20) + " MiB");
    }
    text_ += part.text;
    // With a count of 3, the first two parts return an empty optional and the third returns the
    // whole text.
    if (++next_ < count_) return std::optional<std::string>();
    count_ = 0;
    // exchange hands out the joined text and leaves the member empty for the next message.
    return std::optional<std::string>(std::exchange(text_, std::string()));
}

}  // namespace bolk::shell
