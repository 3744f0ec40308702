// An allocator for vectors filled at an open: large blocks are mappings
// taken from the PageStock while one is open (see PageStock), pages the
// open's scan already faulted in and handed back, instead of fresh ones
// that each cost a fault; they go back to it (or to the system) when freed.
// Small blocks come from the heap as usual.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "qmr/core/page_stock.h"

namespace qmr {

template <class T>
struct StockAllocator {
    using value_type = T;

    // Blocks from this size on are mappings of their own.
    static constexpr std::size_t kMappedBytes = std::size_t{256} << 10;

    StockAllocator() = default;
    template <class U>
    StockAllocator(const StockAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_alloc();
        if (n * sizeof(T) < kMappedBytes) return std::allocator<T>().allocate(n);
        // take(.., false) gives exactly the bytes asked for.
        return static_cast<T*>(PageStock::take(mapped_bytes(n), false).data);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kMappedBytes) return std::allocator<T>().deallocate(p, n);
        PageStock::give(p, mapped_bytes(n), mapped_bytes(n));
    }

    friend bool operator==(const StockAllocator&, const StockAllocator&) { return true; }

private:
    static std::size_t mapped_bytes(std::size_t n) {
        const std::size_t page = PageStock::page_size();
        return (n * sizeof(T) + page - 1) / page * page;
    }
};

template <class T>
using StockVector = std::vector<T, StockAllocator<T>>;

}  // namespace qmr
