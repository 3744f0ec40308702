#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <limits>
#include <random>
#include <vector>

#include "qmr/core/cpu_features.h"
#include "qmr/storage/quantization.h"

namespace qmr {
namespace {

// The edge values the quantizer tables are built from.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float snan = std::numeric_limits<float>::signaling_NaN();
constexpr float sub = std::numeric_limits<float>::denorm_min();
constexpr float fmax = std::numeric_limits<float>::max();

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

// Dequantizing gives value i of a group as (nibble i - 8) * scale, nibble i
// being the low half of byte i / 2 for even i, the high half for odd i, bit
// for bit, over every byte value, lengths that end inside a group, and
// scales that are NaN, infinite, subnormal or negative; in every form this
// processor runs.
TEST(Q4, DequantizeIsThePlainProductOfEveryNibble) {
    using Form = void (*)(const std::uint8_t*, const float*, std::size_t, float*);
    const struct {
        const char* name;
        Form fn;
        bool runs;
    } forms[] = {{"chosen", &dequantize_q4_into, true},
                 {"scalar", &dequantize_q4_into_scalar, true},
                 {"AVX2", &dequantize_q4_into_avx2, cpu_has_avx2()},
                 {"AVX-512", &dequantize_q4_into_avx512, cpu_has_avx512()}};
    std::mt19937_64 rng(3);
    const float odd_scales[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                                -0.0f, 0.0f, -1.5f, 3.0e38f, std::numeric_limits<float>::signaling_NaN(),
                                -std::numeric_limits<float>::quiet_NaN()};
    for (const std::size_t len : {1u, 2u, 31u, 32u, 33u, 64u, 95u, 128u, 1024u}) {
        const std::size_t groups = q4_groups(len);
        std::vector<std::uint8_t> packed(groups * Q4_GROUP_BYTES);
        for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<std::uint8_t>(i < 256 ? i : rng());
        std::vector<float> scales(groups);
        for (std::size_t g = 0; g < groups; ++g)
            scales[g] = g < std::size(odd_scales) && rng() % 2 ? odd_scales[g] : static_cast<float>(rng() % 1000) / 7.0f;
        for (const auto& [name, fn, runs] : forms) {
            if (!runs) continue;
            std::vector<float> out(len);
            fn(packed.data(), scales.data(), len, out.data());
            for (std::size_t i = 0; i < len; ++i) {
                const std::uint8_t byte = packed[i / 32 * 16 + i % 32 / 2];
                const int nibble = i % 2 == 0 ? byte & 0x0F : byte >> 4;
                const float want = static_cast<float>(nibble - 8) * scales[i / 32];
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want))
                    << name << " " << len << " " << i;
            }
        }
    }
}

