// Arrays that start at a cache line. A kernel that loads or stores whole
// 64-byte vectors of such an array, at offsets that are multiples of 64,
// never splits an access over two lines (on the byte-dot kernel of the
// graph update, split loads and stores cost about an eighth of its time).
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace qmr {

inline constexpr std::size_t CACHE_LINE_BYTES = 64;

template <class T>
struct CacheLineAllocator {
    using value_type = T;

    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{CACHE_LINE_BYTES}));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{CACHE_LINE_BYTES}); }

    friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};

template <class T>
using CacheLineVector = std::vector<T, CacheLineAllocator<T>>;

}  // namespace qmr
