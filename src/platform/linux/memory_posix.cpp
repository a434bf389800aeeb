#include "platform/memory.h"

// Any header of the C library defines __GLIBC__: without one before the test below, the release
// compiled to nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bolk {

void return_free_memory() {
#if defined(__GLIBC__)
    // Walks every arena, not only the main one: commands run on pool threads with arenas of their
    // own.
    malloc_trim(0);
#endif
}

}  // namespace bolk
