/*
 * Tests the int8 quantizers and their rounding. quantize_int8_groups cuts a row of len floats into
 * groups of 32 slots, each with scale max|x| / 127 ignoring NaN, and zero-pads the codes to whole
 * groups; dequantize_int8_groups multiplies back and returns an empty vector when the row does not
 * fit len. round_to_i8_code must match std::round with half away from zero, NaN as 0 and a clamp
 * to ±127. quantize_int8_vector uses one scale for the whole vector, and its AVX2 and AVX-512
 * forms must equal the scalar form exactly without writing past their output.
 */
#include "qmr/retrieval/int8_group.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qmr/core/cpu_features.h"
#include "qmr/retrieval/int8_round.h"
#include "qmr/retrieval/int8_vector.h"

namespace qmr {
namespace {

// The largest magnitude is 1, so the scale is 1/127 and each code is x * 127 rounded: 63.5 gives
// 64 and 31.75 gives 32.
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
    // 64 * (1/127) is about 0.5039, off from 0.5 by the rounding step.
    EXPECT_NEAR(back[0], 0.5039f, 1e-4);
    EXPECT_EQ(back[1], -1.0f);
    EXPECT_NEAR(back[2], 0.2520f, 1e-4);
}

TEST(Int8Group, ShapesAndDegenerateRows) {
    const std::vector<float> zeros(32, 0.0f);
    const auto z = quantize_int8_groups(32, zeros);
    ASSERT_EQ(z.scales.size(), 1u);
    // An all-zero group gets the floor 1e-12 as its magnitude, not 0, and decodes back to exact
    // zeros.
    EXPECT_EQ(z.scales[0], 1e-12f / 127.0f);
    EXPECT_EQ(z.codes, std::vector<std::int8_t>(32, 0));
    EXPECT_EQ(dequantize_int8_groups(32, z), zeros);

    std::vector<float> forty(40);
    for (std::size_t i = 0; i < 40; ++i) forty[i] = static_cast<float>(i) - 20.0f;
    // Values -20 to 19 span two groups: 32 codes and then 8 more, padded to 64.
    const auto f = quantize_int8_groups(40, forty);
    EXPECT_EQ(f.scales.size(), 2u);
    ASSERT_EQ(f.codes.size(), 64u);
    for (std::size_t i = 40; i < 64; ++i) EXPECT_EQ(f.codes[i], 0);
    const auto fb = dequantize_int8_groups(40, f);
    ASSERT_EQ(fb.size(), 40u);
    // Each value must come back within 20/127, one step of the larger scale.
    for (std::size_t i = 0; i < 40; ++i) EXPECT_NEAR(fb[i], forty[i], 20.0 / 127);

    // Fewer floats than len give an empty row, as does len 0.
    EXPECT_EQ(quantize_int8_groups(128, std::vector<float>(127, 1.0f)), Int8GroupRow{});
    EXPECT_EQ(quantize_int8_groups(0, std::vector<float>{}), Int8GroupRow{});
    // A len that differs from the row's 40 is refused with an empty result.
    EXPECT_TRUE(dequantize_int8_groups(39, f).empty());

    // A hand-built row whose codes do not cover len is refused, not read past.
    Int8GroupRow short_row = f;
    short_row.codes.resize(10);
    EXPECT_TRUE(dequantize_int8_groups(40, short_row).empty());
}

TEST(Int8Group, NaNValuesAreIgnoredAndCodeZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN is left out of the maximum, so the scale comes from 2, and NaN is coded 0.
    const auto q = quantize_int8_groups(3, std::vector<float>{nan, 2.0f, -1.0f});
    EXPECT_EQ(q.scales[0], 2.0f / 127.0f);
    EXPECT_EQ(q.codes[0], 0);
    EXPECT_EQ(q.codes[1], 127);
    const auto v = quantize_int8_vector(std::vector<float>{nan, 2.0f, -1.0f});
    EXPECT_EQ(v.scale, 2.0f / 127.0f);
    EXPECT_EQ(v.codes, (std::vector<std::int8_t>{0, 127, -64}));  // -63.5 rounds away from zero
}

// The code as std::round gives it, the plain form the rounding must match.
std::int8_t plain_i8_code(float v) {
    if (std::isnan(v)) return 0;
    const float r = std::round(v);
    if (r >= 127.0f) return 127;
    if (r <= -127.0f) return -127;
    return static_cast<std::int8_t>(r);
}

// Every half from -130.5 to 130.5 with its neighbours, the limits, signed
// zeros, subnormals, non-finite values and random values of every scale.
TEST(Int8Round, MatchesRoundHalfAwayFromZero) {
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::max(),
                                 -std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::quiet_NaN(),
                                 0x1p23f,
                                 0x1p31f,
                                 -0x1p40f};
    // k from -131 to 130 puts halves and neighbours on both sides of the ±127 clamp.
    for (int k = -131; k <= 130; ++k) {
        for (const float base : {static_cast<float>(k), static_cast<float>(k) + 0.5f}) {
            values.insert(values.end(), {base, std::nextafter(base, -1000.0f), std::nextafter(base, 1000.0f)});
        }
    }
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> exponent(-150, 40);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Exponents from -150 to 40 reach from subnormals to values far past the clamp.
    for (int i = 0; i < 200000; ++i) values.push_back(std::ldexp(normal(rng), exponent(rng)));
    for (const float v : values) ASSERT_EQ(round_to_i8_code(v), plain_i8_code(v)) << std::to_string(v);
}