TEST(Q4, CodeRoundsHalvesAwayFromZeroSaturatesAndMapsNaNToZero) {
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

// Scales and nibbles of both forms of the quantizer over `v`.
struct Q4Bytes {
    std::vector<std::uint8_t> scales, packed;
    bool operator==(const Q4Bytes&) const = default;
};
Q4Bytes quantize_with(void (*fn)(std::span<const float>, std::uint8_t*, std::uint8_t*), const std::vector<float>& v) {
    Q4Bytes out{std::vector<std::uint8_t>(4 * q4_groups(v.size()), 0xAB),
                std::vector<std::uint8_t>(Q4_GROUP_BYTES * q4_groups(v.size()), 0xAB)};
    fn(v, out.scales.data(), out.packed.data());
    return out;
}

// The vector forms of the quantizer, each with whether this processor runs
// it: each one it runs must give the scalar form's bytes.
struct VectorForm {
    const char* name;
    void (*fn)(std::span<const float>, std::uint8_t*, std::uint8_t*);
    bool runs;
};
std::vector<VectorForm> vector_forms() {
    return {{"AVX2", &quantize_q4_into_avx2, cpu_has_avx2()},
            {"AVX-512", &quantize_q4_into_avx512, cpu_has_avx512_dq()}};
}

void expect_forms_agree(const std::vector<float>& v, const std::string& what) {
    const Q4Bytes scalar = quantize_with(&quantize_q4_into_scalar, v);
    // The vector form of quantize_q4 is the scalar bytes.
    const Q4Vector q = quantize_q4(v);
    ASSERT_EQ(q.packed, scalar.packed) << what;
    for (std::size_t g = 0; g < q.scales.size(); ++g) {
        float s;
        std::memcpy(&s, scalar.scales.data() + 4 * g, 4);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(q.scales[g]), std::bit_cast<std::uint32_t>(s)) << what;
    }
    for (const auto& [name, fn, runs] : vector_forms()) {
        if (!runs) continue;
        ASSERT_EQ(quantize_with(fn, v), scalar) << name << ": " << what;
    }
    // The round trip storage gives back is the scalar bytes dequantized by
    // the scalar form, bit for bit.
    std::vector<float> scales(q4_groups(v.size())), plain(v.size()), trip(v.size());
    if (!scales.empty()) std::memcpy(scales.data(), scalar.scales.data(), scalar.scales.size());
    dequantize_q4_into_scalar(scalar.packed.data(), scales.data(), v.size(), plain.data());
    q4_round_trip(v, trip.data());
    for (std::size_t i = 0; i < v.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(trip[i]), std::bit_cast<std::uint32_t>(plain[i])) << what << " at " << i;
}

// The vector forms against the scalar one, byte for byte, over groups built so
// that value / scale lands on every tie, on both sides of the saturation
// bounds, on signed zeros, and on NaN, infinities and subnormals.
TEST(Q4, VectorFormMatchesScalarOnEdgeValues) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::vector<float> ties;  // scale 1 (absmax 7): k + 0.5 and its neighbours
    for (int k = -9; k <= 8; ++k) {
        const float t = static_cast<float>(k) + 0.5f;
        ties.insert(ties.end(), {t, std::nextafter(t, 0.0f), std::nextafter(t, 100.0f * t)});
    }
    ties.push_back(7.0f);
    const struct {
        const char* name;
        std::vector<float> values;
    } cases[] = {
        {"ties at scale 1", ties},
        {"ties at scale 2^-3", [&] {
             std::vector<float> v = ties;
             for (float& x : v) x = std::ldexp(x, -3);
             return v;
         }()},
        {"signed zeros", std::vector<float>(32, -0.0f)},
        {"zeros and one value", [] {
             std::vector<float> v(32, 0.0f);
             v[17] = -3.0f;
             return v;
         }()},
        {"NaN among values", [&] {
             std::vector<float> v(32, 1.25f);
             v[0] = nan;
             v[9] = -nan;
             v[31] = 8.75f;
             return v;
         }()},
        {"all NaN", std::vector<float>(32, nan)},
        {"infinities", [&] {
             std::vector<float> v(32, 2.0f);
             v[3] = inf;
             v[4] = -inf;
             v[5] = nan;
             return v;
         }()},
        {"only subnormals: the scale underflows to 0", [&] {
             std::vector<float> v(32, sub);
             for (std::size_t i = 0; i < v.size(); i += 3) v[i] = -sub;
             v[7] = 0.0f;
             v[8] = nan;
             return v;
         }()},
        {"subnormals beside normal values", [&] {
             std::vector<float> v(32, sub);
             v[1] = 1e-38f;
             v[2] = -7e-39f;
             return v;
         }()},
        {"near ties at scales that are not powers of two", [] {
             // absmax / 7 is inexact, so value / scale lands within an ulp
             // of k + 0.5 on either side (one group per scale).
             std::vector<float> v;
             for (const float absmax : {5.0f, 0.3f, 1e-30f, 3e30f}) {
                 const float scale = absmax / 7.0f;
                 std::vector<float> g = {absmax};
                 for (int k = -8; k <= 6 && g.size() < 32; ++k) {
                     const float t = (static_cast<float>(k) + 0.5f) * scale;
                     g.push_back(t);
                     g.push_back(std::nextafter(t, 0.0f));
                 }
                 g.resize(32, -absmax);
                 v.insert(v.end(), g.begin(), g.end());
             }
             return v;
         }()},
        {"largest finite values", [&] {
             std::vector<float> v(32, fmax);
             v[0] = -fmax;
             v[1] = fmax / 2;
             return v;
         }()},
    };
    for (const auto& c : cases) {
        expect_forms_agree(c.values, c.name);
        // The same group cut short and spread over more groups (partial
        // last groups go through the scalar tail).
        std::vector<float> longer = c.values;
        longer.insert(longer.end(), c.values.begin(), c.values.end());
        longer.insert(longer.end(), c.values.begin(), c.values.begin() + 13);
        expect_forms_agree(longer, std::string(c.name) + " x 2 + 13");
        // The case's first group at every place of a run of 25 groups (the
        // vector forms take eight or sixteen groups at a time, then single
        // groups), among ordinary groups.
        for (std::size_t at = 0; at < 25; ++at) {
            std::vector<float> run(25 * 32);
            for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<float>(i % 29) * 0.37f - 5.0f;
            for (std::size_t i = 0; i < 32 && i < c.values.size(); ++i) run[at * 32 + i] = c.values[i];
            expect_forms_agree(run, std::string(c.name) + " as group " + std::to_string(at) + " of 25");
        }
    }
}

