#include "qmr/core/process_id.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace qmr {

namespace {

using KeptId = std::atomic<pid_t>;
static_assert(KeptId::is_always_lock_free, "a zero-filled page must read as no id kept");

// The page keeping the id, null when the kernel does not clear pages on
// fork. A cleared page holds 0, which no process id is.
KeptId* kept_id_page() {
    static KeptId* const page = []() -> KeptId* {
        const long page_size = ::sysconf(_SC_PAGESIZE);
        const std::size_t size = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        if (::madvise(p, size, MADV_WIPEONFORK) != 0) {
            ::munmap(p, size);
            return nullptr;
        }
        // Never unmapped: the id is asked for until the process ends.
        return new (p) KeptId(0);
    }();
    return page;
}

}  // namespace

pid_t current_process_id() {
    KeptId* kept = kept_id_page();
    if (!kept) return ::getpid();
    pid_t id = kept->load(std::memory_order_relaxed);
    if (id == 0) {
        id = ::getpid();
        kept->store(id, std::memory_order_relaxed);
    }
    return id;
}

}  // namespace qmr
