#include "qmr/core/bit_count.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "qmr/core/cpu_features.h"

namespace qmr {
namespace {

// Both forms count the set bits of every word: empty and full words, each
// single bit, runs from either end, and random words of every density.
TEST(BitCount, BothFormsCountEverySetBit) {
    std::vector<std::uint64_t> words = {0, ~std::uint64_t{0}, 0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull};
    for (int b = 0; b < 64; ++b) {
        words.push_back(std::uint64_t{1} << b);
        words.push_back((std::uint64_t{1} << b) - 1);
        words.push_back(~((std::uint64_t{1} << b) - 1));
    }
    std::mt19937_64 rng(5);
    for (int i = 0; i < 1000; ++i) {
        std::uint64_t w = rng();
        for (int k = i % 4; k > 0; --k) w &= rng();  // sparser words
        words.push_back(w);
    }
    for (const std::uint64_t w : words) {
        const auto want = static_cast<std::uint64_t>(std::popcount(w));
        ASSERT_EQ(ones_plain(w), want) << std::hex << w;
        if (cpu_has_popcnt()) {
            ASSERT_EQ(ones_popcnt(w), want) << std::hex << w;
        }
    }
}

}  // namespace
}  // namespace qmr
