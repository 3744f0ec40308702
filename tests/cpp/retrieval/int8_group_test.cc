#include "qmr/retrieval/int8_group.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qmr/retrieval/int8_vector.h"

namespace qmr {
namespace {

TEST(Int8Group, HandWorkedRow) {
    const std::vector<float> row{0.5f, -1.0f, 0.25f};
    const Int8GroupRow q = quantize_int8_groups(3, row);
    EXPECT_EQ(q.len, 3u);
    ASSERT_EQ(q.scales.size(), 1u);
    EXPECT_EQ(q.scales[0], 1.0f / 127.0f);
    ASSERT_EQ(q.codes.size(), 32u);
    EXPECT_EQ(q.codes[0], 64);  // 63.5 rounds away from zero
    EXPECT_EQ(q.codes[1], -127);
    EXPECT_EQ(q.codes[2], 32);  // 31.75
    for (std::size_t i = 3; i < 32; ++i) EXPECT_EQ(q.codes[i], 0);
    const auto back = dequantize_int8_groups(3, q);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_NEAR(back[0], 0.5039f, 1e-4);
    EXPECT_EQ(back[1], -1.0f);
    EXPECT_NEAR(back[2], 0.2520f, 1e-4);
}

TEST(Int8Group, ShapesAndDegenerateRows) {
    const std::vector<float> zeros(32, 0.0f);
    const auto z = quantize_int8_groups(32, zeros);
    ASSERT_EQ(z.scales.size(), 1u);
    EXPECT_EQ(z.scales[0], 1e-12f / 127.0f);
    EXPECT_EQ(z.codes, std::vector<std::int8_t>(32, 0));
    EXPECT_EQ(dequantize_int8_groups(32, z), zeros);

    std::vector<float> forty(40);
    for (std::size_t i = 0; i < 40; ++i) forty[i] = static_cast<float>(i) - 20.0f;
    const auto f = quantize_int8_groups(40, forty);
    EXPECT_EQ(f.scales.size(), 2u);
    ASSERT_EQ(f.codes.size(), 64u);
    for (std::size_t i = 40; i < 64; ++i) EXPECT_EQ(f.codes[i], 0);
    const auto fb = dequantize_int8_groups(40, f);
    ASSERT_EQ(fb.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_NEAR(fb[i], forty[i], 20.0 / 127);

    EXPECT_EQ(quantize_int8_groups(128, std::vector<float>(127, 1.0f)), Int8GroupRow{});
    EXPECT_EQ(quantize_int8_groups(0, std::vector<float>{}), Int8GroupRow{});
    EXPECT_TRUE(dequantize_int8_groups(39, f).empty());

    // A hand-built row whose codes do not cover len is refused, not read past.
    Int8GroupRow short_row = f;
    short_row.codes.resize(10);
    EXPECT_TRUE(dequantize_int8_groups(40, short_row).empty());
}

TEST(Int8Group, NaNValuesAreIgnoredAndCodeZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto q = quantize_int8_groups(3, std::vector<float>{nan, 2.0f, -1.0f});
    EXPECT_EQ(q.scales[0], 2.0f / 127.0f);
    EXPECT_EQ(q.codes[0], 0);
    EXPECT_EQ(q.codes[1], 127);
    const auto v = quantize_int8_vector(std::vector<float>{nan, 2.0f, -1.0f});
    EXPECT_EQ(v.scale, 2.0f / 127.0f);
    EXPECT_EQ(v.codes, (std::vector<std::int8_t>{0, 127, -64}));  // -63.5 rounds away from zero
}

TEST(Int8Vector, ScaleAndReciprocal) {
    const auto z = quantize_int8_vector(std::vector<float>(4, 0.0f));
    EXPECT_EQ(z.scale, 1.0f);
    EXPECT_EQ(z.codes, std::vector<std::int8_t>(4, 0));
    EXPECT_TRUE(quantize_int8_vector(std::vector<float>{}).codes.empty());
    const auto v = quantize_int8_vector(std::vector<float>{0.5f, -1.0f, 0.25f});
    EXPECT_EQ(v.scale, 1.0f / 127.0f);
    const float recip = 1.0f / v.scale;
    EXPECT_EQ(v.codes[0], static_cast<std::int8_t>(std::round(0.5f * recip)));
    EXPECT_EQ(v.codes[1], -127);
}

}  // namespace
}  // namespace qmr
