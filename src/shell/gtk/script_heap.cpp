#include "shell/gtk/script_heap.h"

#include "shell/gtk/program_env.h"

namespace bolk::shell {

void choose_script_heap_growth() {
    // On a machine of 16 GB or more the engine lets a small heap grow to about four times its live
    // data before a full collection (below 16 GB, twice). A delay test's requests each live long
    // enough to outlive the young generation, so with 20,000 servers the page's process grew by
    // 114 MiB over the test and gave nothing back until it ended, and this process's by some 20.
    // Growth of half the live data kept both within about 35 MiB of where they started; a quarter
    // halves that swing again (the program's processes between 280 and 302 MiB through the test,
    // against 281 to 318 at a half), with a full collection every 8 to 10 s of the test and no
    // longer task. An idle page allocates too little to reach either bound.
    set_own_env("JSC_heapGrowthMaxIncrease", "0.25");
    set_own_env("JSC_smallHeapGrowthFactor", "1.25");
}

}  // namespace bolk::shell
