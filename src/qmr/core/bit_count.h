// The number of set bits of a 64-bit word, in two forms with the same
// results: one in plain integer steps for any x86-64 processor, and the
// popcnt instruction, for code built for processors that have it (see
// cpu_has_popcnt). The library's own count is a call on the baseline target.
#pragma once

#include <cstdint>

namespace qmr {

inline std::uint64_t ones_plain(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (x * 0x0101010101010101ull) >> 56;
}

__attribute__((target("popcnt"))) inline std::uint64_t ones_popcnt(std::uint64_t x) {
    return static_cast<std::uint64_t>(__builtin_popcountll(x));
}

}  // namespace qmr
