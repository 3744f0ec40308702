// A run of lookups whose cache misses overlap.
#pragma once

#include <algorithm>
#include <cstddef>

namespace qmr {

// Calls body(i) for i in [0, n) in order, each lookup started a few steps
// before by prefetch(i): a hint that changes nothing but the time taken.
template <class Prefetch, class Body>
void for_each_prefetched(std::size_t n, Prefetch&& prefetch, Body&& body) {
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < std::min(kAhead, n); ++i) prefetch(i);
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) prefetch(i + kAhead);
        body(i);
    }
}

}  // namespace qmr
