/*
 * Tests float-to-half conversion: round-to-nearest-even at the edges of range and precision, NaN
 * sign and payload, and a round trip of all 65536 half patterns. It also checks that the list
 * forms, including the F16C path, agree with the scalar conversion over a sweep of float bit
 * patterns.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qmr/core/half.h"

namespace qmr {
namespace {

// Reinterprets raw bits, so that cases can name NaN payloads and float subnormals exactly.
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Near 1 a half steps by 2^-10, so 1 + 2^-11 lies exactly between 0x3C00 and 0x3C01 and goes to
// the even 0x3C00. 1 + 3·2^-11 lies between 0x3C01 and 0x3C02 and goes to 0x3C02. At the top,
// 65520 is halfway from 65504 to the next step, 65536, so the tie lands on infinity.
TEST(Half, EdgeValuesRoundToNearestEven) {
    // Subnormal halves step by 2^-24, so 1023.5 steps is a tie between 0x03FF and 0x0400 and
    // rounds to the even 0x0400, the smallest normal.
    const float min_sub = std::ldexp(1.0f, -24);  // smallest half subnormal
    struct Case {
        const char* name;
        float in;
        std::uint16_t out;
    } cases[] = {
        {"zero", 0.0f, 0x0000},
        {"negative zero", -0.0f, 0x8000},
        {"one", 1.0f, 0x3C00},
        {"minus two", -2.0f, 0xC000},
        {"largest finite", 65504.0f, 0x7BFF},
        {"just below the overflow tie", 65519.99f, 0x7BFF},
        {"overflow tie goes to inf", 65520.0f, 0x7C00},
        {"far beyond range", 1e10f, 0x7C00},
        {"negative overflow", -1e10f, 0xFC00},
        {"infinity", INFINITY, 0x7C00},
        {"minus infinity", -INFINITY, 0xFC00},
        {"tie between 1 and next rounds to even 1", 1.0f + std::ldexp(1.0f, -11), 0x3C00},
        {"tie between odd and even rounds up", 1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
        {"above the tie rounds up", 1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01},
        {"smallest normal", std::ldexp(1.0f, -14), 0x0400},
        {"largest subnormal", 1023 * min_sub, 0x03FF},
        {"subnormal tie carries into the normals", 1023.5f * min_sub, 0x0400},
        {"smallest subnormal", min_sub, 0x0001},
        {"half of smallest subnormal ties to zero", min_sub / 2, 0x0000},
        {"just above half of smallest subnormal", std::nextafter(min_sub / 2, 1.0f), 0x0001},
        {"subnormal tie 1.5 rounds to 2", 1.5f * min_sub, 0x0002},
        {"subnormal tie 2.5 rounds to 2", 2.5f * min_sub, 0x0002},
        {"negative subnormal", -3 * min_sub, 0x8003},
        {"far below range", 1e-10f, 0x0000},
        {"float subnormal", from_bits(0x00000001), 0x0000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_to_half(c.in), c.out) << c.name;
    }
}

TEST(Half, NanStaysNanWithItsSign) {
    // 0x7F800001 sets only the lowest fraction bit, which lies below the ten bits a half keeps,
    // yet the result must still be a NaN, not infinity.
    for (std::uint32_t bits : {0x7FC00000u, 0x7F800001u /* signalling, low payload only */, 0xFFC00001u}) {
        const std::uint16_t h = float_to_half(from_bits(bits));
        EXPECT_EQ(h & 0x7C00, 0x7C00) << std::hex << bits;
        EXPECT_NE(h & 0x03FF, 0) << std::hex << bits;
        // The sign bit moves from bit 31 of the float to bit 15 of the half.
        EXPECT_EQ(h >> 15, bits >> 31) << std::hex << bits;
        EXPECT_TRUE(std::isnan(half_to_float(h)));
    }
}

TEST(Half, EveryHalfSurvivesARoundTrip) {
    // A 32-bit counter lets the loop reach 0xFFFF and stop. NaN halves are skipped because only
    // their NaN-ness is required to survive.
    for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
        const float f = half_to_float(static_cast<std::uint16_t>(h));
        if (std::isnan(f)) continue;
        ASSERT_EQ(float_to_half(f), h) << std::hex << h;
    }
    EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
    // 0x3555 is (1 + 341/1024) / 4 = 1365/4096, the half nearest one third.
    EXPECT_EQ(half_to_float(0x3555), 0.333251953125f);
}

// Every half's float value and the float bit patterns around it (the ties
// with the next half, one ulp either side), signed zeros, float subnormals,
// overflow and NaNs of every kind.
std::vector<float> conversion_sweep() {
    std::vector<float> v;
    for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(half_to_float(static_cast<std::uint16_t>(h)));
        // A float has 13 more fraction bits than a half, so one half step near a normal half is
        // 0x2000 float units. 0x1000 is then the tie with the next half, 0xFFF and 0x1001 sit one
        // unit either side, 0x1FFF is the last pattern before the next half, and -0x1000 is the
        // tie below.
        for (std::int64_t d : {0, 1, -1, 0xFFF, 0x1000, 0x1001, 0x1FFF, -0x1000}) {
            v.push_back(from_bits(static_cast<std::uint32_t>(bits + d)));
        }
    }
    for (std::uint32_t bits : {0x00000001u, 0x80000001u, 0x007FFFFFu, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x7F800001u,
                               0x7FBFFFFFu, 0x7FC00000u, 0xFFC12345u, 0x7FFFFFFFu}) {
        v.push_back(from_bits(bits));
    }
    // A stride over the whole bit space for everything between.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 40503) v.push_back(from_bits(static_cast<std::uint32_t>(bits)));
    return v;
}

TEST(Half, ListConversionFormsAgreeWithTheScalarConversion) {
    const std::vector<float> in = conversion_sweep();
    std::vector<std::uint16_t> want(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) want[i] = float_to_half(in[i]);

    std::vector<std::uint16_t> got(in.size());
    floats_to_halves(in, got);
    EXPECT_EQ(got, want);

    std::vector<std::uint16_t> scalar(in.size());
    floats_to_halves_scalar(in.data(), scalar.data(), in.size());
    EXPECT_EQ(scalar, want);

    // The skip comes after the scalar and dispatching checks, so those still run on processors
    // without F16C.
    if (!cpu_has_f16c()) GTEST_SKIP() << "no F16C on this processor";
    // Every length up to two vectors and a tail, at every start offset.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t n = 0; n <= 19; ++n) {
            std::vector<std::uint16_t> part(n);
            floats_to_halves_f16c(in.data() + offset, part.data(), n);
            ASSERT_EQ(part, std::vector<std::uint16_t>(want.begin() + offset, want.begin() + offset + n))
                << "offset " << offset << " length " << n;
        }
    }
    std::vector<std::uint16_t> f16c(in.size());
    floats_to_halves_f16c(in.data(), f16c.data(), in.size());
    // Comparing element by element lets a failure name the input bits that converted wrongly.
    for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(f16c[i], want[i]) << std::hex << std::bit_cast<std::uint32_t>(in[i]);
    }
}

}  // namespace
}  // namespace qmr
