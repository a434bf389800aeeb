#include "commands/answer.h"

#include <memory>
#include <string>

#include "runtime/runtime.h"

namespace bolk {

void answer_from_io(const Responder& respond, Reply reply, bool large) {
    if (!large) return respond(std::move(reply));
    auto held = std::make_shared<Reply>(std::move(reply));
    std::string err;
    if (!runtime().spawn([respond, held] { respond(std::move(*held)); }, &err))
        respond(std::move(*held));  // no command thread at all: late rather than never
}

}  // namespace bolk
