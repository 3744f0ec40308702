#include "qmr/retrieval/interleave_kernel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "qmr/core/cpu_features.h"

namespace qmr {
namespace {

// Both forms put every value's bits (NaN payloads, negative zero and
// subnormals among them) where the layout says, over lengths below, at and
// around the AVX2 form's eight values a step, and leave the bytes around
// the block alone.
TEST(InterleaveKernel, BothFormsPlaceEveryBitAsTheLayoutSays) {
    std::mt19937_64 rng(5);
    const auto odd_bits = [&]() -> std::uint32_t {
        switch (rng() % 6) {
            case 0: return 0x7FC00000u | static_cast<std::uint32_t>(rng() % 0x400000);  // NaN with a payload
            case 1: return 0x80000000u;                                                 // negative zero
            case 2: return static_cast<std::uint32_t>(rng() % 0x800000);                // subnormal
            case 3: return 0x7F800000u;                                                 // infinity
            default: return static_cast<std::uint32_t>(rng());
        }
    };
    constexpr std::uint32_t kGuard = 0xDEADBEEFu;
    for (const std::size_t len : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 64, 127, 128, 129, 1024}) {
        SCOPED_TRACE(len);
        std::vector<float> in(INTERLEAVE_VECTORS * len);
        for (float& x : in) x = std::bit_cast<float>(odd_bits());
        using Fn = void (*)(const float*, std::size_t, float*);
        std::vector<Fn> forms{&interleave_block_scalar, &interleave_block};
        if (cpu_has_avx2()) forms.push_back(&interleave_block_avx2);
        for (const Fn form : forms) {
            std::vector<float> out(INTERLEAVE_VECTORS * len + 2, std::bit_cast<float>(kGuard));
            form(in.data(), len, out.data() + 1);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(out.front()), kGuard);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(out.back()), kGuard);
            for (std::size_t j = 0; j < len; ++j) {
                for (std::size_t s = 0; s < INTERLEAVE_VECTORS; ++s) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(out[1 + j * INTERLEAVE_VECTORS + s]),
                              std::bit_cast<std::uint32_t>(in[s * len + j]))
                        << "vector " << s << " value " << j;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qmr