// Random vectors mixing ordinary values, exact ties, saturating values,
// signed zeros, NaN, infinities and subnormals, at every length from 0 up.
TEST(Q4, VectorFormMatchesScalarOnRandomVectors) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(99);
    std::normal_distribution<float> normal(0.0f, 4.0f);
    std::uniform_int_distribution<int> kind(0, 15), tie(-9, 8), exponent(-140, 120);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                              -0.0f, 0.0f, std::numeric_limits<float>::max(), std::numeric_limits<float>::min()};
    for (int round = 0; round < 2000; ++round) {
        std::vector<float> v(static_cast<std::size_t>(round % 700));
        // One scale for the ties of this vector: a power of two, so value /
        // scale is exact and lands on k + 0.5.
        const int e = exponent(rng);
        for (float& x : v) {
            const int k = kind(rng);
            if (k < 6) x = normal(rng);
            else if (k < 11) x = std::ldexp(static_cast<float>(tie(rng)) + 0.5f, e);
            else if (k < 12) x = std::ldexp(7.0f, e);
            else if (k < 13) x = std::ldexp(normal(rng), e);
            else x = specials[rng() % std::size(specials)];
        }
        expect_forms_agree(v, "round " + std::to_string(round));
    }
}

// Random groups whose values sit at or next to k + 0.5 times the group's own
// scale, whatever that scale is: value / scale then falls within an ulp of
// a rounding boundary, where the vector form must give the scalar code.
TEST(Q4, VectorFormMatchesScalarNearTiesOfRandomScales) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> exponent(-149, 127), tie(-8, 6), step(-2, 2), kind(0, 3);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    for (int round = 0; round < 1500; ++round) {
        std::vector<float> v(32 * (1 + round % 37));
        for (std::size_t g = 0; g < v.size(); g += 32) {
            const float absmax = std::ldexp(mantissa(rng), exponent(rng));
            const float scale = absmax / 7.0f;
            v[g] = rng() % 2 ? absmax : -absmax;
            for (std::size_t i = g + 1; i < g + 32; ++i) {
                float x = (static_cast<float>(tie(rng)) + 0.5f) * scale;
                for (int s = step(rng); s != 0; s += s > 0 ? -1 : 1) x = std::nextafter(x, s > 0 ? 1e38f : -1e38f);
                if (kind(rng) == 0) x = std::fmin(std::fmax(x, -absmax), absmax);
                v[i] = x;
            }
        }
        expect_forms_agree(v, "round " + std::to_string(round));
    }
}


