/*
 * The Windows return_free_memory, done with the C runtime's _heapmin.
 */
#include <malloc.h>

#include "platform/memory.h"

namespace bolk {

void return_free_memory() {
    _heapmin();
}

}  // namespace bolk
