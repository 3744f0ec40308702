#include "frame/borrow.h"

#include <pthread.h>

#include <atomic>

namespace qmr::py {

namespace {

std::atomic<std::uint64_t> g_fork_generation{0};

void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Installed when the module is loaded; the module is never unloaded.
const bool g_fork_counted = ::pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;

}  // namespace

std::uint64_t fork_generation() {
    (void)g_fork_counted;
    return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace qmr::py