// Every length from 1 to 2100 (short groups, short runs of four and of
// sixteen groups, several runs of sixteen, each with a short end), built of
// groups of the kinds the vector forms treat apart, drawn at random: each
// length must give the scalar bytes in every form.
TEST(Q4, VectorFormMatchesScalarAtEveryLength) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(2100);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::uniform_int_distribution<int> tie(-8, 6), step(-3, 3), exponent(-120, 120);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    // Values of a group scaled so its absmax is `absmax`, one value at it.
    const auto scaled = [&](float absmax) {
        std::vector<float> g(32);
        for (float& x : g) x = std::fmin(std::fmax(normal(rng) * absmax / 8.0f, -absmax), absmax);
        g[rng() % 32] = rng() % 2 ? absmax : -absmax;
        return g;
    };
    // Values at or a few steps from k + 0.5 times the group's scale.
    const auto near_ties = [&](float absmax) {
        const float scale = absmax / 7.0f;
        std::vector<float> g(32);
        for (float& x : g) {
            x = (static_cast<float>(tie(rng)) + 0.5f) * scale;
            for (int s = step(rng); s != 0; s += s > 0 ? -1 : 1) x = std::nextafter(x, s > 0 ? inf : -inf);
            x = std::fmin(std::fmax(x, -absmax), absmax);
        }
        g[rng() % 32] = absmax;
        return g;
    };
    const struct {
        const char* name;
        std::function<std::vector<float>()> make;
    } kinds[] = {
        {"ordinary", [&] { return scaled(std::ldexp(mantissa(rng), exponent(rng))); }},
        {"exact ties at a power-of-two scale", [&] { return near_ties(std::ldexp(7.0f, exponent(rng))); }},
        {"near ties at an inexact scale", [&] { return near_ties(std::ldexp(mantissa(rng), exponent(rng))); }},
        {"one NaN", [&] {
             std::vector<float> g = scaled(3.0f);
             g[rng() % 32] = rng() % 2 ? nan : -nan;
             return g;
         }},
        {"NaN in both halves of the group at one lane", [&] {
             std::vector<float> g = scaled(3.0f);
             const std::size_t i = rng() % 16;
             g[i] = nan;
             g[i + 16] = -nan;
             return g;
         }},
        {"signalling NaN", [&] {
             std::vector<float> g = scaled(5.0f);
             g[rng() % 32] = snan;
             return g;
         }},
        {"all NaN", [&] { return std::vector<float>(32, nan); }},
        {"infinity", [&] {
             std::vector<float> g = scaled(5.0f);
             g[rng() % 32] = rng() % 2 ? inf : -inf;
             return g;
         }},
        {"zeros of both signs", [&] {
             std::vector<float> g(32);
             for (float& x : g) x = rng() % 2 ? 0.0f : -0.0f;
             return g;
         }},
        {"subnormals only", [&] {
             std::vector<float> g(32);
             for (float& x : g) x = static_cast<float>(rng() % 9) * sub * (rng() % 2 ? 1.0f : -1.0f);
             return g;
         }},
        {"scale just below 2^-125", [&] { return near_ties(std::nextafter(std::ldexp(7.0f, -125), 0.0f)); }},
        {"scale 2^-125", [&] { return near_ties(std::ldexp(7.0f, -125)); }},
        {"scale 2^125", [&] { return near_ties(std::ldexp(7.0f, 125)); }},
        {"scale just above 2^125", [&] { return near_ties(std::nextafter(std::ldexp(7.0f, 125), inf)); }},
        {"largest finite values", [&] { return scaled(std::numeric_limits<float>::max()); }},
    };
    for (std::size_t len = 1; len <= 2100; ++len) {
        std::vector<float> v;
        std::string what = "length " + std::to_string(len) + ":";
        while (v.size() < len) {
            // Mostly ordinary groups, as whole runs of them take the
            // shortest paths.
            const auto& kind = rng() % 4 == 0 ? kinds[rng() % std::size(kinds)] : kinds[0];
            const std::vector<float> g = kind.make();
            v.insert(v.end(), g.begin(), g.end());
            what += std::string(" ") + kind.name + ",";
        }
        v.resize(len);
        expect_forms_agree(v, what);
    }
}

}  // namespace
}  // namespace qmr
