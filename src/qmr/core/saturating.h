// Saturating arithmetic on sizes. Counts derived from a caller's k (2k, 4k)
// must not wrap: k may be as large as the type allows.
#pragma once

#include <cstddef>
#include <limits>

namespace qmr {

inline constexpr std::size_t saturating_mul(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::size_t>::max();
    return out;
}

inline constexpr std::size_t saturating_add(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::size_t>::max();
    return out;
}

}  // namespace qmr