TEST(Int8Vector, ScaleAndReciprocal) {
    // An all-zero vector gets scale 1, unlike the group floor, and an empty vector gives no codes.
    const auto z = quantize_int8_vector(std::vector<float>(4, 0.0f));
    EXPECT_EQ(z.scale, 1.0f);
    EXPECT_EQ(z.codes, std::vector<std::int8_t>(4, 0));
    EXPECT_TRUE(quantize_int8_vector(std::vector<float>{}).codes.empty());
    const auto v = quantize_int8_vector(std::vector<float>{0.5f, -1.0f, 0.25f});
    EXPECT_EQ(v.scale, 1.0f / 127.0f);
    // Codes come from the value times the reciprocal of the scale; 0.5 * 127 gives 64.
    const float recip = 1.0f / v.scale;
    EXPECT_EQ(v.codes[0], static_cast<std::int8_t>(std::round(0.5f * recip)));
    EXPECT_EQ(v.codes[1], -127);
}

using Int8Form = float (*)(std::span<const float>, std::int8_t*);

// The codes `form` writes for v, which must leave the bytes past them as
// they were.
Int8Vector quantize_with(Int8Form form, const std::vector<float>& v) {
    // The 64 bytes past the output hold 0x5A, so a store past the end changes them and fails.
    constexpr std::int8_t kGuard = 0x5A;
    constexpr std::size_t kGuardBytes = 64;
    std::vector<std::int8_t> codes(v.size() + kGuardBytes, kGuard);
    const float scale = form(v, codes.data());
    for (std::size_t i = v.size(); i < codes.size(); ++i) EXPECT_EQ(codes[i], kGuard) << "written past the end";
    codes.resize(v.size());
    return Int8Vector{codes, scale};
}

// Each vector form against the scalar one, code for code and scale bit for
// bit, at every length up to a few vectors: values landing on every half
// (scale 1 when the largest magnitude is 127), their neighbours, the
// limits, signed zeros, subnormals, NaN and infinities, and vectors of
// subnormals only (whose scale underflows) or of zeros only.
TEST(Int8Vector, VectorFormsMatchScalar) {
    struct Form {
        const char* name;
        bool usable;
        Int8Form quantize;
    };
    // A form is skipped when the processor lacks its instructions.
    const Form forms[] = {{"avx2", cpu_has_avx2(), &quantize_int8_into_avx2},
                          {"avx512", cpu_has_avx512(), &quantize_int8_into_avx512}};
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const float sub = std::numeric_limits<float>::denorm_min();
    // 200 and the infinities exceed 127, so the scale is not 1 when they are present.
    std::vector<float> pool = {0.0f, -0.0f, sub, -sub, 127.0f, -127.0f, 126.5f, -126.5f, 200.0f, nan, inf, -inf};
    for (int k = -127; k <= 126; ++k) {
        const float half = static_cast<float>(k) + 0.5f;
        pool.insert(pool.end(), {half, std::nextafter(half, -1000.0f), std::nextafter(half, 1000.0f)});
    }
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<int> kind(0, 9);
    std::normal_distribution<float> normal(0.0f, 30.0f);
    for (int round = 0; round < 3000; ++round) {
        // Lengths 0 to 149 cycle, so every tail length after the full vectors is covered.
        std::vector<float> v(static_cast<std::size_t>(round % 150));
        // Every 37th vector is subnormals only and every 41st zeros only.
        const bool tiny = round % 37 == 0, zeros = round % 41 == 0;
        for (float& x : v) {
            const int k = kind(rng);
            x = zeros  ? (k < 5 ? 0.0f : -0.0f)
                : tiny ? (k < 5 ? sub * static_cast<float>(k) : -sub)
                : k < 6 ? pool[pick(rng)]
                        : normal(rng);
        }
        // Most vectors hold 127, so that the ties land on halves exactly.
        if (!v.empty() && !tiny && !zeros && round % 5 != 0) v[rng() % v.size()] = round % 2 ? 127.0f : -127.0f;
        const Int8Vector scalar = quantize_with(&quantize_int8_into_scalar, v);
        for (const Form& form : forms) {
            if (!form.usable) continue;
            const Int8Vector q = quantize_with(form.quantize, v);
            ASSERT_EQ(q.codes, scalar.codes) << form.name << " round " << round;
            // Compared as bit patterns, so -0 against 0 or any rounding difference in the scale
            // fails.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(q.scale), std::bit_cast<std::uint32_t>(scalar.scale))
                << form.name << " round " << round;
        }
    }
}

}  // namespace
}  // namespace qmr
