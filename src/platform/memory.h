#pragma once

namespace bolk {

// Hands memory the allocator keeps free back to the system. A connect with tens of thousands of
// servers or a 10 MiB subscription passes through several copies of its text; the allocator keeps
// those pages for reuse (80–100 MiB after one such call), which the program would otherwise hold
// for the rest of its life. It walks every arena (0.04-0.2 ms with the shell's 19): call it after
// large transfers or many small ones, not per call.
void return_free_memory();

}  // namespace bolk
