#pragma once

#include "commands/call.h"

namespace bolk {

// Answers from the HTTP client's I/O thread: a small reply at once, a large one (`large`) from a
// command thread, since encoding it for the page copies the whole body once more and the I/O
// thread serves every other exchange meanwhile.
void answer_from_io(const Responder& respond, Reply reply, bool large);

}  // namespace bolk
