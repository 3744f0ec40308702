#include "qmr/index/vamana/vamana_tile_kernel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qmr/index/vamana/vamana_score.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr::vamana {
namespace {

// Values with infinities and NaN mixed in, so that lanes must also agree on
// where NaN and inf land.
std::vector<float> draw(std::mt19937& rng, std::size_t count) {
    std::uniform_real_distribution<float> d(-10.0f, 10.0f);
    std::uniform_int_distribution<int> pick(0, 99);
    std::vector<float> v(count);
    for (float& x : v) {
        const int p = pick(rng);
        x = p == 0 ? NAN : p == 1 ? INFINITY : p == 2 ? -INFINITY : d(rng);
    }
    return v;
}

// Equal bits, or both NaN: which NaN a sum yields depends on the operand
// order the compiler picks, and every NaN ranks the same.
bool same_score(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(DotBlockBlocks, EveryLanePairEqualsThePlainLoopInBothForms) {
    std::mt19937 rng(11);
    // Block counts around the kernel's groups of three and two.
    for (std::size_t dim : {0u, 1u, 3u, 8u, 13u, 128u}) {
        for (std::size_t n_blocks : {1u, 2u, 3u, 4u, 5u, 7u}) {
            SCOPED_TRACE(testing::Message() << "dim " << dim << " blocks " << n_blocks);
            const std::vector<float> rows = draw(rng, dim * F32_LANES);
            const std::vector<float> blocks = draw(rng, dim * F32_LANES * n_blocks);
            std::vector<float> s(F32_LANES * n_blocks * F32_LANES);
            dot_block_blocks_scalar(rows.data(), blocks.data(), dim, n_blocks, s.data());
            for (std::size_t r = 0; r < F32_LANES; ++r) {
                for (std::size_t b = 0; b < n_blocks; ++b) {
                    for (std::size_t l = 0; l < F32_LANES; ++l) {
                        float plain = 0.0f;
                        for (std::size_t j = 0; j < dim; ++j)
                            plain += rows[j * F32_LANES + r] * blocks[(b * dim + j) * F32_LANES + l];
                        const float got = s[(r * n_blocks + b) * F32_LANES + l];
                        ASSERT_TRUE(same_score(plain, got)) << r << " " << b << " " << l << ": " << plain << " " << got;
                    }
                }
            }
            if (!cpu_has_avx2()) continue;
            std::vector<float> v(s.size());
            dot_block_blocks_avx2(rows.data(), blocks.data(), dim, n_blocks, v.data());
            for (std::size_t i = 0; i < s.size(); ++i) ASSERT_TRUE(same_score(s[i], v[i])) << i;
        }
    }
}

TEST(DotPairs, EveryPairEqualsThePlainLoopInBothForms) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> d(-10.0f, 10.0f);
    // Lengths around the AVX2 form's steps of eight values.
    for (std::size_t len : {0u, 1u, 5u, 8u, 13u, 128u, 131u}) {
        SCOPED_TRACE(testing::Message() << "len " << len);
        // Finite values, subnormals in some places (so that no lane flushes
        // them), and NaN and infinities in the vectors of the first pair.
        std::vector<float> values(2 * PAIR_LANES * len);
        for (float& x : values) x = d(rng);
        for (std::size_t i = 3; i < values.size(); i += 7) values[i] = 1e-40f * static_cast<float>(i % 5);
        const float specials[] = {NAN, INFINITY, -INFINITY};
        for (std::size_t i = 0; i < len; i += 4) values[i] = specials[(i / 4) % 3];
        const float* a[PAIR_LANES];
        const float* b[PAIR_LANES];
        for (std::size_t p = 0; p < PAIR_LANES; ++p) {
            a[p] = values.data() + p * len;
            b[p] = values.data() + (PAIR_LANES + (p * 3) % PAIR_LANES) * len;  // pairs cross over
        }
        float scalar[PAIR_LANES], avx2[PAIR_LANES];
        dot_pairs_scalar(a, b, len, scalar);
        if (cpu_has_avx2()) dot_pairs_avx2(a, b, len, avx2);
        for (std::size_t p = 0; p < PAIR_LANES; ++p) {
            const float plain = dot_prefix({a[p], len}, {b[p], len});
            EXPECT_TRUE(same_score(plain, scalar[p])) << p << ": " << plain << " " << scalar[p];
            if (cpu_has_avx2()) {
                EXPECT_TRUE(same_score(plain, avx2[p])) << p << ": " << plain << " " << avx2[p];
            }
        }
    }
}

TEST(TakeMasks, SetABitUnlessTheScoreIsBelowBothFloors) {
    struct Case {
        float score, row_floor, col_floor;
        bool take;
    };
    const Case cases[] = {
        {1.0f, 2.0f, 3.0f, false},      {2.0f, 2.0f, 3.0f, true},  // equal to a floor: the tie is decided later
        {1.0f, 3.0f, 0.5f, true},       {-0.0f, 0.0f, 1.0f, true},  // -0 is not below +0
        {NAN, 1.0f, 1.0f, true},        {1.0f, NAN, 5.0f, true},   {1.0f, 5.0f, NAN, true},
        {-INFINITY, -INFINITY, 0.0f, true}, {-INFINITY, 0.0f, 0.0f, false}, {INFINITY, INFINITY, INFINITY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.score << " " << c.row_floor << " " << c.col_floor);
        // Each case in every lane of a second block; the other lanes score
        // -1 against column floors of 0, taken only through the row floor.
        const std::uint8_t rest = std::isnan(c.row_floor) || c.row_floor <= -1.0f ? 0xFF : 0;
        for (std::size_t lane = 0; lane < F32_LANES; ++lane) {
            std::vector<float> scores(2 * F32_LANES, -1.0f), cols(2 * F32_LANES, 0.0f);
            scores[F32_LANES + lane] = c.score;
            cols[F32_LANES + lane] = c.col_floor;
            std::uint8_t s[2], v[2];
            take_masks_scalar(scores.data(), 2, c.row_floor, cols.data(), s);
            const unsigned bit = 1u << lane;
            EXPECT_EQ(s[0], rest);
            EXPECT_EQ(s[1], static_cast<std::uint8_t>((rest & ~bit) | (c.take ? bit : 0u)));
            if (!cpu_has_avx2()) continue;
            take_masks_avx2(scores.data(), 2, c.row_floor, cols.data(), v);
            EXPECT_EQ(v[0], s[0]);
            EXPECT_EQ(v[1], s[1]);
        }
    }
}

// Each vector comes out whole, bit for bit (NaN payloads too), at lengths
// with and without a tail past the last eight values.
TEST(BlocksToRows, EveryLaneComesOutAsItsOwnRunInBothForms) {
    std::mt19937 rng(17);
    for (std::size_t dim : {1u, 7u, 8u, 13u, 16u, 128u}) {
        for (std::size_t n_blocks : {1u, 3u}) {
            std::vector<float> blocks = draw(rng, n_blocks * dim * F32_LANES);
            blocks[0] = std::bit_cast<float>(0x7FC01234u);
            std::vector<std::uint32_t> want(blocks.size());
            for (std::size_t b = 0; b < n_blocks; ++b)
                for (std::size_t l = 0; l < F32_LANES; ++l)
                    for (std::size_t j = 0; j < dim; ++j)
                        want[(b * F32_LANES + l) * dim + j] =
                            std::bit_cast<std::uint32_t>(blocks[(b * dim + j) * F32_LANES + l]);
            for (int form = 0; form < 2; ++form) {
                if (form == 1 && !cpu_has_avx2()) continue;
                SCOPED_TRACE(testing::Message() << "form " << form << " dim " << dim << " blocks " << n_blocks);
                std::vector<float> rows(blocks.size(), -1.0f);
                (form == 0 ? blocks_to_rows_scalar : blocks_to_rows_avx2)(blocks.data(), n_blocks, dim, rows.data());
                std::vector<std::uint32_t> got(rows.size());
                for (std::size_t i = 0; i < rows.size(); ++i) got[i] = std::bit_cast<std::uint32_t>(rows[i]);
                EXPECT_EQ(got, want);
            }
        }
    }
}

}  // namespace
}  // namespace qmr::vamana
