#include "shell/gtk/script_heap.h"

#include <cstdlib>

namespace bolk::shell {

void choose_script_heap_growth() {
    // On a machine of 16 GB or more the engine lets a small heap grow to about four times its live
    // data before a full collection (below 16 GB, twice). Every request of a delay test lives about
    // a second, long enough to outlive the young generation, so with 20,000 servers the page's
    // process grew by 114 MiB over the test and gave nothing back until it ended, and this
    // process's by some 20. Growth of half the live data on every machine kept the page's process
    // within about 30 MiB of where it started and this one's flat; a full collection then runs
    // every few seconds of the test.
    setenv("JSC_heapGrowthMaxIncrease", "0.5", 0);
    setenv("JSC_smallHeapGrowthFactor", "1.5", 0);
}

}  // namespace bolk::shell
