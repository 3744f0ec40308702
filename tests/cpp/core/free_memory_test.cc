#include "qmr/core/free_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace qmr {
namespace {

// The process's resident bytes.
std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return read == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Many small blocks freed below a block still in use stay with the
// allocator, which only gives back the top of its heap by itself; the
// pages they held leave the process once the free memory is returned.
TEST(ReturnFreeMemory, GivesBackFreedSmallBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators hold freed memory their own way";
#endif
    constexpr std::size_t kBlocks = 100000, kSize = 512;
    std::vector<void*> blocks(kBlocks);
    for (void*& b : blocks) {
        b = std::malloc(kSize);
        std::memset(b, 1, kSize);
    }
    void* pin = std::malloc(kSize);
    std::memset(pin, 1, kSize);
    for (void* b : blocks) std::free(b);
    const std::size_t before = resident_bytes();
    return_free_memory();
    const std::size_t after = resident_bytes();
    std::free(pin);
    ASSERT_NE(before, 0u);
    EXPECT_LT(after + kBlocks * kSize / 2, before) << "before " << before << " after " << after;
}

}  // namespace
}  // namespace qmr
