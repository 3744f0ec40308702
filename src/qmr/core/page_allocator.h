// An allocator that takes memory straight from the system, one anonymous
// mapping per allocation, and unmaps it on deallocation.
//
// For large arrays that live only a short while (what a scan keeps for the
// pass that follows it): their pages go back to the system the moment they
// are freed, where freed malloc memory could stay resident in the heap, and
// malloc's own choices for later requests (which it tunes by the sizes of
// mappings freed) stay as they were.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace qmr {

template <class T>
struct PageAllocator {
    using value_type = T;

    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* p = ::mmap(nullptr, bytes(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) { ::munmap(p, bytes(n)); }

    template <class U>
    bool operator==(const PageAllocator<U>&) const {
        return true;
    }

private:
    // A mapping of no bytes cannot be made: an empty request takes one.
    static std::size_t bytes(std::size_t n) { return n == 0 ? 1 : n * sizeof(T); }
};

}  // namespace qmr
