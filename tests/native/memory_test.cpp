// ctest-platform: linux
// The release of free allocator pages, measured on this process: what a command thread freed
// must leave the resident set when the shell asks for it.
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace bolk {
namespace {

long resident_kib() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return read == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// A connect's copies on a pool thread: many blocks under the allocator's mmap threshold, in that
// thread's own arena, freed but for the last one, which keeps the arena from shrinking by itself.
TEST(ReturnFreeMemory, GivesBackWhatAnotherThreadFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
#endif
    constexpr std::size_t BLOCK = 16 << 10;
    constexpr std::size_t BLOCKS = 4096;  // 64 MiB
    void* kept = nullptr;
    std::thread worker([&] {
        std::vector<char*> blocks;
        for (std::size_t i = 0; i < BLOCKS; ++i) {
            char* b = static_cast<char*>(std::malloc(BLOCK));
            ASSERT_NE(b, nullptr);
            for (std::size_t at = 0; at < BLOCK; at += 4096) b[at] = 1;
            blocks.push_back(b);
        }
        kept = blocks.back();
        blocks.pop_back();
        for (char* b : blocks) std::free(b);
    });
    worker.join();

    const long before = resident_kib();
    return_free_memory();
    const long after = resident_kib();
    std::free(kept);
    ASSERT_GT(before, 0);
    EXPECT_GT(before - after, 32 * 1024)
        << "resident before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace bolk
