/*
 * Checks the int8 dot-product kernels against an exact 64-bit sum cut to its low 32 bits, and the
 * AVX2 float block kernel against the scalar one byte for byte. expect_both_paths always runs the
 * scalar kernel and adds the AVX2 kernel only when cpu_has_avx2 reports it. Inputs cover random
 * codes at many lengths and start offsets, constant extreme fills, sums that overflow 32 bits, and
 * the span wrapper dot_i8 with empty and unequal inputs.
 */
#include "qmr/retrieval/simd_distance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace qmr {
namespace {

// The exact dot product, wrapped into i32 the way both kernels wrap.
std::int32_t reference_dot(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
    std::int64_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<std::int64_t>(a[i]) * b[i];
    // The cast chain keeps the low 32 bits of the 64-bit sum. For example, s = 2^31 keeps
    // 0x80000000, which reads back as INT32_MIN.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(s)));
}

std::vector<std::int8_t> random_codes(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> d(-128, 127);
    std::vector<std::int8_t> v(n);
    for (auto& x : v) x = static_cast<std::int8_t>(d(rng));
    return v;
}

void expect_both_paths(const std::int8_t* a, const std::int8_t* b, std::size_t n, const char* what) {
    SCOPED_TRACE(what);
    const std::int32_t want = reference_dot(a, b, n);
    EXPECT_EQ(dot_i8_scalar(a, b, n), want) << "n=" << n;
    if (cpu_has_avx2()) {
        EXPECT_EQ(dot_i8_avx2(a, b, n), want) << "n=" << n;
    }
}

TEST(DotI8, MatchesReferenceOverLengthsOffsetsAndExtremes) {
    if (!cpu_has_avx2()) GTEST_LOG_(INFO) << "no AVX2 on this CPU: only the scalar path is checked";
    std::mt19937 rng(42);
    // Lengths 0..200 cover every tail length around the 32-code blocks.
    for (std::size_t n = 0; n <= 200; ++n) {
        // Seven spare codes let every offset from 0 to 7 stay in bounds. b starts at 7 - off, so
        // the two pointers sit at different misalignments.
        const auto a = random_codes(rng, n + 7);
        const auto b = random_codes(rng, n + 7);
        for (std::size_t off : {0u, 1u, 3u, 7u}) expect_both_paths(a.data() + off, b.data() + (7 - off), n, "random");
    }
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 65u}) {
        struct Fill {
            std::int8_t a, b;
            const char* what;
        };
        for (const Fill f : {Fill{127, 127, "+127 x +127"}, Fill{-128, -128, "-128 x -128"},
                             Fill{127, -128, "+127 x -128"}, Fill{-127, 127, "-127 x 127"}}) {
            // -128 x -128 = 16384 is the largest product of any two codes, and 127 x -128 is the
            // most negative.
            const std::vector<std::int8_t> a(n, f.a), b(n, f.b);
            expect_both_paths(a.data(), b.data(), n, f.what);
        }
    }
    const std::vector<std::int8_t> a33(33, 127), b33(33, -128);
    // 33 codes make one full 32-code block plus a one-code tail. 33 x 127 x -128 = -536448 fits in
    // i32, so nothing wraps here.
    EXPECT_EQ(dot_i8(a33, b33), 33 * 127 * -128);
    // Empty spans must give 0 without reading any code.
    EXPECT_EQ(dot_i8(std::span<const std::int8_t>{}, std::span<const std::int8_t>{}), 0);
}

TEST(DotI8, LongVectorsWrapIdentically) {
    // 2^17 pairs of -128 x -128 sum to 2^31: one past INT32_MAX, so the sum
    // wraps to INT32_MIN on both paths.
    const std::size_t n = std::size_t{1} << 17;
    const std::vector<std::int8_t> a(n, -128);
    // 2^17 x 16384 = 2^31, which wraps to INT32_MIN.
    EXPECT_EQ(reference_dot(a.data(), a.data(), n), INT32_MIN);
    expect_both_paths(a.data(), a.data(), n, "2^17 x 16384");
    // And far past one wrap, with a ragged tail.
    const std::vector<std::int8_t> b(n * 3 + 17, -128);
    // 393233 codes sum to about 6.4e9, which wraps several times. The 17-code tail is not a
    // multiple of 32.
    expect_both_paths(b.data(), b.data(), b.size(), "several wraps");
}

TEST(DotI8, UnequalLengthsUseTheShorter) {
    const std::vector<std::int8_t> a{1, 2, 3}, b{4, 5};
    // 1 x 4 + 2 x 5 = 14. a's third code has no partner and is ignored.
    EXPECT_EQ(dot_i8(a, b), 14);
}

TEST(DotF32Blocks, AvxLanesEqualTheScalarLoopBitForBit) {
    // With no AVX2 there is nothing to compare, so the test is skipped rather than run on the
    // scalar path alone.
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU: nothing to compare the scalar path with";
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-10.0f, 10.0f);
    for (std::size_t dim : {0u, 1u, 3u, 8u, 31u, 128u, 257u}) {
        for (std::size_t n_blocks : {1u, 2u, 3u, 5u}) {
            // Each block interleaves F32_LANES vectors, storing element j of lane l at j *
            // F32_LANES + l. The output holds one score per lane per block.
            std::vector<float> q(dim), blocks(dim * F32_LANES * n_blocks);
            for (float& x : q) x = d(rng);
            for (float& x : blocks) x = d(rng);
            std::vector<float> s(n_blocks * F32_LANES), v(n_blocks * F32_LANES);
            dot_f32_blocks_scalar(q.data(), blocks.data(), dim, n_blocks, s.data());
            dot_f32_blocks_avx2(q.data(), blocks.data(), dim, n_blocks, v.data());
            // memcmp compares bytes, so signed zeros and every rounding must match too.
            EXPECT_EQ(std::memcmp(s.data(), v.data(), s.size() * sizeof(float)), 0) << dim << " " << n_blocks;
            // Lane l is the plain index-order loop over vector l.
            float plain = 0.0f;
            // Lane 5 of the first block, summed from zero in index order. With dim 0 the sum stays
            // 0.
            for (std::size_t j = 0; j < dim; ++j) plain += q[j] * blocks[j * F32_LANES + 5];
            EXPECT_EQ(std::memcmp(&plain, &s[5], sizeof plain), 0);
        }
    }
}

}  // namespace
}  // namespace qmr
