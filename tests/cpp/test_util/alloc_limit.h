// A cap on single allocations through operator new, for tests that read
// damaged files: a size taken from a file and used to allocate shows up as
// a refused request instead of a multi-gigabyte allocation (or none at all
// when it only overflows later).
//
// This header defines the replaceable global operator new and delete, so
// exactly one source file of a test binary may include it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qmr::test {

inline std::atomic<std::size_t> g_alloc_cap{0};  // 0: no cap
inline std::atomic<std::size_t> g_alloc_refused{0};  // largest refused request

// While alive, any single allocation above `cap` bytes is refused with
// std::bad_alloc and remembered.
class AllocCap {
public:
    explicit AllocCap(std::size_t cap) {
        g_alloc_refused = 0;
        g_alloc_cap = cap;
    }
    ~AllocCap() { g_alloc_cap = 0; }
    AllocCap(const AllocCap&) = delete;
    AllocCap& operator=(const AllocCap&) = delete;
    // The largest request refused so far, 0 for none.
    std::size_t refused() const { return g_alloc_refused.load(); }
};

inline void* capped_alloc(std::size_t n) noexcept {
    const std::size_t cap = g_alloc_cap.load(std::memory_order_relaxed);
    if (cap != 0 && n > cap) {
        std::size_t seen = g_alloc_refused.load();
        while (n > seen && !g_alloc_refused.compare_exchange_weak(seen, n)) {
        }
        return nullptr;
    }
    return std::malloc(n == 0 ? 1 : n);
}

inline void* capped_alloc_or_throw(std::size_t n) {
    void* p = capped_alloc(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace qmr::test

void* operator new(std::size_t n) { return qmr::test::capped_alloc_or_throw(n); }
void* operator new[](std::size_t n) { return qmr::test::capped_alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return qmr::test::capped_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return qmr::test::capped_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
