#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qmr/storage/quantization.h"

namespace qmr {
namespace {

std::vector<std::uint8_t> bytes_88(std::size_t n) { return std::vector<std::uint8_t>(n, 0x88); }

TEST(Q4, PackingGoldenValues) {
    // 32 zeros: scale exactly 1, every nibble 8.
    Q4Vector zeros = quantize_q4(std::vector<float>(32, 0.0f));
    EXPECT_EQ(zeros.scales, std::vector<float>{1.0f});
    EXPECT_EQ(zeros.packed, bytes_88(16));
    EXPECT_EQ(dequantize_q4(zeros), std::vector<float>(32, 0.0f));

    // absmax 7 gives scale 1; q = 7, -7, 4 (3.5 rounds away from zero); the
    // odd last value's high nibble is 8; the group is padded with 0x88.
    Q4Vector q = quantize_q4(std::vector<float>{7.0f, -7.0f, 3.5f});
    EXPECT_EQ(q.len, 3u);
    EXPECT_EQ(q.scales, std::vector<float>{1.0f});
    std::vector<std::uint8_t> want(16, 0x88);
    want[0] = 0x1F;
    want[1] = 0x8C;
    EXPECT_EQ(q.packed, want);
    EXPECT_EQ(dequantize_q4(q), (std::vector<float>{7.0f, -7.0f, 4.0f}));

    // 33 values take two full groups.
    Q4Vector two = quantize_q4(std::vector<float>(33, 1.0f));
    EXPECT_EQ(two.scales.size(), 2u);
    EXPECT_EQ(two.packed.size(), 32u);
    EXPECT_EQ(dequantize_q4(two).size(), 33u);

    Q4Vector empty = quantize_q4(std::vector<float>{});
    EXPECT_TRUE(empty.scales.empty());
    EXPECT_TRUE(empty.packed.empty());
    EXPECT_TRUE(dequantize_q4(empty).empty());
}

TEST(Q4, CodeRoundsHalvesAwayFromZeroSaturatesAndMapsNaNToZero) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value, scale;
        int code;
    } cases[] = {
        {0.5f, 1.0f, 1},   {-0.5f, 1.0f, -1}, {2.5f, 1.0f, 3},  {-2.5f, 1.0f, -3}, {2.4f, 1.0f, 2},
        {7.49f, 1.0f, 7},  {7.5f, 1.0f, 7},   {-8.4f, 1.0f, -8}, {-9.0f, 1.0f, -8}, {1e30f, 1.0f, 7},
        {1.0f, 0.0f, 7},   {-1.0f, 0.0f, -8}, {0.0f, 0.0f, 0},  {nan, 1.0f, 0},    {inf, inf, 0},
        {-inf, 1.0f, -8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(q4_code(c.value, c.scale), c.code) << c.value << " / " << c.scale;
    }
}

TEST(Q4, NaNIsIgnoredForTheScaleAndStoredAsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Q4Vector q = quantize_q4(std::vector<float>{nan, 14.0f});
    EXPECT_EQ(q.scales, std::vector<float>{2.0f});
    EXPECT_EQ(q.packed[0], 0xF8);  // NaN -> 8 in the low nibble, 7 + 8 = 15 above it
    EXPECT_EQ(dequantize_q4(q), (std::vector<float>{0.0f, 14.0f}));

    // A group whose absmax underflows in the division by 7 has scale 0: its
    // codes saturate instead of overflowing a conversion.
    const float tiny = std::numeric_limits<float>::denorm_min();
    Q4Vector t = quantize_q4(std::vector<float>{tiny, -tiny, 0.0f});
    EXPECT_EQ(t.scales, std::vector<float>{0.0f});
    EXPECT_EQ(t.packed[0], 0x0F);
    EXPECT_EQ(t.packed[1], 0x88);
}

TEST(Q4, RoundTripErrorIsAtMostHalfAScale) {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    for (std::size_t n : {1u, 31u, 32u, 33u, 64u, 127u, 4096u}) {
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng);
        Q4Vector q = quantize_q4(v);
        ASSERT_EQ(q.scales.size(), q4_groups(n));
        ASSERT_EQ(q.packed.size(), 16 * q4_groups(n));
        std::vector<float> back = dequantize_q4(q);
        ASSERT_EQ(back.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            float scale = q.scales[i / 32];
            EXPECT_LE(std::fabs(back[i] - v[i]), scale * 0.5f + 1e-6f) << "n=" << n << " i=" << i;
        }
    }
}

}  // namespace
}  // namespace qmr
